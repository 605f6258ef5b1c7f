#pragma once
// The planned file-system changes of an install or uninstall: immutable commands gathered in named
// groups and carried out by a visitor, the executive.
#include "install/DataStream.h"
#include "install/Permissions.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bw::bm::install::exec_commands {

class ICommandVisitor;

class Command {
public:
    virtual ~Command() = default;
    virtual void accept(ICommandVisitor& visitor) const = 0;
    // The text form, ended by an end of line.
    virtual void print(std::ostream& out) const = 0;
    // The command's share of the progress.
    virtual std::uint64_t weight() const { return 16; }
};

class CreateDirectory : public Command {
public:
    CreateDirectory(std::filesystem::path path, Owner owner, Rights rights)
            : path(std::move(path)), owner(owner), rights(rights) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;

    const std::filesystem::path path;
    const Owner owner;
    const Rights rights;
};

// A folder the install needs but does not own: made when missing, never removed by a rollback.
class SetDirectory : public CreateDirectory {
public:
    using CreateDirectory::CreateDirectory;
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;
};

class CreateFile : public Command {
public:
    CreateFile(std::filesystem::path path, std::shared_ptr<IDataStream> data, Owner owner, Rights rights,
               std::uint64_t size)
            : path(std::move(path)), data(std::move(data)), owner(owner), rights(rights), size(size) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;
    std::uint64_t weight() const override { return size; }

    const std::filesystem::path path;
    const std::shared_ptr<IDataStream> data;
    const Owner owner;
    const Rights rights;
    const std::uint64_t size;
};

class DeleteDirectory : public Command {
public:
    explicit DeleteDirectory(std::filesystem::path path) : path(std::move(path)) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;

    const std::filesystem::path path;
};

// The uninstall side of SetDirectory: nothing is removed.
class UnsetDirectory : public DeleteDirectory {
public:
    using DeleteDirectory::DeleteDirectory;
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;
};

class DeleteDirectoryRecursive : public Command {
public:
    explicit DeleteDirectoryRecursive(std::filesystem::path path) : path(std::move(path)) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;

    const std::filesystem::path path;
};

class DeleteFile : public Command {
public:
    explicit DeleteFile(std::filesystem::path path) : path(std::move(path)) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;

    const std::filesystem::path path;
};

class ModifyTextFile : public Command {
public:
    // Maps the current text (none for a missing file) to the new one (none deletes the file).
    using Function = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

    ModifyTextFile(std::filesystem::path path, Function function)
            : path(std::move(path)), function(std::move(function)) {}
    void accept(ICommandVisitor& visitor) const override;
    void print(std::ostream& out) const override;

    const std::filesystem::path path;
    const Function function;
};

class ICommandVisitor {
public:
    virtual void visitCreateDirectory(const CreateDirectory& command) = 0;
    virtual void visitSetDirectory(const SetDirectory& command) = 0;
    virtual void visitCreateFile(const CreateFile& command) = 0;
    virtual void visitDeleteDirectory(const DeleteDirectory& command) = 0;
    virtual void visitDeleteDirectoryRecursive(const DeleteDirectoryRecursive& command) = 0;
    virtual void visitUnsetDirectory(const UnsetDirectory& command) = 0;
    virtual void visitDeleteFile(const DeleteFile& command) = 0;
    virtual void visitModifyTextFile(const ModifyTextFile& command) = 0;
    // A group's commands in order; by default each is visited on its own.
    virtual void visitCommands(const std::vector<std::unique_ptr<const Command>>& commands);
    virtual ~ICommandVisitor() = default;
};

// The commands of one component, run in order as one step.
struct Group {
    std::string name;
    std::vector<std::unique_ptr<const Command>> commands;

    std::uint64_t weight() const;
    // An exception from a command ends the walk.
    void accept(ICommandVisitor& visitor) const;
};

}  // namespace bw::bm::install::exec_commands
