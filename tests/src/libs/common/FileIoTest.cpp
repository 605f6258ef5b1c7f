/*
 * Exercises the file helpers on real pipes, files, signals and child processes: writing whole
 * lines, moving all bytes of a transfer, writing at an offset, and replacing a file through a
 * temporary one. The helpers return 0 or an errno value, which the tests compare directly. Where a
 * test changes a signal action or the umask it puts the old one back, since both belong to the
 * whole process and would affect later tests.
 */
#include "common/FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "support/TestSupport.h"

namespace bw::bm::utils {
namespace {

namespace fs = std::filesystem;

// Shared with the handler below, which may interrupt either transfer thread at any moment; a
// lock-free atomic is one of the few things a signal handler may change.
std::atomic<int> fileIoSignalsTaken{0};
void fileIoCountSignal(int) { fileIoSignalsTaken.fetch_add(1); }

// The product alone repeats every 256 bytes; the quotient raises the values by one after each 4099
// bytes, so lost, doubled or swapped blocks show up. Byte 1 is 131, and byte 2 is 262 & 0xff = 6.
std::string fileIoPattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return text;
}

// Writes args[3] lines, each args[1] repeated args[2] times, to the descriptor args[0] with
// writeLine.
BM_TEST_CHILD(fileio_write_long_lines) {
    // The parent opened this descriptor without close-on-exec, so the same number is still open in
    // the child.
    const int fd = std::stoi(args.at(0));
    std::string line;
    for (int i = std::stoi(args.at(2)); i > 0; --i) line += args.at(1);
    for (int i = std::stoi(args.at(3)); i > 0; --i)
        if (writeLine(fd, line) != 0) return 1;
    return 0;
}

// Two processes write long lines to one pipe at once: every line read back is one writer's line,
// whole, or cut at a character boundary to what a pipe keeps whole and marked with its length. A
// line that fits a pipe, and any line to a file, go whole.
TEST(FileIo, LinesOfTwoProcessesNeverMixInOnePipe) {
    struct Case {
        const char* what;
        std::string units[2];  // what each writer's line repeats
        std::size_t repeat;
        bool toFile;
    };
    // A pipe keeps a write of up to PIPE_BUF bytes together. The third case reaches exactly that
    // size with its newline. The first two hold 16384 bytes of text each, the second as 8192
    // characters of two bytes.
    const Case cases[] = {
        {"16 KiB lines to a pipe", {"a", "b"}, 16384, false},
        {"lines of two-byte characters to a pipe", {"\xc3\xa9", "\xc3\xbc"}, 8192, false},
        {"lines that just fit a pipe", {"a", "b"}, PIPE_BUF - 1, false},
        {"16 KiB lines to a file", {"a", "b"}, 16384, true},
    };
    const int linesEach = 64;
    // The three escaped bytes are an ellipsis in UTF-8. The number between prefix and suffix
    // counts characters, not bytes: the two-byte case must say 8192, not 16384.
    const std::string markPrefix = " \xE2\x80\xA6 [cut: ";
    const std::string markSuffix = " characters in all]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = bw::test::makeTempDir() / "lines";
        int readEnd = -1, writeEnd = -1;
        if (c.toFile) {
            // With O_APPEND each write lands at the current end of the file, so the two writers
            // cannot overwrite each other.
            writeEnd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        } else {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            readEnd = fds[0];
            writeEnd = fds[1];
            ::fcntl(readEnd, F_SETFD, FD_CLOEXEC);
        }
        ASSERT_GE(writeEnd, 0);
        std::vector<bw::test::ChildProcess> writers;
        for (const auto& unit : c.units)
            writers.push_back(bw::test::spawnChild(
                "fileio_write_long_lines",
                {std::to_string(writeEnd), unit, std::to_string(c.repeat), std::to_string(linesEach)}));
        ::close(writeEnd);
        // The parent's write end has to be closed by now: readAll reads up to end of file, which a
        // pipe reports only when no process holds its write end any more.
        std::string out;
        if (!c.toFile) {
            UniqueFd reader(readEnd);
            // Reading comes before waiting for the writers. Their 128 lines can exceed what the
            // pipe holds, and a writer blocked on a full pipe would not exit.
            ASSERT_EQ(readAll(reader.get(), out), 0);
        }
        for (const auto& w : writers) EXPECT_EQ(bw::test::waitChild(w), 0);
        if (c.toFile) out = bw::test::readFile(file);

        // The newline counts too: PIPE_BUF - 1 bytes of text still go whole, while PIPE_BUF bytes
        // would be one too many. Both units of a case have the same size, so the first stands for
        // both.
        const bool expectCut = !c.toFile && c.units[0].size() * c.repeat >= PIPE_BUF;
        int seen[2] = {0, 0};
        std::size_t start = 0;
        for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = out.substr(start, end - start);
            std::string body = line;
            const auto mark = line.rfind(markPrefix);
            const bool cut = mark != std::string::npos && line.size() >= markSuffix.size() &&
                             line.compare(line.size() - markSuffix.size(), markSuffix.size(), markSuffix) == 0;
            if (cut) body = line.substr(0, mark);
            // A body that starts with neither unit is put down to writer 1 and then fails the
            // comparison with whole.
            const int writer = body.rfind(c.units[0], 0) == 0 ? 0 : 1;
            const std::string& unit = c.units[writer];
            std::string whole;
            // The division drops a partial unit, so a character cut in half is found as well as
            // foreign bytes: a body of 5 bytes with a two-byte unit gives a whole of 4 bytes, and
            // the two differ.
            for (std::size_t i = 0; i < body.size() / unit.size(); ++i) whole += unit;
            ASSERT_EQ(body, whole) << "a line mixes the writers: " << line.substr(0, 80);
            ++seen[writer];
            EXPECT_EQ(cut, expectCut);
            if (cut) {
                // The added 1 is the newline, which the search left out of line but which belongs
                // to the same write.
                EXPECT_LE(line.size() + 1, std::size_t{PIPE_BUF});
                EXPECT_EQ(line.substr(mark + markPrefix.size()), std::to_string(c.repeat) + markSuffix);
            } else {
                EXPECT_EQ(body.size(), unit.size() * c.repeat);
            }
        }
        // start is one past the last newline, so it equals the size only when no unfinished line
        // follows.
        EXPECT_EQ(start, out.size()) << "the output ends inside a line";
        EXPECT_EQ(seen[0], linesEach);
        EXPECT_EQ(seen[1], linesEach);
    }
}

// A 4 MiB transfer through a 64 KiB pipe, both ends interrupted by a signal without SA_RESTART all the
// while: every interruption is a short transfer or EINTR, and the bytes still arrive whole and in order.
TEST(FileIo, WriteAllAndReadAllSurviveShortTransfersAndSignals) {
    struct sigaction action {};
    action.sa_handler = fileIoCountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked reads and writes return early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // At 4 MiB the text is far larger than the pipe, so the writer has to block again and again,
    // and signals can strike in the middle of a transfer.
    const std::string sent = fileIoPattern(4u << 20);
    std::string received;
    // No errno value is -1, so a result that was never stored cannot pass for success.
    std::atomic<int> writeResult{-1};
    std::atomic<int> readResult{-1};
    std::atomic<bool> writerDone{false};
    std::atomic<bool> readerDone{false};
    std::thread writer([&] {
        writeResult = writeAll(writeEnd.get(), sent);
        // Closing the write end gives the reader its end of file; without it readAll would go on
        // waiting and the join below would hang.
        writeEnd.reset();
        writerDone = true;
    });
    std::thread reader([&] {
        readResult = readAll(readEnd.get(), received);
        readerDone = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The threads are joined only after this loop, so native_handle still names a thread even when
    // it finishes between the check of its flag and the pthread_kill. The deadline stops the
    // signals, not the transfer.
    while ((!writerDone || !readerDone) && std::chrono::steady_clock::now() < deadline) {
        if (!writerDone) ::pthread_kill(writer.native_handle(), SIGUSR2);
        if (!readerDone) ::pthread_kill(reader.native_handle(), SIGUSR2);
        std::this_thread::yield();
    }
    // Both joins come before the old action is restored, because a SIGUSR2 arriving after that
    // could meet its default action, which ends the process.
    writer.join();
    reader.join();
    ::sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_GT(fileIoSignalsTaken.load(), 0);
    EXPECT_EQ(writeResult.load(), 0);
    EXPECT_EQ(readResult.load(), 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(FileIo, WriteAllReportsTheErrnoOfAFailedWrite) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    readEnd.reset();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // Writing to a pipe without a reader also raises SIGPIPE, whose default action ends the
    // process. Ignoring it lets the write return EPIPE instead.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    EXPECT_EQ(writeAll(writeEnd.get(), std::string_view("lost")), EPIPE);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(writeAll(-1, std::string_view("x")), EBADF);
    std::string out;
    EXPECT_EQ(readAll(-1, out), EBADF);
}

TEST(FileIo, WriteAllAtWritesAtTheOffsetAndLeavesTheFileOffsetAlone) {
    const fs::path dir = bw::test::makeTempDir("fileio");
    UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(writeAll(fd.get(), std::string_view("abcdefgh")), 0);
    // Writes 2 bytes at offset 3, so "de" in "abcdefgh" becomes "XY". The file offset must stay at
    // 8, where the first write left it; a seek followed by a write would leave it at 5.
    ASSERT_EQ(writeAllAt(fd.get(), "XY", 2, 3), 0);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 8);
    EXPECT_EQ(bw::test::readFile(dir / "f"), "abcXYfgh");
}

struct ReplaceCase {
    const char* what;
    // What stands at the name before the replacement: "" nothing, "file", "link" (to a file outside).
    const char* before;
    mode_t mode;
};

class FileIoReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(FileIoReplace, LeavesExactlyTheNewBytesWithTheModeAskedForAndNoTemporary) {
    const ReplaceCase& c = GetParam();
    const fs::path dir = bw::test::makeTempDir("fileio");
    const fs::path outside = dir / "outside";
    fs::create_directory(dir / "d");
    { std::ofstream(outside) << "outside"; }
    const std::string before = c.before;
    if (before == "file") {
        // Writing in place without truncating would leave a tail of this longer text. Its mode of
        // 0644 also differs from the 0600 asked for, so a mode carried over from the old file
        // would show.
        std::ofstream(dir / "d" / "doc") << "old content that is longer than the new";
        fs::permissions(dir / "d" / "doc", fs::perms(0644));
    } else if (before == "link") {
        // Writing through the link would change the file outside, whose text is checked at the
        // end.
        fs::create_symlink(outside, dir / "d" / "doc");
    }
    UniqueFd folder(::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // Under this mask a file merely created with mode 0640 would end up as 0600.
    const mode_t oldMask = ::umask(077);  // the mode asked for wins over the umask
    const int result = replaceFileAt(folder.get(), "doc", "new", c.mode);
    ::umask(oldMask);
    ASSERT_EQ(result, 0);

    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left in place and report a regular
    // file.
    ASSERT_EQ(::lstat((dir / "d" / "doc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link at the name is replaced, not followed";
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(bw::test::readFile(dir / "d" / "doc"), "new");
    EXPECT_EQ(bw::test::readFile(outside), "outside");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "d")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc"});
}

// The lambda turns what into part of the test name, so each value must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FileIoReplace,
                         ::testing::Values(ReplaceCase{"NewFile", "", 0640}, ReplaceCase{"OverAFile", "file", 0600},
                                           ReplaceCase{"OverALink", "link", 0644}),
                         [](const auto& info) { return std::string(info.param.what); });

// A writer that dies after writing everything but before the rename leaves the old file whole.
TEST(FileIo, AWriterThatDiesBeforeTheRenameLeavesTheOldFile) {
    const fs::path dir = bw::test::makeTempDir("fileio");
    { std::ofstream(dir / "doc") << "old"; }
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const std::string big = fileIoPattern(1u << 20);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReplaceOptions options;
        // The hook ends the child at once, with no destructors run, so nothing gets a chance to
        // remove the temporary. Status 42 proves the hook was reached; 1 would mean replaceFileAt
        // returned.
        options.beforeRename = [] { ::_exit(42); };
        replaceFileAt(folder.get(), "doc", big, options);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(bw::test::readFile(dir / "doc"), "old");
    // What the dead writer left is a complete temporary under the prefix, never the name itself.
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "doc") continue;
        EXPECT_EQ(name.rfind(replaceTemporaryPrefix("doc"), 0), 0u) << name;
        EXPECT_TRUE(bw::test::readFile(e.path()) == big);
        ++temporaries;
    }
    EXPECT_EQ(temporaries, 1);
}

TEST(FileIo, AFailedReplaceKeepsWhatWasThereAndRemovesItsTemporary) {
    const fs::path dir = bw::test::makeTempDir("fileio");
    fs::create_directory(dir / "doc");  // a folder cannot be renamed over
    { std::ofstream(dir / "doc" / "inside") << "kept"; }
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The listing below must show doc alone, which proves that the failed call left no temporary
    // beside the folder.
    EXPECT_EQ(replaceFileAt(folder.get(), "doc", "new"), EISDIR);
    EXPECT_EQ(bw::test::readFile(dir / "doc" / "inside"), "kept");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc"});

    // The name has to be a single plain entry of the given folder, so an empty name, the two dot
    // names and a path with a slash are refused with EINVAL.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(replaceFileAt(folder.get(), bad, "x"), EINVAL);
    }
}

}  // namespace
}  // namespace bw::bm::utils
