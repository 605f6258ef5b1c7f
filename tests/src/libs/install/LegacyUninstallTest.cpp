// Removal of legacy products through a scripted legacy installer: the replies to its messages,
// progress, the results that count as success, and the check for another installer session.
#include "install/LegacyUninstall.h"

#include "platform/Handle.h"
#include "platform/LegacyInstaller.h"
#include "platform/Synch.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace li = bw::bm::install::internal;
namespace ui = bw::bm::install::internal::legacy_ui;
using Reports = std::vector<std::pair<std::uint64_t, std::string>>;

// One message the fake sends. The type word holds the message's class from bit 24 up, which is
// where the fake reads it, and the buttons as ui::message combines them. The text is a bare
// pointer, so it must outlive the product call; string literals do.
struct ScriptedMessage {
    std::uint32_t type;
    const char* text;
};

// Delivers its script to the registered handler during the product call and answers `result`.
class ScriptedLegacyInstaller : public bw::platform::LegacyInstaller {
public:
    std::vector<ScriptedMessage> script;
    std::uint32_t result = 0;
    std::vector<int> replies;
    // Taken only when a handler is registered, so taking the handler away after the call leaves
    // the value for the test to read.
    std::uint32_t filterSeen = 0;
    // The value -1 means that the product call was not made, as for the two fields of that call
    // below.
    int levelDuringCall = -1;
    std::wstring product;
    int installLevel = -1, installState = -1;
    UIHandler handler = nullptr;
    void* context = nullptr;
    int level = 5;

    UIHandler setExternalUI(UIHandler h, std::uint32_t filter, void* c) override {
        if (h) filterSeen = filter;
        context = c;
        // The former handler goes back to the caller, which needs it to restore what was there
        // before. Setting the internal level below works the same way.
        return std::exchange(handler, h);
    }
    int setInternalUI(int l, void*) override { return std::exchange(level, l); }
    std::uint32_t configureProduct(const std::wstring& code, int lvl, int state) override {
        product = code;
        installLevel = lvl;
        installState = state;
        // Sampled during the call, because the caller puts the former level back afterwards and
        // the end state alone would not show a silent run.
        levelDuringCall = level;
        // A message whose class is missing from the filter is skipped and leaves no reply. A top
        // byte of 2 is tested against bit 2, value 4. The replies are therefore matched to the
        // delivered messages, not to the script's positions.
        for (const auto& m : script)
            if (filterSeen & (1u << (m.type >> 24))) replies.push_back(handler(context, m.type, m.text));
        return result;
    }
};

// The returned function holds `reports` by reference, so the vector must outlive each run that
// reports through it. The kind of report is dropped.
li::LegacyProgress recordLegacy(Reports& reports) {
    return [&reports](bw::bm::deployment2::ReportKind, std::uint64_t value, const std::string& text) {
        reports.emplace_back(value, text);
        return true;
    };
}

// The product code has letters outside ASCII, so comparing it with the wide string the fake
// receives shows that the text was converted as characters and not byte by byte.
const li::LegacyDescriptor kDescriptor{{"ProductInstanceLegacyData", "{8F1C-Ürün}"}};

// Puts the fake in place for the whole process before each test and takes it out afterwards, so
// that a later test without this fixture does not reach it. The test keeps its own share of the
// fake and can read it after the run.
class LegacyRemoval : public testing::Test {
protected:
    std::shared_ptr<ScriptedLegacyInstaller> fake = std::make_shared<ScriptedLegacyInstaller>();
    void SetUp() override { bw::platform::setLegacyInstaller(fake); }
    void TearDown() override { bw::platform::setLegacyInstaller(nullptr); }
    // Gives the failure's message, or "no failure". Without an argument the progress function is
    // empty, so these runs also cover a caller that wants no reports.
    std::string run(const li::LegacyProgress& progress = {}) {
        return bw::test::failureOf([&] { li::uninstallLegacyProduct("product", {"old"}, kDescriptor, progress); });
    }
};

TEST(LegacyReplies, EachMessageTypeAndButtonSetGetsItsReply) {
    struct Case {
        std::uint32_t type, buttons;
        int reply;
    };
    // Files in use, a missing source and a full disk get the refusing button, errors get Retry,
    // and the rest get the agreeing one. kShowDialog is answered IDOK even with the Yes/No set, so
    // there the type outweighs the buttons.
    const Case cases[] = {
        {ui::kFilesInUse, ui::kOk, ui::IDOK},
        {ui::kFilesInUse, ui::kAbortRetryIgnore, ui::IDABORT},
        {ui::kRmFilesInUse, ui::kYesNo, ui::IDNO},
        {ui::kResolveSource, ui::kRetryCancel, ui::IDCANCEL},
        {ui::kOutOfDiskSpace, ui::kOkCancel, ui::IDCANCEL},
        {ui::kShowDialog, ui::kYesNo, ui::IDOK},
        {ui::kError, ui::kAbortRetryIgnore, ui::IDRETRY},
        {ui::kError, ui::kRetryCancel, ui::IDRETRY},
        {ui::kUser, ui::kYesNoCancel, ui::IDYES},
        {ui::kWarning, ui::kYesNo, ui::IDYES},
        {ui::kInfo, ui::kOk, ui::IDOK},
        {ui::kFatalExit, ui::kOkCancel, ui::IDOK},
        {ui::kProgress, ui::kYesNo, ui::IDYES},
        {ui::kProgress, ui::kOk, ui::IDOK},
    };
    for (const Case& c : cases) {
        // A new context for each row, because retries are counted in it. The text "1: 9" is a
        // well-formed field pair, so the progress rows have something to parse.
        li::LegacyUIContext context;
        EXPECT_EQ(context.InstallUIHandler(ui::message(c.type, c.buttons), "1: 9"), c.reply)
            << "type " << c.type << " buttons " << c.buttons;
    }
    // No context: the reply for files in use.
    EXPECT_EQ(li::sInstallUIHandler(nullptr, ui::message(ui::kError, ui::kAbortRetryIgnore), "x"), ui::IDABORT);
    // The same holds for Yes/No. Without a context there is no place to count retries, so an error
    // gets the refusing button and not Retry.
    EXPECT_EQ(li::sInstallUIHandler(nullptr, ui::message(ui::kError, ui::kYesNo), "x"), ui::IDNO);
}

// Three deliveries of one error are answered Retry and the fourth gets the refusing button of its
// set: Abort for the first error, Cancel for the second. The second error starts with a count of
// its own although the first has used up its retries.
TEST(LegacyReplies, OneErrorIsRetriedThreeTimesAtMost) {
    li::LegacyUIContext context;
    const std::uint32_t ari = ui::message(ui::kError, ui::kAbortRetryIgnore);
    const std::uint32_t rc = ui::message(ui::kError, ui::kRetryCancel);
    std::vector<int> replies;
    for (int i = 0; i < 4; ++i) replies.push_back(context.InstallUIHandler(ari, "disk locked"));
    EXPECT_EQ(replies, (std::vector<int>{ui::IDRETRY, ui::IDRETRY, ui::IDRETRY, ui::IDABORT}));
    EXPECT_EQ(context.InstallUIHandler(rc, "another error"), ui::IDRETRY);
    // The second and third delivery, which bring the count to three so that the next one is
    // refused.
    for (int i = 0; i < 2; ++i) context.InstallUIHandler(rc, "another error");
    EXPECT_EQ(context.InstallUIHandler(rc, "another error"), ui::IDCANCEL);
}

TEST(LegacyProgressFields, FieldsAreReadUpToTheFirstMalformedPair) {
    using Fields = std::array<std::uint32_t, 5>;
    struct Case {
        const char* text;
        Fields fields;
    };
    // The position in the array is the field number, so slot 0 is field 0 and 4 is the highest
    // field. Space around numbers and colons is skipped. Reading ends at the first bad pair and
    // keeps what came before: "2: 5 junk 3: 9" gives field 2 only. A value of 4294967296 does not
    // fit 32 bits and counts as malformed, so the pair after it is not read either.
    const Case cases[] = {
        {"1: 0 2: 1500 3: 0 4: 1", {0, 0, 1500, 0, 1}},
        {"\t1 :2\r\n2:\n300", {0, 2, 300, 0, 0}},
        {"2: 5 junk 3: 9", {0, 0, 5, 0, 0}},
        {"x 1: 3", {}},
        {"", {}},
        {"0: 4294967295", {4294967295u, 0, 0, 0, 0}},
        {"1: 4294967296 2: 1", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(li::parseProgressFields(c.text), c.fields) << c.text;
    // A well-formed pair with a number above 4 is an error and not a quiet end of reading.
    EXPECT_EQ(bw::test::failureOf([] { li::parseProgressFields("1: 0 7: 2"); }), "Incorrect field index");
}

// The steps share one context, so each expected value builds on the messages before it. Field 1
// selects the action: 0 resets, 1 sets the ticks, 2 advances, 3 enlarges the total.
TEST(LegacyProgressFields, ProgressMessagesMoveTheCountersAndReportAReset) {
    Reports reports;
    li::LegacyUIContext context;
    context.progress = recordLegacy(reports);
    const std::uint32_t progress = ui::message(ui::kProgress);
    EXPECT_EQ(li::handleLegacyInstallMessage(context, progress, "1: 0 2: 1500 3: 1"), ui::IDOK);
    EXPECT_EQ(context.total, 1500u);
    EXPECT_EQ(context.direction, 1u);
    EXPECT_EQ(reports, (Reports{{0, "Uninstalling legacy product"}}));
    li::handleLegacyInstallMessage(context, progress, "1: 2 2: 300");
    EXPECT_EQ(context.done, 300u);
    // Added to the total of the reset: 1500 + 500 = 2000.
    li::handleLegacyInstallMessage(context, progress, "1: 3 2: 500");
    EXPECT_EQ(context.total, 2000u);
    li::handleLegacyInstallMessage(context, progress, "1: 1 2: 25 3: 1");
    EXPECT_EQ(context.ticksPerAction, 25u);
    // A zero in field 3 switches the ticks off, although field 2 still says 25.
    li::handleLegacyInstallMessage(context, progress, "1: 1 2: 25 3: 0");
    EXPECT_EQ(context.ticksPerAction, 0u);
    // An index of 7 and a missing text change nothing.
    EXPECT_EQ(li::handleLegacyInstallMessage(context, progress, "1: 2 7: 300"), ui::IDOK);
    // The handler answers by the button set even with no text. The bad index before it makes the
    // parser throw, yet that does not leave the handler.
    EXPECT_EQ(li::handleLegacyInstallMessage(context, ui::message(ui::kProgress, ui::kYesNo), nullptr), ui::IDYES);
    EXPECT_EQ(context.done, 300u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(LegacyRemoval, TheProductIsRemovedSilentlyWithItsMessagesAnswered) {
    fake->script = {{ui::message(ui::kProgress), "1: 0 2: 1500"},
                    {ui::message(ui::kProgress), "1: 2 2: 300"},
                    {ui::message(ui::kWarning, ui::kYesNo), "not delivered"},
                    {ui::message(ui::kFilesInUse, ui::kAbortRetryIgnore), "busy"},
                    {ui::message(ui::kShowDialog), "dialog"}};
    Reports reports;
    bw::test::LogCapture log;
    EXPECT_EQ(run(recordLegacy(reports)), "no failure");
    EXPECT_EQ(fake->filterSeen, ui::kMessageFilter);
    EXPECT_EQ(fake->levelDuringCall, bw::platform::INSTALLUILEVEL_NONE);
    EXPECT_EQ(fake->product, L"{8F1C-Ürün}");
    EXPECT_EQ(fake->installLevel, 0);
    EXPECT_EQ(fake->installState, 2);
    EXPECT_EQ(fake->replies, (std::vector<int>{ui::IDOK, ui::IDOK, ui::IDABORT, ui::IDOK}));
    // Only the reset is reported; the advance by 300 is not.
    EXPECT_EQ(reports, (Reports{{0, "Uninstalling legacy product"}}));
    EXPECT_TRUE(log.contains("busy"));
    // The previous handler and level are back; the context is not left with the installer.
    EXPECT_EQ(fake->handler, nullptr);
    EXPECT_EQ(fake->context, nullptr);
    EXPECT_EQ(fake->level, 5);
}

TEST_F(LegacyRemoval, OnlyTheSuccessResultsPass) {
    // The refused results below include direct neighbours, 1603 and 1605 around 1604 and 3012
    // after 3011, so a check by range would fail here.
    for (const std::uint32_t result : {0u, 1604u, 1641u, 3010u, 3011u}) {
        fake->result = result;
        EXPECT_EQ(run(), "no failure") << result;
    }
    for (const std::uint32_t result : {1605u, 1603u, 1u, 3012u}) {
        fake->result = result;
        EXPECT_EQ(run(), "Failed to uninstall legacy product") << result;
    }
    EXPECT_EQ(bw::test::failureOf([] {
                  li::uninstallLegacyProduct("p", {"old"}, {{"x", "y"}}, {});
              }),
              "Required key ProductInstanceLegacyData not found in legacy descriptor");
}

// Runs without the fixture, so no fake is set and the call goes to the platform's own installer.
TEST(LegacyRemovalReal, TheRealInstallerKnowsNoProduct) {
    EXPECT_EQ(bw::test::failureOf([] { li::uninstallLegacyProduct("p", {"old"}, kDescriptor, {}); }),
              "Failed to uninstall legacy product");
}

}  // namespace

// Holds the installer's session mutex until killed; `abandon` ends at once without releasing it.
BM_TEST_CHILD(legacy_mutex_holder) {
    // Created already owned, and by name, so the parent's process meets the same mutex.
    const bw::platform::HANDLE mutex = bw::platform::createMutex(nullptr, true, "Global\\_MSIExecute");
    if (!mutex) return 3;
    // Written only once the mutex is owned; the parent takes this file as the sign that it may go
    // on.
    bw::test::writeFile(args.at(0), "held");
    if (args.at(1) == "abandon") {
        // Waits for the parent's own handle, so that the mutex outlives this process.
        while (!fs::exists(args.at(0) + ".opened")) ::usleep(1000);
        ::_exit(0);
    }
    while (true) ::pause();
}

namespace {

TEST_F(LegacyRemoval, AnotherInstallerSessionHoldingItsMutexMakesTheServiceBusy) {
    // No mutex: goes on at once.
    EXPECT_EQ(run(), "no failure");
    EXPECT_FALSE(fake->product.empty());

    const fs::path held = bw::test::sandbox() / "held";
    const auto holder = bw::test::spawnChild("legacy_mutex_holder", {held.string(), "hold"});
    // Also ends when the child has died, so a child that could not get the mutex does not use up
    // the whole wait.
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(held) || !bw::test::isAlive(holder.pid); }));
    // Cleared after the first run filled it, so that finding it empty later proves the product
    // call was not reached.
    fake->product.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), "MSI Service busy");
    // The run waits for the mutex for at least a second before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(fake->product.empty());
    ::kill(holder.pid, SIGKILL);
    bw::test::waitChild(holder);
}

TEST_F(LegacyRemoval, AMutexAbandonedByADeadSessionLetsTheRemovalGoOn) {
    const fs::path held = bw::test::sandbox() / "held";
    const auto holder = bw::test::spawnChild("legacy_mutex_holder", {held.string(), "abandon"});
    ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(held) || !bw::test::isAlive(holder.pid); }));
    // This handle must be open before the child is told to end. Otherwise the mutex would vanish
    // with its last handle, and the run would meet no mutex instead of an abandoned one.
    const bw::platform::HANDLE mine = bw::platform::openMutex(bw::platform::SYNCHRONIZE, false, "Global\\_MSIExecute");
    ASSERT_NE(mine, nullptr);
    bw::test::writeFile(held.string() + ".opened", "");
    // Waiting for the exit makes sure that the owner is gone before the removal starts.
    EXPECT_EQ(bw::test::waitChild(holder), 0);
    EXPECT_EQ(run(), "no failure");
    EXPECT_EQ(fake->product, L"{8F1C-Ürün}");
    bw::platform::closeHandle(mine);
}

}  // namespace
