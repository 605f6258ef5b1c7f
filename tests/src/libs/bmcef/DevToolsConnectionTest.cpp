#include "bmcef/DevToolsConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace bw::bmcef::detail {
namespace {

using json = nlohmann::json;

struct Recorder {
    std::vector<std::string> written;
    std::vector<std::string> events;  // "method|session|params"
    bool writable = true;
    DevToolsConnection conn{[this](std::string_view d) {
                                written.emplace_back(d);
                                return writable;
                            },
                            [this](const std::string& m, const json& p, const std::string& s) {
                                events.push_back(m + "|" + s + "|" + p.dump());
                            }};
    void drain() {
        while (conn.dispatchOne()) {}
    }
};

std::string frame(const json& j) { return j.dump() + std::string(1, '\0'); }

TEST(DevToolsConnection, CommandsAreOneNulEndedMessageEachWithRisingIdsAndTheirSession) {
    Recorder r;
    const auto a = r.conn.send("Browser.getVersion", json::object());
    const auto b = r.conn.send("Page.navigate", {{"url", "https://local/x"}}, "S1");
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_LT(a, b);
    for (const auto& w : r.written) {
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), '\0');
        EXPECT_EQ(w.find('\0'), w.size() - 1);
    }
    const json first = json::parse(r.written[0].substr(0, r.written[0].size() - 1));
    const json second = json::parse(r.written[1].substr(0, r.written[1].size() - 1));
    EXPECT_EQ(first["method"], "Browser.getVersion");
    EXPECT_FALSE(first.contains("sessionId"));
    EXPECT_EQ(second["sessionId"], "S1");
    EXPECT_EQ(second["params"]["url"], "https://local/x");
}

// The same three messages arrive cut at every possible place, and all joined in one read.
TEST(DevToolsConnection, MessagesSplitAnywhereOrJoinedComeOutWhole) {
    const std::string stream =
        frame({{"method", "A.one"}, {"params", {{"n", 1}}}}) +
        frame({{"method", "B.two"}, {"params", {{"text", "ünïcode \\u0000"}}}, {"sessionId", "S"}}) +
        frame({{"method", "C.three"}, {"params", json::object()}});
    const std::vector<std::string> expected = {R"(A.one||{"n":1})", R"(B.two|S|{"text":"ünïcode \\u0000"})",
                                               R"(C.three||{})"};
    for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (std::size_t cut2 : {cut1, (cut1 + stream.size()) / 2, stream.size()}) {
            Recorder r;
            r.conn.feed(std::string_view(stream).substr(0, cut1));
            r.drain();
            r.conn.feed(std::string_view(stream).substr(cut1, cut2 - cut1));
            r.drain();
            r.conn.feed(std::string_view(stream).substr(cut2));
            r.drain();
            ASSERT_EQ(r.events, expected) << "cuts at " << cut1 << " and " << cut2;
        }
    }
}

TEST(DevToolsConnection, RepliesFindTheirCommandByIdWhateverTheOrderAndSession) {
    Recorder r;
    std::vector<std::string> seen;
    auto handler = [&](const std::string& name) {
        return [&seen, name](const DevToolsReply& rep) {
            seen.push_back(
                name + ":" +
                (rep.ok ? rep.result.dump() : "error " + std::to_string(rep.errorCode) + " " + rep.errorText));
        };
    };
    const auto a = r.conn.send("X.a", {}, "S1", handler("a"));
    const auto b = r.conn.send("X.b", {}, "S2", handler("b"));
    const auto c = r.conn.send("X.c", {}, {}, handler("c"));
    r.conn.feed(frame({{"id", c}, {"result", {{"v", 3}}}}) +
                frame({{"id", a}, {"sessionId", "S1"}, {"error", {{"code", -32000}, {"message", "No target"}}}}) +
                frame({{"method", "E.between"}, {"params", json::object()}}) +
                frame({{"id", b}, {"sessionId", "S2"}, {"result", {{"v", 2}}}}) +
                frame({{"id", b}, {"result", {{"v", 99}}}}));  // a second reply for b: ignored
    r.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{R"(c:{"v":3})", "a:error -32000 No target", R"(b:{"v":2})"}));
    EXPECT_EQ(r.events, std::vector<std::string>{"E.between||{}"});
    EXPECT_EQ(r.conn.waiting(), 0u);
}

TEST(DevToolsConnection, AMessageOverTheLimitIsSkippedWithAWarningAndTheNextOneIsRead) {
    bw::test::LogCapture log;
    Recorder r;
    bool replied = false;
    const auto id = r.conn.send("X.small", {}, {}, [&](const DevToolsReply& rep) { replied = rep.ok; });
    std::string huge = R"({"method":"Huge.event","params":{"blob":")";
    huge.append(MessageSplitter::kMaxMessage, 'x');
    huge += "\"}}";
    huge.push_back('\0');
    // In slices, as a pipe delivers it.
    for (std::size_t at = 0; at < huge.size(); at += 1 << 20) r.conn.feed(std::string_view(huge).substr(at, 1 << 20));
    r.conn.feed(frame({{"id", id}, {"result", json::object()}}));
    r.drain();
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(replied);
    EXPECT_TRUE(log.contains("Skipped a browser message"));

    // Exactly at the limit is still read.
    Recorder r2;
    std::string atLimit = R"({"method":"Big.event","params":{"b":")";
    atLimit.append(MessageSplitter::kMaxMessage - atLimit.size() - 3, 'y');
    atLimit += "\"}}";
    ASSERT_EQ(atLimit.size(), MessageSplitter::kMaxMessage);
    atLimit.push_back('\0');
    r2.conn.feed(atLimit);
    r2.drain();
    ASSERT_EQ(r2.events.size(), 1u);
}

TEST(DevToolsConnection, TheBrowsersEndFailsEveryWaitingCommandAndLaterOnes) {
    Recorder r;
    std::vector<std::string> failures;
    auto onReply = [&](const DevToolsReply& rep) {
        EXPECT_FALSE(rep.ok);
        failures.push_back(rep.errorText);
    };
    r.conn.send("X.a", {}, {}, onReply);
    r.conn.send("X.b", {}, "S", onReply);
    r.conn.close("The browser process ended");
    EXPECT_EQ(failures, (std::vector<std::string>{"The browser process ended", "The browser process ended"}));
    r.conn.send("X.c", {}, {}, onReply);
    EXPECT_EQ(failures.size(), 3u);
    EXPECT_EQ(r.written.size(), 2u);  // nothing is written after the end

    Recorder broken;
    broken.writable = false;
    bool failed = false;
    broken.conn.send("X.d", {}, {}, [&](const DevToolsReply& rep) { failed = !rep.ok; });
    EXPECT_TRUE(failed);
    EXPECT_EQ(broken.conn.waiting(), 0u);
}

TEST(DevToolsConnection, GarbageBetweenMessagesIsIgnored) {
    Recorder r;
    r.conn.feed(std::string("not json") + '\0' + "[1,2]" + '\0' + '\0' + frame({{"method", "Ok.event"}}));
    r.drain();
    EXPECT_EQ(r.events, std::vector<std::string>{"Ok.event||{}"});
}

// Fields of an unexpected type neither throw out of the pump nor leave a command waiting.
TEST(DevToolsConnection, MessagesWithFieldsOfTheWrongTypeAreIgnoredAndTheirCommandsFail) {
    struct Case {
        const char* name;
        json reply;  // "id" is filled in with a waiting command's id
    };
    const std::vector<Case> cases = {
        {"error code and message not numbers/text", {{"error", {{"code", "x"}, {"message", 1}}}}},
        {"error not an object", {{"error", "boom"}}},
        {"result not an object", {{"result", json::array({1})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        std::vector<DevToolsReply> replies;
        const auto id = r.conn.send("X.a", {}, {}, [&](const DevToolsReply& rep) { replies.push_back(rep); });
        json reply = c.reply;
        reply["id"] = id;
        r.conn.feed(frame(reply) + frame({{"sessionId", 7}, {"method", "Bad.session"}}) +
                    frame({{"method", "Bad.params"}, {"params", json::array({1})}}) + frame({{"method", "Ok.event"}}));
        EXPECT_NO_THROW(r.drain());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_FALSE(replies[0].ok);
        EXPECT_EQ(r.conn.waiting(), 0u);
        EXPECT_EQ(r.events, (std::vector<std::string>{"Bad.params||{}", "Ok.event||{}"}));
    }
}

// A handler that trips over a field of an unexpected type costs that message only.
TEST(DevToolsConnection, AnEventHandlerThatMeetsAnUnexpectedTypeDoesNotStopThePump) {
    std::vector<int> seen;
    DevToolsConnection conn(
        [](std::string_view) { return true; },
        [&](const std::string&, const json& p, const std::string&) { seen.push_back(p.value("n", 0)); });
    conn.feed(frame({{"method", "E.a"}, {"params", {{"n", "text"}}}}) +
              frame({{"method", "E.b"}, {"params", {{"n", 2}}}}));
    EXPECT_NO_THROW({
        while (conn.dispatchOne()) {}
    });
    EXPECT_EQ(seen, std::vector<int>{2});
}

}  // namespace
}  // namespace bw::bmcef::detail
