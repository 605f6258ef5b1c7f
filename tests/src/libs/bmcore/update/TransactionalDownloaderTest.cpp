// The downloader against the loopback stand-in server: files journalled before they are opened,
// kept or removed at commit, removed on failure and at rollback, also from a journal on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "UpdateTestSupport.h"
#include "bmcore/network/Network.h"
#include "bmcore/transactional/Journal.h"
#include "bmcore/update/TransactionalDownloader.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::HttpAnswer;

// Exercises a downloader that ties fetched files to numbered transactions. start opens a
// transaction, each download journals its target before opening the file, and commit removes the
// files unless keeping them was requested; rollback removes what the journal lists. A download
// needs a started id, while commit and rollback also accept an unknown one and undo its journal if
// one is on disk. The fixture looks at both folders directly: journal files are named after the
// transaction id, so journals() can be searched by it.
struct DownloaderFixture {
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config = updatetest::configFor(server.url());
    TransactionalDownloader downloader{*config};

    http::Session sessionFor(const std::string& path) {
        http::Session session = Network::configureSession();
        session.setUrl(server.url(path));
        return session;
    }
    std::pair<fs::path, http::Response> get(std::uint64_t id, const std::string& path, const std::string& name,
                                            const TransactionalDownloader::ResponseHandler& handler = {}) {
        auto session = sessionFor(path);
        return downloader.download(id, session, name, handler);
    }
    std::map<std::string, std::string> cache() const { return updatetest::folderContent(downloader.cacheFolder()); }
    std::map<std::string, std::string> journals() const {
        return updatetest::folderContent(downloader.journalFolder());
    }
};

// The nested cause of a "Unable to download file." failure, rethrown for inspection.
template <typename Cause>
bool nestedCauseIs(const std::exception& outer) {
    try {
        // rethrow_if_nested returns normally when nothing is nested; control then reaches the last
        // return, and the answer is false.
        std::rethrow_if_nested(outer);
    } catch (const Cause&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

TEST(TransactionalDownloader, FoldersArePrivate) {
    DownloaderFixture f;
    for (const fs::path& folder : {f.downloader.cacheFolder(), f.downloader.journalFolder()}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(f.downloader.journalFolder(), f.config->getPath("downloader.prefix") / "transactions");

    // A folder path that names a file.
    auto other = Configuration::createDefault();
    const fs::path file = test::makeTempDir("plain") / "cache";
    test::writeFile(file, "x");
    other->putPath("downloader.cache", file);
    // The constructor has to refuse a cache path that is a plain file, before any transaction
    // exists.
    EXPECT_EQ(test::failureOf([&] { TransactionalDownloader d(*other); }),
              "Path '" + file.string() + "' is not a folder.");
}

TEST(TransactionalDownloader, CommitRemovesOrKeeps) {
    struct Case {
        const char* name;
        bool keep;
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {"default: nothing left", false, {}},
        {"keep: the file stays", true, {{"page-17", "package bytes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloaderFixture f;
        f.server.route("/file", updatetest::answerOf(200, "package bytes"));
        f.downloader.start(7);
        // Keeping is a property of one transaction and can be set only after start has created its
        // entry. It is set before the download here, and the commit applies it.
        if (c.keep) f.downloader.setKeepOnCommit(7, true);
        const auto [target, response] = f.get(7, "/file", "page-17");
        EXPECT_EQ(target, f.downloader.cacheFolder() / "page-17");
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(test::readFile(target), "package bytes");
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The journal must be on disk while the transaction is open, since after a crash it is the
        // only trace of what has to be removed.
        EXPECT_EQ(f.journals().count("7"), 1u);

        f.downloader.commit(7);
        EXPECT_EQ(f.cache(), c.after);
        EXPECT_TRUE(f.journals().empty());
        // The entry is gone.
        EXPECT_THROW(f.downloader.setKeepOnCommit(7, true), std::out_of_range);
    }
}

TEST(TransactionalDownloader, FailedTransfersLeaveNothing) {
    struct Case {
        const char* name;
        HttpAnswer answer;
        int status;      // NetworkException::statusCode
        // Exactly one kind of failure is reported: a bad status leaves the error code at 0, and a
        // dropped connection leaves the status at 0 with a nonzero error code.
        bool transport;  // a transport error, not a status
    };
    const Case cases[] = {
        {"404", updatetest::answerOf(404, "{\"message\":\"gone\"}", "application/json"), 404, false},
        {"500", updatetest::answerOf(500, "oops"), 500, false},
        {"dropped mid-body", updatetest::droppedAnswer(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        DownloaderFixture f;
        f.server.route("/file", c.answer);
        f.downloader.start(3);
        bool handlerSaw = false;
        try {
            f.get(3, "/file", "pkg", [&](const http::Response&) { handlerSaw = true; });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            // The outer text is the same for all failures; the cause is nested in the exception,
            // so callers have to unwrap it to tell a 404 from a dropped connection.
            EXPECT_STREQ(e.what(), "Unable to download file.");
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "nothing nested";
            } catch (const NetworkException& n) {
                EXPECT_EQ(n.statusCode, c.status);
                EXPECT_EQ(n.errorCode != 0, c.transport);
            }
        }
        EXPECT_TRUE(handlerSaw);  // the handler sees the answer before it is judged
        EXPECT_TRUE(f.cache().empty());
        EXPECT_TRUE(log.contains("error [update] Download of \"" + (f.downloader.cacheFolder() / "pkg").string() +
                                 "\" failed. Error:"));
        // The file is already gone before any rollback. The rollback then has to end the
        // transaction without a file to remove, and take the journal away.
        f.downloader.rollback(3);
        EXPECT_TRUE(f.journals().empty());
    }
}

TEST(TransactionalDownloader, RollbackRemovesNewestFirst) {
    test::LogCapture log;
    DownloaderFixture f;
    f.server.route("/a", updatetest::answerOf(200, "first"));
    f.server.route("/b", updatetest::answerOf(200, "second"));
    f.downloader.start(11);
    f.get(11, "/a", "one");
    f.get(11, "/b", "two");
    EXPECT_EQ(f.cache().size(), 2u);
    f.downloader.rollback(11);
    EXPECT_TRUE(f.cache().empty());
    EXPECT_TRUE(f.journals().empty());
    // Empty folders prove only that both files went. The order of removal can be seen only in the
    // log: "two" was fetched last and must go first.
    std::vector<std::string> removals;
    for (const auto& line : log.lines())
        if (line.find("[downloader] Removing ") != std::string::npos) removals.push_back(line);
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_THAT(removals[0], testing::HasSubstr("/two of transaction 11"));
    EXPECT_THAT(removals[1], testing::HasSubstr("/one of transaction 11"));
}

TEST(TransactionalDownloader, RefusalsTouchNothing) {
    DownloaderFixture f;
    f.server.route("/file", updatetest::answerOf(200, "bytes"));
    // Never started: nothing opened, nothing sent.
    EXPECT_THROW(f.get(99, "/file", "pkg"), std::out_of_range);
    EXPECT_EQ(test::failureOf([&] { f.downloader.setKeepOnCommit(99, true); }), "invalid map<K, T> key");

    f.downloader.start(5);
    EXPECT_EQ(test::failureOf([&] { f.downloader.start(5); }), "Transaction double start for: 5");
    // Names have to be a single plain path component. The NUL case needs the explicit length 3,
    // because without it the string would end at "a", which is a valid name.
    const std::string names[] = {"", ".", "..", "a/b", "../escape", std::string("a\0b", 3), "/abs"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(f.get(5, "/file", name), std::invalid_argument);
    }
    // Targets that cannot be opened: a folder, and a link (never followed).
    fs::create_directory(f.downloader.cacheFolder() / "folder");
    const fs::path outside = test::makeTempDir("outside") / "victim";
    test::writeFile(outside, "keep me");
    fs::create_symlink(outside, f.downloader.cacheFolder() / "link");
    for (const char* name : {"folder", "link"}) {
        SCOPED_TRACE(name);
        try {
            f.get(5, "/file", name);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to download file.");
            // The nested cause is a system error from opening the target, not a network error,
            // because the transfer never began.
            EXPECT_TRUE(nestedCauseIs<std::system_error>(e));
        }
    }
    // Opening the target through the link for writing could have emptied or overwritten this file.
    EXPECT_EQ(test::readFile(outside), "keep me");
    // The target is opened before the request is sent, so a refused name or a failed open costs no
    // network traffic.
    EXPECT_TRUE(f.server.requests().empty());

    // Only the two targets that could not be opened were journalled.
    transactional::Journal onDisk(transactional::ExistingFile{}, f.downloader.journalFolder() / "5");
    // The record is written before the open, so that a crash in between leaves no untracked file.
    // The seven refused names never get that far.
    EXPECT_EQ(onDisk.records().size(), 2u);
}

TEST(TransactionalDownloader, HandlerExceptionPassesAndFileGoes) {
    DownloaderFixture f;
    f.server.route("/file", updatetest::answerOf(401, "who are you"));
    f.downloader.start(2);
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("login needed") {}
    };
    // The handler's own exception type must arrive unchanged and not wrapped as "Unable to
    // download file.", so that a caller can react to it, here to a 401.
    EXPECT_THROW(f.get(2, "/file", "pkg",
                       [](const http::Response& r) {
                           if (r.status_code == 401) throw Refused();
                       }),
                 Refused);
    EXPECT_TRUE(f.cache().empty());
}

TEST(TransactionalDownloader, ShortWriteIsATransportError) {
    DownloaderFixture f;
    f.server.route("/big", [] {
        HttpAnswer a;
        // 4u << 20 is 4 MiB, well beyond the 1 MiB limit set below, so the write is certain to
        // fail partway through the body.
        a.generatedBytes = 4u << 20;
        return a;
    }());
    f.downloader.start(4);
    // Files of this process may not grow past 1 MiB: the write fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ first is essential: its default action would end the process before the
    // write could return an error. The limit applies to the whole process and not just to the
    // downloader.
    rlimit limit{1u << 20, 1u << 20};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    try {
        f.get(4, "/big", "big");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to download file.");
        try {
            std::rethrow_if_nested(e);
        } catch (const NetworkException& n) {
            EXPECT_EQ(n.errorCode, 23);  // a write error
        }
    }
    EXPECT_TRUE(f.cache().empty());
}

TEST(TransactionalDownloader, JournalOnDiskIsRolledBackWithinTheCacheOnly) {
    test::LogCapture log;
    DownloaderFixture f;
    const fs::path inside = f.downloader.cacheFolder() / "left-behind";
    test::writeFile(inside, "partial");
    const fs::path outside = test::makeTempDir("elsewhere") / "precious";
    test::writeFile(outside, "not the downloader's");
    // Two equal journals are planted, one for the rollback and one for the commit below, as each
    // of these uses up its journal.
    for (const char* id : {"21", "22"}) {
        transactional::Journal planted(id, f.downloader.journalFolder());
        planted.recordFileNew(transactional::FileNew{outside});
        // The record inside the cache lies between two that lead outside, so whichever end the
        // work starts from, a skipped record must not stop it.
        planted.recordFileNew(transactional::FileNew{inside});
        // This path begins with the cache folder's name but leaves it through "..". Comparing path
        // prefixes without resolving that part would accept it.
        planted.recordFileNew(transactional::FileNew{f.downloader.cacheFolder() / ".." / "precious"});
    }
    // A fresh downloader: rollback, and a commit it never started, both undo the journal.
    TransactionalDownloader fresh(*f.config);
    fresh.rollback(21);
    EXPECT_FALSE(fs::exists(inside));
    // The rollback has removed the file, so it is written again to give the commit something to
    // undo.
    test::writeFile(inside, "partial again");
    fresh.commit(22);
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_EQ(test::readFile(outside), "not the downloader's");
    EXPECT_TRUE(f.journals().empty());
    EXPECT_TRUE(log.contains("Skipping a download journal record outside"));
    // Neither started nor on disk: nothing to do.
    EXPECT_NO_THROW(fresh.rollback(23));
    // Both calls must be harmless for an id without entry or journal, unlike download and
    // setKeepOnCommit, which throw.
    EXPECT_NO_THROW(fresh.commit(23));
}

}  // namespace
}  // namespace bw::bm
