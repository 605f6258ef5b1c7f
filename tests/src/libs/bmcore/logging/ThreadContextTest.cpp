// The "Context" of a thread: it marks every record the thread writes while it lives, nests, gives
// way to a logger's own context, and goes on every exit.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bmcore/logging/Log.h"
#include "support/LogCapture.h"

namespace {

// The formatted line of the record whose message is `message`, or "(none)".
std::string lineOf(const bw::test::LogCapture& log, const std::string& message) {
    for (const auto& line : log.textLines())
        if (line.find(" " + message + " ") != std::string::npos) return line;
    return "(none)";
}

TEST(ThreadContext, MarksThisThreadsRecordsUntilItEnds) {
    bw::test::LogCapture log;
    {
        const bw::log::ThreadContext outer("Outer");
        LOG(info) << "first";
        std::thread([] { LOG(info) << "elsewhere"; }).join();
        {
            const bw::log::ThreadContext inner("Inner");
            LOG(info) << "nested";
            LOG_TO(bw::log::Logger().withContext("Own"), info) << "own";
        }
        LOG(info) << "restored";
        try {
            const bw::log::ThreadContext failing("Failing");
            throw std::runtime_error("step failed");
        } catch (const std::runtime_error&) {}
        LOG(info) << "after a failure";
    }
    LOG(info) << "outside";

    struct Case {
        const char* message;
        const char* context;  // nullptr: none
    } cases[] = {
        {"first", "Outer"},    {"elsewhere", nullptr},       {"nested", "Inner"},  {"own", "Own"},
        {"restored", "Outer"}, {"after a failure", "Outer"}, {"outside", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto line = lineOf(log, c.message);
        ASSERT_NE(line, "(none)");
        if (c.context)
            EXPECT_NE(line.find(std::string("||") + c.context + "|| "), std::string::npos) << line;
        else
            EXPECT_EQ(line.find("||"), std::string::npos) << line;
    }
}

}  // namespace
