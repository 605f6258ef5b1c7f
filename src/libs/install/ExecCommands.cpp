/*
 * Gives the planned commands their text form and their dispatch: accept calls the visitor method
 * for the command's own type, and print writes one line. A group hands its whole list to
 * visitCommands, which by default sends each command back through accept in order, so a visitor
 * that overrides it can treat the group as one unit.
 */
#include "install/ExecCommands.h"

#include "common/QuotedPath.h"

namespace bw::bm::install::exec_commands {

namespace {

const char* ownerText(Owner owner) { return owner == Owner::User ? "User" : "Root"; }

// Leaves the line open, so that CreateFile can add its size before the end of line.
void printPlanned(std::ostream& out, const char* tag, const std::filesystem::path& path, Owner owner, Rights rights) {
    out << tag << utils::quotedPath(path) << " |" << ownerText(owner) << ":" << rightsToString(rights);
}

void printPath(std::ostream& out, const char* tag, const std::filesystem::path& path) {
    out << tag << utils::quotedPath(path) << std::endl;
}

}  // namespace

void CreateDirectory::accept(ICommandVisitor& visitor) const { visitor.visitCreateDirectory(*this); }
void CreateDirectory::print(std::ostream& out) const {
    printPlanned(out, "MKDIR: ", path, owner, rights);
    out << std::endl;
}

// Without this override the inherited accept would lead to visitCreateDirectory, and the folder
// would be handled as one the install owns.
void SetDirectory::accept(ICommandVisitor& visitor) const { visitor.visitSetDirectory(*this); }
void SetDirectory::print(std::ostream& out) const {
    printPlanned(out, "SETDIR: ", path, owner, rights);
    out << std::endl;
}

void CreateFile::accept(ICommandVisitor& visitor) const { visitor.visitCreateFile(*this); }
void CreateFile::print(std::ostream& out) const {
    printPlanned(out, "FILE: ", path, owner, rights);
    out << " Size: " << size << std::endl;
}

void DeleteDirectory::accept(ICommandVisitor& visitor) const { visitor.visitDeleteDirectory(*this); }
void DeleteDirectory::print(std::ostream& out) const { printPath(out, "RMDIR: ", path); }

// The inherited accept would have the visitor delete a folder that has to stay.
void UnsetDirectory::accept(ICommandVisitor& visitor) const { visitor.visitUnsetDirectory(*this); }
void UnsetDirectory::print(std::ostream& out) const { printPath(out, "UNSET: ", path); }

void DeleteDirectoryRecursive::accept(ICommandVisitor& visitor) const { visitor.visitDeleteDirectoryRecursive(*this); }
void DeleteDirectoryRecursive::print(std::ostream& out) const { printPath(out, "RMDIR(R): ", path); }

void DeleteFile::accept(ICommandVisitor& visitor) const { visitor.visitDeleteFile(*this); }
void DeleteFile::print(std::ostream& out) const { printPath(out, "DELETE: ", path); }

void ModifyTextFile::accept(ICommandVisitor& visitor) const { visitor.visitModifyTextFile(*this); }
// The edit is a function, so there is no new text to show before it runs.
void ModifyTextFile::print(std::ostream& out) const { out << "MOD_TEXT (function)" << std::endl; }

// A file weighs its size, other commands 16: a folder and a file of size 1000 make 1016.
std::uint64_t Group::weight() const {
    std::uint64_t total = 0;
    for (const auto& command : commands) total += command->weight();
    return total;
}

void ICommandVisitor::visitCommands(const std::vector<std::unique_ptr<const Command>>& commands) {
    for (const auto& command : commands) command->accept(*this);
}

void Group::accept(ICommandVisitor& visitor) const { visitor.visitCommands(commands); }

}  // namespace bw::bm::install::exec_commands
