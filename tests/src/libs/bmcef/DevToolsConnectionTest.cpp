/*
 * Exercises the DevTools message pump and the socket ends beneath it. Bytes go in through feed or
 * readPaced, are cut into messages at NUL bytes, and wait until dispatchOne hands each to the
 * reply handler of its command or to the event callback. Most tests run this in memory through a
 * Recorder, which stands in for the browser's side. The pipe tests use a real socket pair and a
 * second thread to check that neither reading nor writing runs away or blocks when the two sides
 * differ in speed.
 */
#include "bmcef/DevToolsConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bmcef/FdReadiness.h"
#include "common/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bmcef::detail {
namespace {

using json = nlohmann::json;

// Holds a connection together with everything it writes and reports. The callbacks capture `this`,
// so a Recorder must stay where it was built and must not be copied or moved. The connection is
// declared last so that the members its callbacks use are built before it and destroyed after it.
struct Recorder {
    std::vector<std::string> written;
    std::vector<std::string> events;  // "method|session|params"
    // Becomes the result of the write callback; false plays a pipe that can no longer be written.
    bool writable = true;
    DevToolsConnection conn{[this](std::string_view d) {
                                written.emplace_back(d);
                                return writable;
                            },
                            [this](const std::string& m, const json& p, const std::string& s) {
                                events.push_back(m + "|" + s + "|" + p.dump());
                            }};
    // Feeding bytes alone delivers nothing; events and replies come out here, until dispatchOne
    // reports that no message is left.
    void drain() {
        while (conn.dispatchOne()) {}
    }
};

// The terminator is built with an explicit length, since appending the literal "\0" would add
// nothing. A NUL inside a JSON text is escaped by dump, so the byte can only mark the end.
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
        // The first NUL found must be the last byte, which rules out a second message or a stray
        // terminator in one write.
        EXPECT_EQ(w.find('\0'), w.size() - 1);
    }
    const json first = json::parse(r.written[0].substr(0, r.written[0].size() - 1));
    const json second = json::parse(r.written[1].substr(0, r.written[1].size() - 1));
    EXPECT_EQ(first["method"], "Browser.getVersion");
    // Without a session the key is left out altogether, not sent as an empty text.
    EXPECT_FALSE(first.contains("sessionId"));
    EXPECT_EQ(second["sessionId"], "S1");
    EXPECT_EQ(second["params"]["url"], "https://local/x");
}

// The same three messages arrive cut at every possible place, and all joined in one read.
TEST(DevToolsConnection, MessagesSplitAnywhereOrJoinedComeOutWhole) {
    // The multi-byte letters let some cuts fall inside a UTF-8 sequence. The text also holds a
    // backslash followed by "u0000" as plain characters, which must not be taken for a terminator.
    const std::string stream =
        frame({{"method", "A.one"}, {"params", {{"n", 1}}}}) +
        frame({{"method", "B.two"}, {"params", {{"text", "ünïcode \\u0000"}}}, {"sessionId", "S"}}) +
        frame({{"method", "C.three"}, {"params", json::object()}});
    const std::vector<std::string> expected = {R"(A.one||{"n":1})", R"(B.two|S|{"text":"ünïcode \\u0000"})",
                                               R"(C.three||{})"};
    // The first cut runs through every position, both ends included. The second falls at the same
    // place, halfway to the end, or at the end, so empty middle and last pieces are covered as
    // well.
    for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (std::size_t cut2 : {cut1, (cut1 + stream.size()) / 2, stream.size()}) {
            Recorder r;
            r.conn.feed(std::string_view(stream).substr(0, cut1));
            // Draining between the pieces shows that an unfinished message is held back and
            // completed by later bytes.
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
    // The returned lambda copies the name, because the parameter is gone by the time a reply
    // arrives; `seen` outlives the calls and is taken by reference.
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
    // The replies come as c, a, b with an event in between, unlike the sending order a, b, c, so
    // matching by position would fail.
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
    // Set up before the feeding starts, so that the warning about the skipped message is captured.
    bw::test::LogCapture log;
    Recorder r;
    bool replied = false;
    const auto id = r.conn.send("X.small", {}, {}, [&](const DevToolsReply& rep) { replied = rep.ok; });
    std::string huge = R"({"method":"Huge.event","params":{"blob":")";
    // The filler alone is as long as the limit, so the message exceeds it whatever the length of
    // the JSON around it.
    huge.append(MessageSplitter::kMaxMessage, 'x');
    huge += "\"}}";
    huge.push_back('\0');
    // In slices, as a pipe delivers it.
    for (std::size_t at = 0; at < huge.size(); at += 1 << 20) r.conn.feed(std::string_view(huge).substr(at, 1 << 20));
    // Follows directly on the oversized message's NUL: skipping must stop exactly there, or this
    // reply would be lost with it.
    r.conn.feed(frame({{"id", id}, {"result", json::object()}}));
    r.drain();
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(replied);
    EXPECT_TRUE(log.contains("Skipped a browser message"));

    // Exactly at the limit is still read.
    Recorder r2;
    std::string atLimit = R"({"method":"Big.event","params":{"b":")";
    // The 3 leaves room for the closing quote and two braces, which brings the message to exactly
    // the limit. The NUL added afterwards does not count towards it.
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
    // The handlers have run by the time close returns, with no dispatch needed, and each gets the
    // reason passed to close.
    EXPECT_EQ(failures, (std::vector<std::string>{"The browser process ended", "The browser process ended"}));
    // After the end a command fails within send itself, so its caller still gets an answer instead
    // of waiting forever.
    r.conn.send("X.c", {}, {}, onReply);
    EXPECT_EQ(failures.size(), 3u);
    EXPECT_EQ(r.written.size(), 2u);  // nothing is written after the end

    Recorder broken;
    broken.writable = false;
    bool failed = false;
    // A refused write fails the command at once and also drops it from the waiting ones.
    broken.conn.send("X.d", {}, {}, [&](const DevToolsReply& rep) { failed = !rep.ok; });
    EXPECT_TRUE(failed);
    EXPECT_EQ(broken.conn.waiting(), 0u);
}

TEST(DevToolsConnection, GarbageBetweenMessagesIsIgnored) {
    Recorder r;
    // Text that is not JSON, an array instead of an object, and an empty message between two NULs
    // are passed over. The valid event has no params and is reported with an empty object.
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
    // Each reply carries a valid id, so the command can be found and must be failed even though
    // the rest of the message is malformed.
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
        // A session of the wrong type drops the event, while params of the wrong type are replaced
        // by an empty object. The last event shows that the pump goes on after both.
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

// Two connected stream sockets in place of the browser's pipe. A stream keeps no message
// boundaries, so the receiver depends on the NUL bytes. Each end closes with its owner, or earlier
// by reset.
struct DevToolsSocketPair {
    DevToolsSocketPair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours.reset(sv[0]);
        theirs.reset(sv[1]);
    }
    bm::utils::UniqueFd ours, theirs;
};

// Reads `count` bytes from `fd`, waiting for them.
std::string devToolsReadExactly(int fd, std::size_t count) {
    std::string bytes;
    char buf[65536];
    while (bytes.size() < count) {
        // Never asks for more than is still missing, so bytes of a following message stay in the
        // socket for the next call.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - bytes.size()));
        // End of stream or an error gives a short result, which the caller's comparison then
        // reports.
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The browser sends far more than one read takes: what it sends beyond what waits for dispatch
// stays in the pipe, however often the pipe is read meanwhile; nothing is lost or reordered.
TEST(DevToolsPipe, ReadingKeepsPaceWithDispatch) {
    DevToolsSocketPair pipe;
    constexpr int kEvents = 20000;
    // The sending blocks whenever the socket is full, which is why it needs its own thread.
    // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the test
    // program.
    std::thread browser([fd = pipe.theirs.get()] {
        for (int i = 0; i < kEvents; ++i) {
            const std::string m =
                frame({{"method", "Log.entry"}, {"params", {{"n", i}, {"pad", std::string(60, 'p')}}}});
            if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return;
        }
    });
    // Also when an assertion leaves early: the browser's writes fail once our end is closed.
    struct Joiner {
        DevToolsSocketPair& pipe;
        std::thread& thread;
        ~Joiner() {
            pipe.ours.reset();
            thread.join();
        }
    } joiner{pipe, browser};
    std::vector<int> seen;
    DevToolsConnection conn([](std::string_view) { return true; },
                            [&](const std::string&, const json& p, const std::string&) { seen.push_back(p["n"]); });
    std::size_t mostWaiting = 0;
    while (static_cast<int>(seen.size()) < kEvents) {
        // Polls only when no whole message is at hand; with some waiting, the round goes on to
        // dispatch them even if the pipe is silent.
        if (!conn.hasMessage()) {
            pollfd readable{pipe.ours.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "after " << seen.size() << " events";
        }
        ASSERT_TRUE(conn.readPaced(pipe.ours.get(), 1u << 20));
        const std::size_t waiting = conn.messagesWaiting();
        mostWaiting = std::max(mostWaiting, waiting);
        // While messages wait, reading again takes nothing more from the pipe.
        for (int again = 0; again < 3 && waiting > 0; ++again) {
            ASSERT_TRUE(conn.readPaced(pipe.ours.get(), 1u << 20));
            ASSERT_EQ(conn.messagesWaiting(), waiting);
        }
        // At most 64 messages go out per round, so a larger batch leaves some waiting and the next
        // readPaced meets them.
        for (int i = 0; i < 64 && conn.dispatchOne(); ++i) {}
    }
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    // What one read of the pipe brings, never the flood.
    EXPECT_LT(mostWaiting, 1000u);
}

// A peer that stops reading holds no writer: each write returns at once, and once the peer reads
// again everything arrives whole and in order. A peer that never catches up is refused beyond the
// limit, and a peer that is gone makes writes fail.
TEST(DevToolsPipe, WritesNeverWaitForAPeerThatStopsReading) {
    DevToolsSocketPair pipe;
    SocketWriter writer(pipe.ours.get(), 32u << 20);
    std::vector<std::string> messages;
    // The changing letter makes messages that are swapped or mixed show up in the comparison.
    for (int i = 0; i < 64; ++i) messages.push_back(std::string(256u << 10, static_cast<char>('a' + i % 26)) + '\0');
    // Sixteen MiB, far more than the pipe holds; a writer that waited would never return.
    auto writing = std::async(std::launch::async, [&] {
        bool all = true;
        // The write stands before `&&`, so that every message is still offered after one has been
        // refused.
        for (const auto& m : messages) all = writer.write(m) && all;
        return all;
    });
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(writing.get());
    // The peer has read nothing yet, so what the socket could not hold must be in the writer's
    // queue.
    EXPECT_GT(writer.queued(), 0u);
    // Beyond the limit nothing more is taken.
    EXPECT_FALSE(writer.write(std::string(32u << 20, 'x')));

    std::string expected;
    for (const auto& m : messages) expected += m;
    EXPECT_EQ(devToolsReadExactly(pipe.theirs.get(), expected.size()), expected);
    // No further write is made here, so the queue has to empty by itself once the peer reads.
    EXPECT_TRUE(bw::test::waitFor([&] { return writer.queued() == 0; }));
    // The explicit length keeps the closing NUL, which building from the literal alone would cut
    // off.
    const std::string after("after\0", 6);
    EXPECT_TRUE(writer.write(after));
    EXPECT_EQ(devToolsReadExactly(pipe.theirs.get(), after.size()), after);

    pipe.theirs.reset();
    // Repeated until a write is refused, because the loss of the peer need not show in the very
    // first one.
    EXPECT_TRUE(bw::test::waitFor([&] { return !writer.write(after); }));
}

}  // namespace
}  // namespace bw::bmcef::detail
