#pragma once
// The platform implementation of the owner-aware file operations.
//
// Owners are uids: root for FileOwner::root, the uid of the target user's SID ("S-1-22-1-<uid>")
// for FileOwner::user, the parent folder's owner for FileOwner::inherit. The group stays as the
// system made it. Every change goes through a descriptor opened without following a symbolic
// link in the last path element, so a link planted in a folder never redirects it. A new file is
// made under a temporary name in the same folder, given its owner (and mode), and only then
// renamed over the target: a failure never loses the file that was there.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bmcore/zep/fscompat/FSCompatBase.h"

namespace bw::bm::zep {

class FSCompatWin : public FSCompatBase {
public:
    // Changes the owner of an open descriptor (fchown). Tests put in a fake that fails or
    // records, since a root-run test cannot see a refused change otherwise.
    class OwnerChanger {
    public:
        virtual ~OwnerChanger() = default;
        // 0 on success, else an errno value. `fd` may be an O_PATH descriptor.
        virtual int changeOwner(int fd, uid_t uid) = 0;
    };

    // `userSid`: the target user's SID text; may be empty when no user-owned file is made.
    explicit FSCompatWin(const std::string& userSid);
    FSCompatWin(const std::string& userSid, std::shared_ptr<OwnerChanger> changer);

    FileOwner getFileOwner(const boost::filesystem::path& path) override;
    void setFileOwner(const boost::filesystem::path& path, FileOwner owner) override;
    std::ofstream createFile(const boost::filesystem::path& path, FileOwner owner) override;
    void createDirectory(const boost::filesystem::path& path, FileOwner owner) override;

    // The same with access bits applied before the file or folder appears at its path. Only the
    // nine permission bits are kept: set-user-id, set-group-id and sticky are dropped.
    std::ofstream createFile(const boost::filesystem::path& path, FileOwner owner, std::optional<std::uint32_t> mode);
    void createDirectory(const boost::filesystem::path& path, FileOwner owner, std::optional<std::uint32_t> mode);

    // The owner as SID text: "S-1-5-32-544" (Administrators) for root, else "S-1-22-1-<uid>".
    std::string getFileOwnerSid(const boost::filesystem::path& path);

    std::string user_sid;  // set once at construction; read by any thread

private:
    uid_t uidFor(FileOwner owner, const boost::filesystem::path& path, int parentFd) const;

    std::shared_ptr<OwnerChanger> changer_;
};

// Sets the nine permission bits of an existing file or folder (the set-user-id, set-group-id and
// sticky bits are dropped); a symbolic link at the path is refused, never followed.
// Throws boost::filesystem::filesystem_error "Unable to set file permissions.".
void setFileMode(const boost::filesystem::path& path, std::uint32_t mode);

}  // namespace bw::bm::zep
