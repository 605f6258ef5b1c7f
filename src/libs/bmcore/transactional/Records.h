#pragma once
// The records of a journal and the visitor through which commit and rollback act on them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bw::bm::transactional {

// Row type numbers in the journal file. 6 was never written and reads back as no record.
enum class RecordType : int {
    Delegation = 1,
    FileNew = 2,
    FileDelete = 3,
    DirectoryNew = 4,
    DirectoryDelete = 5,
    Skipped = 6,
    FileTemp = 7,
    // Written once, after every change of the transaction is made and on disk and before the
    // commit walk: a journal holding it is rolled forward, never back. Not a record of the list.
    CommitMark = 100,
    // Written after each step of a rollback, value_a the position of the record it undid (0 the
    // oldest): a rollback that starts again resumes below it instead of undoing a newer record
    // over what an older step already restored. Not a record of the list.
    Undone = 101,
};

class IRecordVisitor;

struct Record {
    virtual ~Record() = default;
    virtual void accept(IRecordVisitor& visitor) const = 0;
};

struct Delegation;
struct FileNew;
struct FileDelete;
struct DirectoryNew;
struct DirectoryDelete;
struct FileTemp;

class IRecordVisitor {
public:
    virtual ~IRecordVisitor() = default;
    virtual void visitRecord(const DirectoryDelete& record) = 0;
    virtual void visitRecord(const DirectoryNew& record) = 0;
    virtual void visitRecord(const FileDelete& record) = 0;
    virtual void visitRecord(const FileTemp& record) = 0;
    virtual void visitRecord(const FileNew& record) = 0;
    virtual void visitRecord(const Delegation& record) = 0;
};

struct Delegation : Record {
    Delegation() = default;
    explicit Delegation(std::string actorName) : name(std::move(actorName)) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::string name;
};

struct FileNew : Record {
    FileNew() = default;
    explicit FileNew(std::filesystem::path p) : path(std::move(p)) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::filesystem::path path;
};

struct FileDelete : Record {
    FileDelete() = default;
    FileDelete(std::filesystem::path p, std::filesystem::path temp) : path(std::move(p)), tempPath(std::move(temp)) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::filesystem::path path;
    std::filesystem::path tempPath;
};

struct DirectoryNew : Record {
    DirectoryNew() = default;
    explicit DirectoryNew(std::filesystem::path p) : path(std::move(p)) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::filesystem::path path;
};

// What re-creating a removed folder needs so that it comes back as it was, not with the process's
// defaults: a private folder must not come back readable by others.
struct FolderAttributes {
    std::uint32_t mode = 0;  // permission bits, set-id and sticky bits included
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool operator==(const FolderAttributes&) const = default;
};

struct DirectoryDelete : Record {
    DirectoryDelete() = default;
    explicit DirectoryDelete(std::filesystem::path p, std::optional<FolderAttributes> a = std::nullopt)
            : path(std::move(p)), attributes(a) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::filesystem::path path;
    // Absent for a folder that did not exist when it was recorded, and in older journals.
    std::optional<FolderAttributes> attributes;
};

struct FileTemp : Record {
    FileTemp() = default;
    explicit FileTemp(std::filesystem::path p) : path(std::move(p)) {}
    void accept(IRecordVisitor& v) const override { v.visitRecord(*this); }
    std::filesystem::path path;
};

}  // namespace bw::bm::transactional
