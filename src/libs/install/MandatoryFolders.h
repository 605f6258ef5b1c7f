#pragma once
// The deployment service's set-up of the folders the core program needs: the reset of the user's
// application folders when it was asked for, then the user's six folders (the user's own, 0700,
// made with the user's rights) and the service's three (root's, 0755).
#include <sys/types.h>

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace BW::Winsupport {
class SecurityDescriptor;
}

namespace bw::bm::install {

// The user the set-up acts for: folders of the user are made and removed with these rights.
struct FolderCaller {
    uid_t uid;
    gid_t gid;
};

// Full access: the caller's folder, 0700. Read access: the service's folder, root's, 0755.
enum class FolderAccess { Full, Read };

extern const char* const kFullAccessSddl;
extern const char* const kReadAccessSddl;

// The reset and the nine folders, in order (without the service's three unless `serviceFolders`);
// the first failure ends the set-up.
void setupMandatoryFolders(const boost::property_tree::ptree& configuration, uid_t uid, gid_t gid,
                           bool serviceFolders = true);
// The service's three folders alone.
void setupServiceFolders(const boost::property_tree::ptree& configuration);

// When "marked_for_deletion" is in the base folder: removes the company folder and the user-local
// application folder ("application.local-app-folder") with the caller's rights, never following a
// link (a link in their place goes itself). Throws "Unable to remove system-wide company folder."
// or "Unable to remove user-local application folder.".
void removeFoldersMarkedForDeletion(const boost::property_tree::ptree& configuration, const FolderCaller& caller);

// Makes the folder of `key` with its missing parents, or corrects an existing one. A file or a link
// at the path, or a folder of someone else, fails with "Failed to create directory at %1%".
void createSecuredDirectory(const boost::property_tree::ptree& configuration, const std::string& key,
                            const BW::Winsupport::SecurityDescriptor& descriptor, FolderAccess access,
                            const FolderCaller& caller);

}  // namespace bw::bm::install
