// The service's answers for transactions it rolled back on its own: never "done" for one whose
// rollback failed, whose number was used again or whose end could not be recorded, and not a refusal
// for one it rolled back when its record could not be written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "bmcore/zep/model/InstallationEnvironment.h"
#include "install/zep/RolledBackTransactions.h"
#include "install/zep/ZEPWrapper.h"
#include "platform/Sid.h"
#include "support/TestSupport.h"

namespace bw::bm::install {
namespace {

namespace fs = std::filesystem;

// The service's folders and the user's, in the sandbox; the caller is this process's user.
class ZEPWrapperRecord : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(zepRoot_);
        fs::create_directories(sandbox_ / "tmp");
        configuration_.put("deployment.prefix", (sandbox_ / "deployment").string());
        configuration_.put("zep.root_dir", zepRoot_.string());
        configuration_.put("zep.temp_dir", (sandbox_ / "tmp").string());
    }
    ZEPWrapper wrapper() const {
        return ZEPWrapper(configuration_, platform::Sid::forUser(::geteuid()).toString(),
                          ZEPWrapper::Caller{::geteuid(), ::getegid()});
    }
    // A transaction with a journal and the user's marker, as a creating call leaves it.
    void open(std::uint64_t id) const { wrapper().createManifest(id, zep::InstallationEnvironment{}, {}, {}); }
    fs::path journal(std::uint64_t id) const { return wrapper().rootDirectory() / std::to_string(id); }
    fs::path marker(std::uint64_t id) const { return zepRoot_ / "service_transactions" / std::to_string(id); }
    fs::path list() const { return sandbox_ / "deployment" / "service_rolled_back" / std::to_string(::geteuid()); }
    // A journal that cannot be read: set aside when opened.
    void damage(std::uint64_t id) const { bw::test::writeFile(journal(id), ""); }

    fs::path sandbox_ = bw::test::sandbox();
    fs::path zepRoot_ = sandbox_ / "zep";
    boost::property_tree::ptree configuration_;
};

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The journal of a transaction the service set out to roll back on its own is damaged: found so
// by that rollback, or by the client's rollback after the service died in the middle of its own.
// It is set aside and nothing was undone, so a later rollback (or commit) is told that error, not
// that it was rolled back already.
TEST_F(ZEPWrapperRecord, ARollbackOfItsOwnThatFailedIsNeverAnsweredAsDone) {
    const struct {
        std::uint64_t id;
        bool byTheService;
    } cases[] = {{7, true}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        open(c.id);
        damage(c.id);
        std::string failed;
        if (c.byTheService) {
            failed = errorOf([&] { wrapper().rollBackOnItsOwn(c.id, "its client had gone"); });
        } else {
            // Recorded before the service's rollback began, which never ended.
            RolledBackTransactions(list()).add(c.id, "its client had gone");
            failed = errorOf([&] { wrapper().rollback(c.id); });
        }
        ASSERT_NE(failed.find("cannot be read"), std::string::npos) << failed;
        EXPECT_FALSE(fs::exists(journal(c.id)));
        EXPECT_EQ(wrapper().rolledBackCause(c.id), std::nullopt);
        // The marker stays, so that the client's rollback asks rather than finding nothing to undo;
        // it is answered as done in part, and then nothing is left to ask.
        EXPECT_TRUE(fs::exists(marker(c.id)));
        EXPECT_THROW(wrapper().rollback(c.id), RolledBackInPart);
        EXPECT_FALSE(fs::exists(marker(c.id)));
        EXPECT_EQ(errorOf([&] { wrapper().rollback(c.id); }), failed);
        EXPECT_EQ(errorOf([&] { wrapper().commit(c.id); }), failed);
    }
}

// Numbers start again with each run of the client: a record a previous run's 7 left behind is
// cleared when a new 7 begins, so nothing of this 7 is ever answered by it.
TEST_F(ZEPWrapperRecord, ANumberUsedAgainIsNoLongerTheOneRolledBackBefore) {
    fs::create_directories(list().parent_path());
    RolledBackTransactions(list()).add(7, "its client had gone");
    RolledBackTransactions(list()).add(8, "it was stopping");
    open(7);
    EXPECT_EQ(wrapper().rolledBackCause(7), std::nullopt);
    EXPECT_EQ(wrapper().rolledBackCause(8), "it was stopping");
    // This 7's journal is damaged and set aside by its rollback; asked again, nothing says it was done.
    damage(7);
    EXPECT_NE(errorOf([&] { wrapper().rollback(7); }).find("cannot be read"), std::string::npos);
    const std::string again = errorOf([&] { wrapper().rollback(7); });
    EXPECT_EQ(again, "The service has no transaction 7 of this user to roll back.");
}

// The record cannot be written (here: its new file's name is taken by a folder, as a full disk
// fails it) when the service rolls back on its own, when that rollback meets a damaged journal, or
// when the client's rollback meets one the service had set out to undo. The undo is still done where
// it can be, but nothing recorded says how it ended: the client's rollback is answered "not known"
// (its folders decide), never as undone exactly, and the user's marker goes only once that answer
// is recorded.
TEST_F(ZEPWrapperRecord, AnOwnRollbackWhoseEndCannotBeRecordedIsNeverAnsweredAsExact) {
    const struct {
        std::uint64_t id;
        bool damaged;
        bool byTheService;
    } cases[] = {{7, false, true}, {8, true, true}, {9, true, false}};
    fs::create_directories(list().parent_path());
    ASSERT_EQ(::chmod(list().parent_path().c_str(), 0700), 0);
    const fs::path blocked = list().string() + ".new";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        open(c.id);
        if (c.damaged) damage(c.id);
        // The service's own rollback began, was recorded, and the service died in it.
        if (!c.byTheService) RolledBackTransactions(list()).add(c.id, "its client had gone");
        fs::create_directories(blocked);
        const std::string error = errorOf([&] {
            if (c.byTheService)
                wrapper().rollBackOnItsOwn(c.id, "its client had gone");
            else
                wrapper().rollback(c.id);
        });
        EXPECT_EQ(error.find("cannot be read") != std::string::npos, c.damaged) << error;
        EXPECT_FALSE(fs::exists(journal(c.id)));
        EXPECT_TRUE(fs::exists(marker(c.id)));
        // Still nothing can be recorded: the answer is "not known" and the marker stays for it.
        EXPECT_THROW(wrapper().rollback(c.id), RolledBackInPart);
        EXPECT_TRUE(fs::exists(marker(c.id)));
        fs::remove(blocked);
        std::string notKnown;
        try {
            wrapper().rollback(c.id);
        } catch (const RolledBackInPart& e) {
            notKnown = e.what();
        }
        ASSERT_NE(notKnown, "");
        EXPECT_FALSE(fs::exists(marker(c.id)));
        EXPECT_EQ(wrapper().rolledBackCause(c.id), std::nullopt);
        EXPECT_EQ(errorOf([&] { wrapper().rollback(c.id); }), notKnown);
        EXPECT_EQ(errorOf([&] { wrapper().commit(c.id); }), notKnown);
    }
}

// The service ended after its commit disposed of the journal and before the user's marker went:
// asked again, the commit is answered as finished and the marker goes; without a marker it is
// still refused.
TEST_F(ZEPWrapperRecord, ACommitWhoseMarkerOutlivedItsJournalIsAnsweredAsFinished) {
    open(7);
    fs::remove(journal(7));
    ASSERT_TRUE(fs::exists(marker(7)));
    EXPECT_EQ(errorOf([&] { wrapper().commit(7); }), "");
    EXPECT_FALSE(fs::exists(marker(7)));
    EXPECT_EQ(errorOf([&] { wrapper().commit(7); }), "The service has no transaction 7 of this user to commit.");
}

}  // namespace
}  // namespace bw::bm::install
