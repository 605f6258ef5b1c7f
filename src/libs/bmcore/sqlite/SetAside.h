#pragma once
// Moving an SQLite file out of the way together with the side files SQLite keeps next to it, so
// that a new file of the same name never takes up a log or a lock table that belonged to the old.
#include <array>
#include <filesystem>
#include <functional>

namespace bw::bm::sqlite {

// The side files of a database `<name>`: `<name>-wal`, `<name>-journal`, `<name>-shm`.
inline constexpr std::array<const char*, 3> kSideFileSuffixes{"-wal", "-journal", "-shm"};

// The name is taken by the file or by any side file of it (a dangling link counts): a new
// database made there would read what a leftover log holds.
bool databaseNameTaken(const std::filesystem::path& file);

// Moves `file` and its side files to the first of `candidate(0)`, `candidate(1)`, ... (at most
// `attempts` names) that is free for all of them; nothing is overwritten. The side files go first
// and the file last, then the folder is synced. When a move fails, the side files moved already
// are moved back and std::filesystem::filesystem_error is thrown: the file and its side files are
// never split. Side files whose file is gone are moved alone, so that a new file of the name does
// not read them. The new path of the file.
std::filesystem::path setDatabaseAside(const std::filesystem::path& file,
                                       const std::function<std::filesystem::path(int attempt)>& candidate,
                                       int attempts = 1000);

}  // namespace bw::bm::sqlite
