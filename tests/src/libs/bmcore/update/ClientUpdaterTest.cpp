// The client updater against the loopback stand-in of the client-update service: what it asks,
// what it downloads into the update folder and what it leaves there when something fails; the
// start-up examination of the folder; and the launch of the verified installer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "UpdateTestSupport.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/update/ClientUpdater.h"
#include "common/UiFriendlyException.h"
#include "common/UniqueFd.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::HttpAnswer;
using testing::HasSubstr;

// Drives the client updater through its whole cycle against a local HTTP server and real folders:
// ask for the version, download installer and signature inside a transaction, examine the pair at
// start-up, launch the installer. Each test builds its own fixture, so no server, configuration or
// folder is shared. Member order matters: the configuration needs the server's address, the
// coordinator and the updater need the configuration, and the paths derive from it. The updater
// starts transactions through a callback that captures this, so a fixture must stay where it was
// built. The static calls for the start-up check and the launch work on the same folder without
// the updater object.
struct UpdaterFixture {
    test::HttpTestServer server;
    std::shared_ptr<Configuration> config = updatetest::configFor(server.url());
    std::unique_ptr<transactional::Coordinator> coordinator = updatetest::coordinatorFor(*config);
    ClientUpdater updater{*config, [this] { return coordinator->startTransaction(); }};
    fs::path folder = ClientUpdater::updateFolder(*config);
    fs::path installer = folder / ClientUpdater::installerFileName;
    fs::path signature = folder / ClientUpdater::signatureFileName;

    std::map<std::string, std::string> content() const { return updatetest::folderContent(folder); }
    // Each comparison adds 0 or 1, so version requests in the same list do not count. The number
    // is cumulative over all passes of one fixture.
    std::size_t downloadRequests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/bm/download";
        return n;
    }
    // Nothing of a transaction is left: no journal, no cache file, no temporary name.
    void expectNoLeftovers() const {
        // The downloader keeps its journals in "transactions" below its prefix, while the
        // coordinator has a folder of its own, so both must be empty. The paths are read from the
        // configuration at the time of the call, which also covers a cache path changed during a
        // test.
        EXPECT_TRUE(updatetest::folderContent(config->getPath("downloader.cache")).empty());
        EXPECT_TRUE(updatetest::folderContent(config->getPath("downloader.prefix") / "transactions").empty());
        EXPECT_TRUE(updatetest::folderContent(coordinator->folder()).empty());
    }
    // Installer and signature as a download would leave them.
    void place(const std::string& program, const std::string& version, bool sign = true) {
        // The signature is made over exactly the bytes written, so the pair verifies until a test
        // changes one of the files. With sign set to false, a signature already in the folder is
        // left as it is.
        const std::string bytes = updatetest::installerBytes(program, version);
        test::writeFile(installer, bytes);
        if (sign) test::writeFile(signature, test::testKey().signatureText(bytes));
    }
};

TEST(ClientUpdater, FileNamesAndFolder) {
    EXPECT_EQ(ClientUpdater::installerFileName, "BrindleManager.run");
    EXPECT_EQ(ClientUpdater::signatureFileName, "BrindleManager.sig");
    EXPECT_EQ(ClientUpdater::autoUpdateMarkerName, "disable-install");
    UpdaterFixture f;
    struct stat info {};
    // lstat does not follow links, so the mode compared is that of the name itself; a link in the
    // folder's place would not pass as a private folder.
    ASSERT_EQ(::lstat(f.folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto other = Configuration::createDefault();
    const fs::path file = test::makeTempDir("plain") / "clientupdate";
    test::writeFile(file, "x");
    other->putPath("clientupdate.folder", file);
    // The constructor itself has to throw here, so an empty transaction callback is enough. The
    // path is a plain file, which must be reported and not replaced by a folder.
    EXPECT_EQ(test::failureOf([&] { ClientUpdater u(*other, {}); }), "Path '" + file.string() + "' is not a folder.");
}

TEST(ClientUpdater, VersionAnswers) {
    struct Case {
        const char* name;
        HttpAnswer answer;
        // Besides the empty text there is a second special value: "none" stands for a pass that
        // neither downloads nor complains, because the offered version is not newer.
        std::string record;  // "" when the pass downloads
    };
    const Case cases[] = {
        {"the running version", updatetest::answerOf(200, "\"4.2.6\"", "application/json"), "none"},
        {"a JSON number", updatetest::answerOf(200, "4", "application/json"),
         "error [update] Version endpoint did return json, but not a json string:"},
        {"4.3.0 without quotes", updatetest::answerOf(200, "4.3.0", "application/json"),
         "error [update] Version endpoint did not return valid json:"},
        {"a string that is no version", updatetest::answerOf(200, "\"latest\"", "application/json"),
         "error [update] Version endpoint did not return a valid version string:"},
        {"500", updatetest::answerOf(500, "down"),
         "error [update] Unable to retrieve version from endpoint. HTTP/1.1 500"},
        {"a dropped connection", updatetest::droppedAnswer(),
         "warning [update] Unable to retrieve version from endpoint. "},
        {"a newer version", updatetest::answerOf(200, "\"4.3.0\"", "application/json"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        UpdaterFixture f;
        const std::string body = updatetest::serveUpdate(f.server, "4.3.0", "#!/bin/sh\nexit 0\n");
        // A complete 4.3.0 update is already being served, and only the version route is replaced
        // here. A pass that went on after a bad version answer would therefore find a working
        // download and show up in the request count.
        f.server.route("/bm/version", c.answer);
        f.updater.check();
        const auto& requests = f.server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].path, "/bm/version");
        EXPECT_EQ(requests[0].header("Accept"), "application/json");
        if (c.record.empty()) {
            EXPECT_EQ(f.downloadRequests(), 1u);
            EXPECT_EQ(f.content().size(), 2u);
            // content() returns a fresh map, so operator[] on it is harmless: a missing file gives
            // an empty string, which then differs from the expected bytes.
            EXPECT_EQ(f.content()["BrindleManager.run"], body);
            // The expected text stops before a closing quote, so it also matches when further
            // version components are printed after 4.3.0.
            EXPECT_TRUE(log.contains("info [update] Newer client version available: '4.3.0"));
            EXPECT_TRUE(log.contains("info [update] Retrieved client installer."));
        } else {
            EXPECT_EQ(f.downloadRequests(), 0u);
            EXPECT_TRUE(f.content().empty());
            if (c.record != "none") {
                EXPECT_TRUE(log.contains(c.record)) << log.text();
                // A bad answer must leave two records: the specific cause checked above and this
                // general one.
                EXPECT_TRUE(log.contains("error [update] Could not retrieve latest client version info from server."));
            } else {
                // An equal version is a normal outcome, so neither the failure record nor the
                // announcement of a newer version may appear.
                EXPECT_FALSE(log.contains("Could not retrieve"));
                EXPECT_FALSE(log.contains("Newer client version"));
            }
        }
        f.expectNoLeftovers();
    }
}

TEST(ClientUpdater, DownloadLeavesExactlyThePair) {
    UpdaterFixture f;
    // An earlier, older download is replaced inside the transaction.
    f.place("old program", "4.2.8");
    const std::string body = updatetest::serveUpdate(f.server, "4.3.0", "#!/bin/sh\nexit 0\n");
    f.updater.check();
    const auto requests = f.server.requests();
    // Exactly two requests, in this order: the version, then the installer. The signature comes
    // with the download's answer and needs no request of its own.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/bm/download");
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    ASSERT_EQ(requests[1].query.size(), 1u);
    EXPECT_EQ(requests[1].query[0], (std::pair<std::string, std::string>{"os-name", "Linux"}));
    const std::map<std::string, std::string> expected{{"BrindleManager.run", body},
                                                      {"BrindleManager.sig", test::testKey().signatureText(body)}};
    // Comparing the whole map rejects stray files too, such as a temporary name, and shows that
    // both files of the 4.2.8 pair were replaced together.
    EXPECT_EQ(f.content(), expected);
    for (const auto& p : {f.installer, f.signature}) {
        struct stat info {};
        ASSERT_EQ(::lstat(p.c_str(), &info), 0);
        // Neither file is executable after the download. The owner's execute bit is added only at
        // launch, as FileTheKernelCannotRunFails checks.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << p;
    }
    f.expectNoLeftovers();
    // A second pass finds the installer's version and asks for nothing more.
    f.updater.check();
    // The count still includes the first pass: 4.3.0 in the folder equals 4.3.0 on the server, so
    // the second pass stops after the version request.
    EXPECT_EQ(f.downloadRequests(), 1u);
}

TEST(ClientUpdater, DownloadCacheOnAnotherFileSystem) {
    UpdaterFixture f;
    // The cache on tmpfs, the update folder on the disk: the installer cannot be cloned across.
    char name[] = "/dev/shm/bm-cache-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, which is why name is a writable
    // array and not a pointer to a literal. It returns null when the folder cannot be made.
    if (!::mkdtemp(name)) GTEST_SKIP() << "no /dev/shm";
    const fs::path cache = name;
    // Removes the folder on every way out of the test, including the skip and the failed
    // assertions below, which return early. The error_code overload keeps the destructor from
    // throwing.
    struct RemoveAll {
        fs::path p;
        ~RemoveAll() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{cache};
    struct stat cacheInfo {
    }, folderInfo{};
    ASSERT_EQ(::stat(cache.c_str(), &cacheInfo), 0);
    ASSERT_EQ(::stat(f.folder.c_str(), &folderInfo), 0);
    // Equal device numbers mean that both folders share one file system. The copy across file
    // systems would then not be exercised, so the test skips instead of passing without proof.
    if (cacheInfo.st_dev == folderInfo.st_dev) GTEST_SKIP() << "/dev/shm is on the update folder's file system";
    // The updater already exists at this point, so the test relies on the cache path being read
    // from the configuration when the download starts and not at construction.
    f.config->putPath("downloader.cache", cache / "cache");

    const std::string body = updatetest::serveUpdate(f.server, "4.3.0", "#!/bin/sh\nexit 0\n");
    f.updater.check();
    const std::map<std::string, std::string> expected{{"BrindleManager.run", body},
                                                      {"BrindleManager.sig", test::testKey().signatureText(body)}};
    EXPECT_EQ(f.content(), expected);
    f.expectNoLeftovers();
}

TEST(ClientUpdater, InstallerAlreadyOfTheRemoteVersion) {
    test::LogCapture log;
    UpdaterFixture f;
    f.place("downloaded before", "4.3.0");
    updatetest::serveUpdate(f.server, "4.3.0", "newer bytes");
    // Both sides go through toString, so the comparison does not depend on how many components the
    // text form prints.
    EXPECT_EQ(ClientUpdater::getLatestLocalVersion(*f.config)->toString(),
              BW::Deft::Data::Version::fromString("4.3.0")->toString());
    f.updater.check();
    EXPECT_EQ(f.downloadRequests(), 0u);
    // An unreadable installer is ignored here (the running version counts), not removed.
    test::writeFile(f.installer, "no version block");
    f.updater.check();
    // Without a readable installer the comparison is 4.2.6 against 4.3.0, so exactly one download
    // follows.
    EXPECT_EQ(f.downloadRequests(), 1u);
    EXPECT_TRUE(log.contains("warning [update] Unable to read the retrieved installer version, it will be ignored."));
}

TEST(ClientUpdater, FailedDownloadsKeepTheFolder) {
    struct Case {
        const char* name;
        std::string signatureHeader;  // "" for none
        // Without a value the route set by serveUpdate stays, so that case gets a good body and
        // lacks only the signature header.
        std::optional<HttpAnswer> download;
        std::string record;
    };
    const Case cases[] = {
        {"no Signature header", "", std::nullopt,
         "error [update] Unable to retrieve client installer: Downloaded installer missing signature."},
        {"404", "Signature", updatetest::answerOf(404, "nope"),
         "error [update] Unable to retrieve client installer: Unable to download file."},
        {"dropped mid-body", "Signature", updatetest::droppedAnswer(),
         "error [update] Unable to retrieve client installer: Unable to download file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        UpdaterFixture f;
        f.place("older program", "4.2.8");
        // The marker shows two things: a pass still downloads while installing is disabled, since
        // one request is expected below, and a failed pass leaves the marker where it was.
        test::writeFile(f.folder / "disable-install", "");
        const auto before = f.content();
        updatetest::serveUpdate(f.server, "4.3.0", "new program", c.signatureHeader);
        if (c.download) f.server.route("/bm/download", *c.download);
        f.updater.check();
        EXPECT_EQ(f.downloadRequests(), 1u);
        // The older pair must survive byte for byte. A failure after the new installer was written
        // but before its signature would otherwise leave two files that do not belong together.
        EXPECT_EQ(f.content(), before);
        EXPECT_TRUE(log.contains(c.record)) << log.text();
        f.expectNoLeftovers();
    }
}

TEST(ClientUpdater, LowerCaseSignatureHeaderIsAccepted) {
    UpdaterFixture f;
    // HTTP header names are case-insensitive, so "signature" must be found just like "Signature".
    // The ready check below then proves that the stored text really verifies.
    const std::string body = updatetest::serveUpdate(f.server, "4.3.0", "program", "signature");
    f.updater.check();
    EXPECT_EQ(f.content()["BrindleManager.sig"], test::testKey().signatureText(body));
    EXPECT_TRUE(ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()));
}

TEST(ClientUpdater, ReadyCheck) {
    // Which of the two files remain after the check. An incomplete pair is left alone, while a
    // complete pair that fails a check is removed as a whole.
    enum class Left { both, none, installerOnly, signatureOnly };
    struct Case {
        const char* name;
        std::function<void(UpdaterFixture&)> prepare;
        bool pending;
        Left left;
        // Every text listed must occur in the log as a substring; an empty list checks nothing
        // there.
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"valid", [](UpdaterFixture& f) { f.place("program", "4.3.0"); }, true, Left::both, {}},
        {"installer only",
         [](UpdaterFixture& f) { f.place("program", "4.3.0", false); },
         false,
         Left::installerOnly,
         {"info [update] Client update files are not present."}},
        {"signature only",
         [](UpdaterFixture& f) {
             f.place("program", "4.3.0");
             fs::remove(f.installer);
         },
         false,
         Left::signatureOnly,
         {"info [update] Client update files are not present."}},
        {"not newer",
         [](UpdaterFixture& f) { f.place("program", "4.2.6"); },
         false,
         Left::none,
         {"is not superior to currently running version"}},
        {"unreadable version",
         [](UpdaterFixture& f) { f.place("program", ""); },
         false,
         Left::none,
         {"error [update] Unable to read the retrieved installer version, it will be removed.",
          "Installer version: '0.0.0'"}},
        {"a changed byte",
         [](UpdaterFixture& f) {
             f.place("program", "4.3.0");
             std::string bytes = test::readFile(f.installer);
             // One flipped bit keeps the length and leaves the version readable, so the refusal
             // must come from the signature check, as the expected record shows.
             bytes[2] ^= 1;
             test::writeFile(f.installer, bytes);
         },
         false,
         Left::none,
         {"error [update] Client update installer invalid signature, it will be removed."}},
        {"an unknown key id",
         [](UpdaterFixture& f) {
             f.place("program", "4.3.0");
             const std::string bytes = test::readFile(f.installer);
             // The signature is made over the right bytes and differs only in the key id. That is
             // expected to end as an unexpected error, which is logged differently from a
             // signature that does not match.
             test::writeFile(f.signature, test::testKey().signatureText(bytes, "BW999999"));
         },
         false,
         Left::none,
         {"error [update] Unexpected error while verifying client update installer, it will be removed."}},
        {"installer is a link",
         [](UpdaterFixture& f) {
             const fs::path real = test::makeTempDir("real") / "installer";
             f.place("program", "4.3.0");
             // The link leads to the genuine installer with a matching signature, so being a link
             // is the only reason to refuse it. rename works only within one file system, so the
             // temporary folder must share one with the update folder.
             fs::rename(f.installer, real);
             fs::create_symlink(real, f.installer);
         },
         false,
         Left::none,
         {"error [update] Unexpected error while verifying client update installer, it will be removed."}},
        {"marker",
         [](UpdaterFixture& f) {
             f.place("program", "4.3.0");
             // Disabling keeps the verified pair in place, so that enabling again makes it
             // available without another download; AutoUpdateSwitch follows that path.
             ClientUpdater::setAutoUpdate(*f.config, false);
         },
         false,
         Left::both,
         {"debug [update] Auto update is explicitly disabled via setting."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        UpdaterFixture f;
        c.prepare(f);
        const auto pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider());
        EXPECT_EQ(pending.has_value(), c.pending);
        if (pending) {
            EXPECT_EQ(pending->installerPath, f.installer);
            EXPECT_EQ(pending->signature, test::readFile(f.signature));
            struct stat held {
            }, onDisk{};
            ASSERT_EQ(::fstat(pending->installer.get(), &held), 0);
            ASSERT_EQ(::stat(f.installer.c_str(), &onDisk), 0);
            // The same inode number shows that the open descriptor handed out belongs to the file
            // now under the installer's name and not to a copy.
            EXPECT_EQ(held.st_ino, onDisk.st_ino);
            // The descriptor must be close-on-exec, or programs started by this process would
            // inherit it.
            EXPECT_NE(::fcntl(pending->installer.get(), F_GETFD) & FD_CLOEXEC, 0);
        }
        // symlink_status looks at the name itself. Plain exists would follow a link and report a
        // dangling one as absent.
        const bool installerLeft = fs::exists(fs::symlink_status(f.installer));
        const bool signatureLeft = fs::exists(fs::symlink_status(f.signature));
        EXPECT_EQ(installerLeft, c.left == Left::both || c.left == Left::installerOnly);
        EXPECT_EQ(signatureLeft, c.left == Left::both || c.left == Left::signatureOnly);
        for (const auto& r : c.records) EXPECT_TRUE(log.contains(r)) << r << "\n" << log.text();
    }
}

TEST(ClientUpdater, ReadyCheckWithoutRunningVersionRemovesNothing) {
    test::LogCapture log;
    UpdaterFixture f;
    f.place("program", "4.3.0");
    // "four" cannot be read as a version, so there is nothing to compare 4.3.0 with. The pair is
    // not at fault and must stay for a later start.
    f.config->putString("application.version", "four");
    EXPECT_FALSE(ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()));
    EXPECT_TRUE(log.contains("error [update] Could not get the currently running client version. Will not update."));
    EXPECT_EQ(f.content().size(), 2u);
}

TEST(ClientUpdater, FailedRemovalIsLoggedAndStartUpGoesOn) {
    test::LogCapture log;
    UpdaterFixture f;
    f.place("program", "4.3.0");
    // A folder with content in the installer's place cannot be removed (not even by root).
    fs::remove(f.installer);
    // The installer's name now belongs to a folder that is not empty, so the check fails and so
    // does the removal that follows it.
    test::writeFile(f.installer / "inside", "x");
    std::optional<ClientUpdater::PendingUpdate> pending;
    EXPECT_NO_THROW(pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()));
    EXPECT_FALSE(pending);
    // The signature has to go although removing the installer failed: one failed removal must not
    // prevent the other.
    EXPECT_FALSE(fs::exists(f.signature));
    EXPECT_TRUE(log.contains("error [update] Cannot remove " + f.installer.string()));
}

TEST(ClientUpdater, ReadyCheckOnAFifoDoesNotHang) {
    for (const fs::path& name : {ClientUpdater::installerFileName, ClientUpdater::signatureFileName}) {
        SCOPED_TRACE(name);
        UpdaterFixture f;
        f.place("program", "4.3.0");
        fs::remove(f.folder / name);
        ASSERT_EQ(::mkfifo((f.folder / name).c_str(), 0600), 0);
        // Opening a FIFO for reading normally blocks until a writer appears. The check runs in its
        // own thread so that such a block turns into a test failure after 30 seconds and does not
        // stall the whole run.
        auto check = std::async(std::launch::async, [&] {
            return ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()).has_value();
        });
        if (check.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let the blocked open go on, so that the test can end.
            utils::UniqueFd writer(::open((f.folder / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            check.wait();
            ADD_FAILURE() << "the start-up check waited on a FIFO";
            continue;
        }
        EXPECT_FALSE(check.get());
        // The FIFO and the regular file beside it are both removed, whichever of the two names the
        // FIFO had.
        EXPECT_TRUE(fs::is_empty(f.folder));
    }
}

TEST(ClientUpdater, AutoUpdateSwitch) {
    test::LogCapture log;
    UpdaterFixture f;
    f.place("program", "4.3.0");
    EXPECT_TRUE(ClientUpdater::isAutoUpdateEnabled(*f.config));
    // The return value is the resulting state and not a success flag: false after disabling, true
    // after enabling.
    EXPECT_FALSE(ClientUpdater::setAutoUpdate(*f.config, false));
    // The log collects records over the whole test, so the absence of the warning has to be
    // checked before the second, redundant call produces it.
    EXPECT_FALSE(log.contains("Auto update is already disabled"));
    EXPECT_FALSE(ClientUpdater::setAutoUpdate(*f.config, false));
    EXPECT_TRUE(log.contains("warning [update] Auto update is already disabled"));
    EXPECT_TRUE(fs::exists(f.folder / "disable-install"));
    EXPECT_FALSE(ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()));

    EXPECT_TRUE(ClientUpdater::setAutoUpdate(*f.config, true));
    EXPECT_FALSE(log.contains("Auto update is already enabled"));
    EXPECT_TRUE(ClientUpdater::setAutoUpdate(*f.config, true));
    EXPECT_TRUE(log.contains("warning [update] Auto update is already enabled"));
    EXPECT_TRUE(ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider()));
}

TEST(ClientUpdater, LauncherResults) {
    UpdaterFixture f;
    f.place("program", "4.3.0");
    auto pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider());
    ASSERT_TRUE(pending);
    int seenFd = -1;
    fs::path seenPath;
    try {
        // The launcher is passed in, so its result can be chosen freely. applyUpdate turns the
        // result 2 into an exception with one text for the log and another for the user.
        ClientUpdater::applyUpdate(*pending, *f.config, [&](int fd, const fs::path& p) {
            seenFd = fd;
            seenPath = p;
            return 2;
        });
        ADD_FAILURE() << "no failure";
    } catch (const utils::UiFriendlyException& e) {
        EXPECT_STREQ(e.what(), "Shell execution returned value: 2.");
        EXPECT_STREQ(e.userMessage(), "Unable to run the installer to deploy an update for Brindle Manager.");
    }
    // The launcher must get the very descriptor that was held since verification; a newly opened
    // one could belong to a different file.
    EXPECT_EQ(seenFd, pending->installer.get());
    EXPECT_EQ(seenPath, f.installer);
    EXPECT_NO_THROW(ClientUpdater::applyUpdate(*pending, *f.config, [](int, const fs::path&) { return 33; }));
    // Together with the call above this pins the limit: 33 counts as success, while 32 and the 2
    // used earlier count as failures.
    EXPECT_THROW(ClientUpdater::applyUpdate(*pending, *f.config, [](int, const fs::path&) { return 32; }),
                 utils::UiFriendlyException);
}

TEST(ClientUpdater, RealLauncherRunsTheVerifiedBytes) {
    UpdaterFixture f;
    const fs::path marks = test::makeTempDir("marks");
    f.place(updatetest::markerScript(marks / "verified"), "4.3.0");
    auto pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider());
    ASSERT_TRUE(pending);
    // Replaced after the check: what runs is still what was verified.
    const fs::path swap = f.folder / "swap";
    test::writeFile(swap, updatetest::markerScript(marks / "swapped"));
    // The replacement is made executable so that a launch by path would really run it and leave
    // its mark, instead of failing for lack of permission.
    fs::permissions(swap, fs::perms::owner_all);
    // rename gives the installer's name to another file, while the descriptor in pending still
    // refers to the verified one.
    fs::rename(swap, f.installer);
    ClientUpdater::applyUpdate(*pending, *f.config);
    // The mark is waited for because the installer can still be at work when applyUpdate returns.
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(marks / "verified"); }));
    EXPECT_FALSE(fs::exists(marks / "swapped"));
    EXPECT_EQ(test::readFile(marks / "verified"), "installed\n");
}

TEST(ClientUpdater, FileTheKernelCannotRunFails) {
    UpdaterFixture f;
    const fs::path marks = test::makeTempDir("marks");
    // Shell commands without "#!": a shell would run them, the kernel refuses them.
    f.place("echo ran > '" + (marks / "shell").string() + "'\n", "4.3.0");
    auto pending = ClientUpdater::isClientUpdateReady(*f.config, test::testKey().keyProvider());
    ASSERT_TRUE(pending);
    struct stat before {};
    ASSERT_EQ(::fstat(pending->installer.get(), &before), 0);
    // Called directly, the launcher reports 11. That is not above 32, so applyUpdate below must
    // turn the same value into an exception.
    EXPECT_EQ(ClientUpdater::launchInstaller(pending->installer.get(), pending->installerPath), 11);
    EXPECT_EQ(test::failureOf([&] { ClientUpdater::applyUpdate(*pending, *f.config); }),
              "Shell execution returned value: 11.");
    struct stat info {};
    ASSERT_EQ(::fstat(pending->installer.get(), &info), 0);
    EXPECT_EQ(info.st_mode, before.st_mode | S_IXUSR);  // made executable by its owner, nothing more
    // A launcher that falls back to a shell when the kernel refuses a file, as execvp does, would
    // have created this mark.
    EXPECT_FALSE(fs::exists(marks / "shell"));
}

}  // namespace
}  // namespace bw::bm
