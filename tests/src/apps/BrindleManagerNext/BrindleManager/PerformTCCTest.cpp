// The folder access test: what it emits and logs for a set of folders, and that nothing escapes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManager/PerformTCC.h"
#include "bmcore/zep/store/Operation.h"
#include "support/LogCapture.h"

namespace bw::bm::tray_agent {
namespace {

namespace fs = std::filesystem;

// One progress event flattened to plain values, so a whole sequence compares with a single
// EXPECT_EQ.
struct TccEmission {
    std::string step;
    std::int64_t current;
    std::int64_t total;
    bool operator==(const TccEmission&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a mismatch in the form the rows
// are written in.
void PrintTo(const TccEmission& e, std::ostream* os) {
    *os << "{\"" << e.step << "\", " << e.current << ", " << e.total << "}";
}

// Each row runs performTCCTest once and compares the emissions exactly, in order and number. The
// folders are a std::set, so they are visited sorted: the first row lists b, a, c and expects a,
// b, c. The closing event has an empty step and current equal to total, even after an early stop:
// two folders with a throw on call 1 still end in {"", 2, 2}.
TEST(PerformTCC, EmitsPerFolderAndAlwaysCloses) {
    struct Row {
        const char* name;
        std::set<fs::path> folders;
        // Called with the number of the call (from 1); may throw.
        std::function<void(int)> listener;
        std::vector<TccEmission> emissions;  // every call, thrown ones included
        // Texts that must occur somewhere in the log; order and further lines are not checked, so
        // a row may list only a sample.
        std::vector<std::string> logged;
    };
    const std::vector<Row> rows = {
        {"three folders",
         {"/srv/b", "/srv/a", "/srv/c"},
         {},
         {{"Testing file system access permissions...", 0, 3},
          {"TCC access test for: /srv/a", 1, 3},
          {"TCC access test for: /srv/b", 2, 3},
          {"TCC access test for: /srv/c", 3, 3},
          {"", 3, 3}},
         {"debug [TRAY] Performing TCC test before deployment", "info [TRAY] TCC Test: path=/srv/a",
          "info [TRAY] TCC access test succeeded for path: /srv/c",
          "info [TRAY] TCC test completed for all directories: 3"}},
        {"no folder",
         {},
         {},
         {{"", 0, 0}, {"", 0, 0}},
         {"warning [TRAY] TCC Test: No directories provided for access test"}},
        {"a listener that throws",
         {"/srv/a", "/srv/b"},
         [](int) { throw std::runtime_error("page gone"); },
         {{"Testing file system access permissions...", 0, 2}, {"", 2, 2}},
         {"error [TRAY] Exception during TCC test: page gone",
          "error [TRAY] Exception during TCC test's closing report: page gone"}},
        {"a listener that throws on the second folder only",
         {"/srv/a", "/srv/b", "/srv/c"},
         [](int call) {
             // Call 1 is the opening report, so call 3 is the second folder. /srv/c is then never
             // reported, and the closing call 4 returns normally, which is why this row expects no
             // closing report error.
             if (call == 3) throw std::logic_error("second folder");
         },
         {{"Testing file system access permissions...", 0, 3},
          {"TCC access test for: /srv/a", 1, 3},
          {"TCC access test for: /srv/b", 2, 3},
          {"", 3, 3}},
         {"error [TRAY] Exception during TCC test: second folder"}},
        {"a listener that throws something else",
         {"/srv/a"},
         [](int) { throw 42; },
         {{"Testing file system access permissions...", 0, 1}, {"", 1, 1}},
         {"error [TRAY] Exception during TCC test: unknown exception",
          "error [TRAY] Exception during TCC test's closing report: unknown exception"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created per row, because the first row logs the completion line that the throwing rows
        // must not contain.
        test::LogCapture log;
        auto source = std::make_shared<zep::EventSource>("A:1", "Install");
        std::vector<TccEmission> seen;
        const zep::Emitter emitter(source, [&](const zep::Event<zep::Progress>& event) {
            EXPECT_EQ(event.source, source);
            // Recorded before the listener runs, so a call that throws still counts and the size
            // is the call's number from 1.
            seen.push_back({event.value.step, event.value.current, event.value.total});
            // An empty std::function would itself throw when called, so rows without a listener
            // skip it.
            if (row.listener) row.listener(static_cast<int>(seen.size()));
            return true;
        });
        // Covers the thrown int as well, which a handler for std::exception alone would let
        // through.
        EXPECT_NO_THROW(performTCCTest(row.folders, emitter));
        EXPECT_EQ(seen, row.emissions);
        for (const auto& line : row.logged) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        // A test that stopped early says so once and does not claim completion.
        if (row.listener) EXPECT_FALSE(log.contains("TCC test completed for all directories"));
    }
}

}  // namespace
}  // namespace bw::bm::tray_agent
