/*
 * Runs a bridge server on a main loop thread and talks to it as pages would, sending JSON text
 * over its socket and comparing the exact text that comes back. Test bodies act from their own
 * thread and reach the loop through main.call or main.pumpUntil, while extra threads complete
 * pending futures. Many exchanges end with a fence call, whose reply arriving next shows that
 * nothing unexpected was sent before it. The tests cover replies, failures, settlements of
 * promises, notifications to the exporting page, closing in mid-work and the conversion of
 * arguments.
 */
#include "jcpp/JCppServer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "TestInterface.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "ipc/PipePath.h"
#include "support/ForeignUser.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace bw::test {
namespace {

using Server = bw::bm::jcpp::JCppServer<TestInterface>;
using nlohmann::json;
// The server is constructed without being given a name, so this has to be the one it listens on.
constexpr const char* kEndpoint = "BridgeTest.Main";

// The uid is JSON rather than a number so that tests can send fractions, booleans and strings.
// Mind the braces: {30, 7} makes an array, but a list made up of pairs that begin with a string,
// such as {{"a", 1}}, makes an object. Use json::array where such a list must stay an array.
std::string methodText(const std::string& name, const json& uid, const json& args) {
    return json{{"type", "method"}, {"name", name}, {"uid", uid}, {"args", args}}.dump();
}

// The dump sorts keys, giving result, type, uid, which is the order the server's texts have and
// lets them be compared as strings.
std::string failureText(std::uint64_t uid, const std::string& message, const char* type = "failure") {
    return json{{"result", {{"message", message}}}, {"type", type}, {"uid", uid}}.dump();
}

// A reply made from a text of 17 MiB: its writing alone costs about 1.5 CPU seconds in this build (the
// test program's unoptimised JSON writer under the sanitizers), which a loaded machine stretches well
// beyond BridgeTestClient::kTimeout.
constexpr std::chrono::minutes kHugeTextWait{3};

// A call nothing else is waiting for: when its reply is the next message, nothing came before.
constexpr const char* kFence = R"({"type":"method","name":"add","uid":999,"args":[900,99]})";
constexpr const char* kFenceReply = R"({"result":999,"type":"success","uid":999})";

// The server is made and destroyed on the loop's thread, through main.call. Members go in reverse
// order of declaration, so the loop, declared first, outlives the server and the implementation.
class BridgeServer : public testing::Test {
protected:
    void SetUp() override {
        server = main.call([this] { return std::make_unique<Server>(impl); });
    }
    void TearDown() override {
        // Does nothing further when a test has already reset the server itself.
        main.call([this] { server.reset(); });
    }

    // The connection id the server gave `page` (it exports a name to be found).
    std::uint64_t idOf(BridgeTestClient& page, const std::string& name = "probe") {
        // Has side effects: the page becomes the exporter and so the receiver of notifications.
        // The wait ends at the first sight of the name, so no earlier page may still export the
        // same one, or that page's id would be returned. The result stays 0 if the wait gives up.
        page.send(json{{"type", "export"}, {"names", {name}}}.dump());
        std::uint64_t id = 0;
        main.pumpUntil([&] {
            auto names = server->exportedNames();
            if (names.count(name) == 0) return false;
            id = server->exporterConnectionId();
            return true;
        });
        return id;
    }

    MainLoopThread main;
    std::shared_ptr<TestImpl> impl = std::make_shared<TestImpl>();
    std::unique_ptr<Server> server;
};

TEST_F(BridgeServer, RepliesToPlainCallsFuturesAndHandlesWithTheirExactTexts) {
    BridgeTestClient page(kEndpoint);
    EXPECT_EQ(page.call(methodText("add", 4, {30, 7})), R"({"result":37,"type":"success","uid":4})");

    // A future completed on another thread, and one complete at once.
    page.send(methodText("later", 5, {0}));
    // Completing the future from another thread makes the reply cross back to the connection; the
    // join ensures that it has been completed before the page reads.
    std::thread([this] { impl->pending(0).set_value(11); }).join();
    EXPECT_EQ(page.receive(), R"({"result":11,"type":"success","uid":5})");
    EXPECT_EQ(page.call(methodText("ready", 6, {12})), R"({"result":12,"type":"success","uid":6})");
    page.send(methodText("failLater", 7, {1}));
    EXPECT_EQ(page.receive(),
              R"({"result":{"inner":{"inner":{"message":"root"},"message":"middle"},"message":"outer"},)"
              R"("type":"failure","uid":7})");

    // Handles: the reply first, with the promise field; then the settlement, also when the
    // operation was complete before the reply was made.
    BridgeTestClient other(kEndpoint);
    // Promise ids are counted over all connections: op-a gets 1, op-b on the other page gets 2 and
    // op-c gets 3. A settlement carries that id as its uid and not the uid of the call, so call 1
    // on the other page is settled with uid 2.
    page.send(methodText("operation", 8, {"op-a"}));
    EXPECT_EQ(page.receive(), R"({"result":{"__p_result":1,"async_id":"op-a"},"type":"success","uid":8})");
    EXPECT_EQ(other.call(methodText("finished", 1, {"op-b", 22})),
              R"({"result":{"__p_result":2,"async_id":"op-b"},"type":"success","uid":1})");
    EXPECT_EQ(other.receive(), R"({"result":22,"type":"promise_success","uid":2})");
    page.send(methodText("operation", 9, {"op-c"}));
    EXPECT_EQ(page.receive(), R"({"result":{"__p_result":3,"async_id":"op-c"},"type":"success","uid":9})");
    std::thread([this] {
        // Index 0 was the "later" call, and op-b was complete from the start, so op-a is pending 1
        // and op-c is pending 2. Their settlements are expected in the order of completion.
        impl->pending(1).set_value(21);
        try {
            throw DetailedFailure("install failed", {{"manifest_format", "bad"}});
        } catch (...) {
            impl->pending(2).set_exception(boost::exception_ptr(std::current_exception()));
        }
    }).join();
    EXPECT_EQ(page.receive(), R"({"result":21,"type":"promise_success","uid":1})");
    EXPECT_EQ(
        page.receive(),
        R"({"result":{"message":"install failed","zep":{"manifest_format":"bad"}},"type":"promise_failure","uid":3})");
    EXPECT_EQ(page.call(kFence), kFenceReply);
}

TEST_F(BridgeServer, AReplyThatFailedAfterMakingItsPromiseFieldIsFollowedByNoSettlement) {
    BridgeTestClient page(kEndpoint);
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete at once" : "completed after the reply");
        const std::uint64_t uid = complete ? 1 : 2;
        // The promise field is made first, and then the text around it cannot be written because
        // of the byte 0xFF. The page gets a failure for its call and never learns the promise's
        // id.
        EXPECT_EQ(page.call(methodText("unwritable", uid, {complete})),
                  failureText(uid, "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF"));
        // The round that was complete at once left nothing pending, so this round's operation is
        // number 0.
        if (!complete) std::thread([this] { impl->pending(0).set_value(6); }).join();
        // The page never saw the field's id: nothing may settle it.
        EXPECT_EQ(page.call(kFence), kFenceReply);
    }
    // A later handle's field and settlement are as ever.
    page.send(methodText("finished", 3, {"op-b", 8}));
    // The id itself is left open, and the test only asks that field and settlement agree. A
    // missing message becomes JSON null, on which at() throws, so the test fails instead of
    // reading an empty optional.
    const json reply = json::parse(page.receive().value_or("null"));
    const json settlement = json::parse(page.receive().value_or("null"));
    EXPECT_EQ(settlement.at("type"), "promise_success");
    EXPECT_EQ(settlement.at("uid"), reply.at("result").at("__p_result"));
    EXPECT_EQ(settlement.at("result"), 8);
}

// Builds the nested object from the given level down to level 5. chainObject(4) is
// {"inner":{"message":"level 5"},"message":"level 4"}, and chainObject(0) holds six messages.
// Going through text at each level yields the compact, sorted form in which replies are written.
std::string chainObject(int level) {
    json object = {{"message", "level " + std::to_string(level)}};
    if (level < 5) object["inner"] = json::parse(chainObject(level + 1));
    return object.dump();
}

TEST_F(BridgeServer, FailuresCarryTheirExceptionObjects) {
    struct Case {
        int kind;
        std::string result;  // the exact "result"; empty when `contains` is checked instead
        std::string contains;
        std::chrono::milliseconds wait = BridgeTestClient::kTimeout;
    };
    // Kind 6 expects EF BF BD, the replacement character U+FFFD, so the failure remains valid
    // UTF-8 and can be sent. For kinds 7 and 8 building the failure fails in turn, and the page
    // gets a failure describing that, still under its own uid.
    const std::vector<Case> cases = {
        {0, R"({"message":"plain failure"})", ""},
        {1, R"({"inner":{"inner":{"message":"root"},"message":"middle"},"message":"outer"})", ""},
        {2, chainObject(0), ""},
        {3, R"({"inner":{"message":"cause"},"message":"manifest broken","zep":{"manifest_format":"bad"}})", ""},
        {4, R"({"message":"no details"})", ""},
        {5, R"({"message":"Unknown exception"})", ""},
        {6,
         R"({"message":"bad )"
         "\xEF\xBF\xBD"
         R"(( text"})",
         ""},
        {7, "", "[json.exception.type_error.302] type must be object, but is array"},
        {8, "", "The failure text of 17825844 bytes exceeds the message limit of 16777216 bytes", kHugeTextWait},
    };
    BridgeTestClient page(kEndpoint);
    // The uids must keep three digits, because kind 8 states the size of the whole message: 17 MiB
    // is 17825792 bytes, and the JSON around the text adds 52, three of them for the uid, giving
    // 17825844.
    std::uint64_t uid = 100;
    for (const auto& c : cases) {
        // Both members must give the same object for the same kind. Each call takes a fresh uid,
        // so a late reply to one cannot pass for the reply to the next.
        for (const char* member : {"fail", "failLater"}) {
            SCOPED_TRACE(std::string(member) + " " + std::to_string(c.kind));
            const auto reply = page.call(methodText(member, ++uid, {c.kind}), c.wait);
            if (!c.result.empty()) {
                // With its keys sorted the reply ends in the uid, so the expected text can be put
                // together around the result.
                EXPECT_EQ(reply,
                          R"({"result":)" + c.result + R"(,"type":"failure","uid":)" + std::to_string(uid) + "}");
            } else {
                EXPECT_THAT(reply, HasSubstr(c.contains));
                EXPECT_THAT(reply, HasSubstr(R"("type":"failure","uid":)" + std::to_string(uid) + "}"));
            }
        }
    }
    // A value that cannot be written: invalid UTF-8, and a text larger than a message may be.
    EXPECT_EQ(page.call(methodText("rawText", 1, {0})),
              failureText(1, "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"));
    // 17 << 20 is 17825792, above the limit of 16 << 20. The connection has to survive the
    // refusal, which the fence afterwards shows.
    EXPECT_THAT(page.call(methodText("rawText", 2, {17 << 20}), kHugeTextWait),
                HasSubstr("exceeds the message limit of 16777216 bytes\"},\"type\":\"failure\",\"uid\":2}"));
    EXPECT_EQ(page.call(kFence), kFenceReply);
}

TEST_F(BridgeServer, MessagesInGiveTextsOut) {
    struct Case {
        std::string in;
        std::string out;  // empty: no reply
    };
    // The library's prefix for type errors. The range errors of the argument conversion are
    // expected to carry it as well.
    const std::string t302 = "[json.exception.type_error.302] ";
    // A fractional uid is cut to 7, and -1 wraps to 2^64 - 1; a uid that is no number, is too
    // large or is -0.5 gets no reply. 18446744073709549568 is 2^64 - 2048, the largest double
    // below 2^64. Arguments are stricter: 4294968296 is 2^32 + 1000 and would wrap to 1000, so it
    // is refused. Booleans count as numbers and fractions are cut, so true and 2.9 add up to 3.
    // Surplus arguments are ignored, missing ones are an error.
    const std::vector<Case> cases = {
        // uids
        {methodText("add", 7.9, {1, 2}), R"({"result":3,"type":"success","uid":7})"},
        {methodText("add", 7, {1, 2}), R"({"result":3,"type":"success","uid":7})"},
        {methodText("add", -1, {1, 2}), R"({"result":3,"type":"success","uid":18446744073709551615})"},
        {methodText("add", true, {1, 2}), ""},
        {methodText("add", "7", {1, 2}), ""},
        {methodText("add", 1e300, {1, 2}), ""},
        {methodText("add", -0.5, {1, 2}), ""},
        {methodText("add", 18446744073709549568.0, {1, 2}),
         R"({"result":3,"type":"success","uid":18446744073709549568})"},
        // "args"
        {methodText("noArguments", 1, json::object()), R"({"result":"none","type":"success","uid":1})"},
        {methodText("noArguments", 2, nullptr), R"({"result":"none","type":"success","uid":2})"},
        {R"({"type":"method","name":"noArguments","uid":3})",
         failureText(3, "[json.exception.out_of_range.403] key 'args' not found")},
        {methodText("add", 4, {{"a", 1}}),
         failureText(4, "[json.exception.type_error.304] cannot use at() with object")},
        // conversions
        {methodText("negate", 5, {1}), failureText(5, t302 + "type must be boolean, but is number")},
        {methodText("negate", 6, {true, "extra"}), R"({"result":false,"type":"success","uid":6})"},
        {methodText("add", 7, {true, 2.9}), R"({"result":3,"type":"success","uid":7})"},
        {methodText("add", 8, {1}), failureText(8, "[json.exception.out_of_range.401] array index 1 is out of range")},
        {methodText("add", 9, {1, 2, 3}), R"({"result":3,"type":"success","uid":9})"},
        {methodText("add", 10, {1e10, 1}), failureText(10, t302 + "number out of range for a signed integer")},
        {methodText("twice", 11, {-1.0}), failureText(11, t302 + "number out of range for an unsigned integer")},
        {methodText("twice", 12, {21.7}), R"({"result":42,"type":"success","uid":12})"},
        // Integers outside the parameter's type are refused like floating-point ones, not wrapped.
        {methodText("add", 30, {4294968296LL, 0}), failureText(30, t302 + "number out of range for a signed integer")},
        {methodText("add", 31, {-2147483649LL, 0}), failureText(31, t302 + "number out of range for a signed integer")},
        {methodText("add", 32, {2147483648LL, -1}), failureText(32, t302 + "number out of range for a signed integer")},
        {methodText("add", 33, {2147483647, -2147483648LL}), R"({"result":-1,"type":"success","uid":33})"},
        {methodText("twice", 34, {-1}), failureText(34, t302 + "number out of range for an unsigned integer")},
        {methodText("twice", 35, {4294967296LL}),
         failureText(35, t302 + "number out of range for an unsigned integer")},
        {methodText("twice", 36, {18446744073709551615ULL}),
         failureText(36, t302 + "number out of range for an unsigned integer")},
        {methodText("twice", 37, {2147483647u}), R"({"result":4294967294,"type":"success","uid":37})"},
        {methodText("echo", 13, {"\xC3\xA9t\xC3\xA9"}),
         "{\"result\":\"\xC3\xA9t\xC3\xA9\",\"type\":\"success\",\"uid\":13}"},
        {methodText("echo", 14, {3}), failureText(14, t302 + "type must be string, but is number")},
        {methodText("echo", 38, {std::string("a\0b", 3)}), R"({"result":"a\u0000b","type":"success","uid":38})"},
        {methodText("maybe", 15, {nullptr}), R"({"result":null,"type":"success","uid":15})"},
        {methodText("maybe", 16, {"x"}), R"({"result":"x","type":"success","uid":16})"},
        {methodText("maybe", 17, {false}), failureText(17, t302 + "type must be string, but is boolean")},
        {methodText("reversed", 18, json::array({json::array({"a", "b"})})),
         R"({"result":["b","a"],"type":"success","uid":18})"},
        {methodText("reversed", 19, {"a"}), failureText(19, t302 + "type must be array, but is string")},
        {methodText("jsonEcho", 20, {{{"b", 1}, {"a", json::array()}}}),
         R"({"result":{"a":[],"b":1},"type":"success","uid":20})"},
        // names
        {methodText("ADD", 21, {1, 2}), failureText(21, "Exported method not found: ADD")},
        {methodText("both", 22, {5}), R"({"result":5,"type":"success","uid":22})"},
        {R"({"type":"method","uid":23,"args":[]})",
         failureText(23, "[json.exception.out_of_range.403] key 'name' not found")},
        {R"({"type":"method","name":7,"uid":24,"args":[]})",
         failureText(24, t302 + "type must be string, but is number")},
        // notifications are never answered
        {R"({"type":"notification","name":"note","args":[true]})", ""},
        {R"({"type":"notification","name":"both","args":[3]})", ""},
        {R"({"type":"notification","name":"add","args":[1,2]})", ""},
        {R"({"type":"notification","name":"note","args":[2000]})", ""},
        {R"({"type":"notification","name":"note","args":["x"]})", ""},
        {R"({"type":"notification","name":"note","args":[4294967296]})", ""},
    };
    BridgeTestClient page(kEndpoint);
    // Capturing starts before the first message, as the warnings are looked up only after the
    // loop.
    bw::test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        page.send(c.in);
        if (!c.out.empty()) EXPECT_EQ(page.receive(), c.out);
        // Where no reply is expected, this is what would reveal one. It also shows that the
        // message before it has been handled, so the notes and the log are complete once the loop
        // ends.
        EXPECT_EQ(page.call(kFence), kFenceReply);
    }
    // The notification note takes true as 1, and 2000 is noted before the call throws. The name
    // "both" has a method and a notification of its own: the method returned 5 for 5, the
    // notification notes 3 as -3. "x" and 4294967296 fail in conversion and leave no note.
    EXPECT_EQ(impl->notesSoFar(), (std::vector<int>{1, -3, 2000}));
    // A notification has no uid to answer to, so its failure shows in the log alone.
    const std::string prefix = "warning [bridge] An error occurred while processing a JS -> C++ notification: ";
    EXPECT_TRUE(log.contains(prefix + "Exported notification not found: add")) << log.text();
    EXPECT_TRUE(log.contains(prefix + "Input value exceeds 1000; throwing")) << log.text();
    EXPECT_TRUE(log.contains(prefix + "[json.exception.type_error.302] type must be number, but is string"))
        << log.text();
    EXPECT_TRUE(log.contains(prefix + "[json.exception.type_error.302] number out of range for a signed integer"))
        << log.text();
}

TEST_F(BridgeServer, BadMessagesAreAnsweredOrDroppedAndTheConnectionReadsOn) {
    struct Case {
        std::string in;
        std::string out;      // empty: no reply
        std::string warning;  // empty: nothing logged
    };
    // Positions count from 1: the first text is 43 bytes long, so its end is noticed at byte 44,
    // and that of the empty text at byte 1. In the deeply nested one the object is level 1 and the
    // args array, opened at byte 51, is level 2, so level 65 opens at byte 114. Valid JSON of an
    // unknown shape is dropped without a warning. A call that fails without a uid cannot be
    // answered, so its error is logged.
    const std::vector<Case> cases = {
        {R"({"type":"method","name":"secret-token-123",)", "",
         "[bridge] A message that is not JSON was dropped (parse error at byte 44)"},
        {"", "", "[bridge] A message that is not JSON was dropped (parse error at byte 1)"},
        {"[]", "", ""},
        {R"("method")", "", ""},
        {R"({"type":5})", "", ""},
        {R"({"name":"add"})", "", ""},
        {R"({"type":"ping","uid":3})", "", ""},
        {methodText("nope", 4, json::array()), failureText(4, "Exported method not found: nope"), ""},
        // Answering would copy and print the arguments once per level.
        {R"({"type":"method","name":"jsonEcho","uid":6,"args":[)" + std::string(100000, '[') +
             std::string(100000, ']') + "]}",
         "", "[bridge] A message nested more than 64 levels deep was dropped (at byte 114)"},
        {R"({"type":"method","name":"nope","args":[]})", "", "[bridge] Exported method not found: nope"},
        {methodText("fail", 5, {5}), failureText(5, "Unknown exception"), ""},
        {R"({"type":"export","names":"x"})", "",
         "[bridge] [json.exception.type_error.302] type must be array, but is string"},
        {R"({"type":"export"})", "", "[bridge] [json.exception.type_error.302] type must be array, but is null"},
        {R"({"type":"export","names":["a",1]})", "",
         "[bridge] [json.exception.type_error.302] type must be string, but is number"},
    };
    BridgeTestClient page(kEndpoint);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A new capture for each case, so that a warning from an earlier one cannot satisfy or
        // spoil the check.
        LogCapture log;
        page.send(c.in);
        if (!c.out.empty()) EXPECT_EQ(page.receive(), c.out);
        EXPECT_EQ(page.call(kFence), kFenceReply);
        const auto lines = log.lines();
        if (c.warning.empty()) {
            EXPECT_FALSE(log.contains("[bridge]")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
            // Only the first case carries this text. Its warning may give the position of the
            // error but must not quote the message.
            EXPECT_FALSE(log.contains("secret-token")) << log.text();
        }
    }
    // An export is taken whole or not at all: in ["a",1] the first name is valid, yet the page did
    // not become the exporter.
    EXPECT_EQ(server->exporterConnectionId(), 0u);

    // A page's long method name is cut in the warning, never on a UTF-8 sequence.
    std::string longName(30, 'x');
    for (int i = 0; i < 3000; ++i) longName += "\xc3\xa9";
    LogCapture log;
    page.send(R"({"type":"method","name":")" + longName + R"(","args":[]})");
    EXPECT_EQ(page.call(kFence), kFenceReply);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines())
        if (line.find("[bridge]") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_THAT(warnings[0], HasSubstr("[bridge] Exported method not found: xxx"));
    EXPECT_LT(warnings[0].size(), 400u);
    EXPECT_THAT(warnings[0], EndsWith("\xc3\xa9..."));
}

TEST_F(BridgeServer, NotificationsGoToTheLastExporterForItsNamesOnly) {
    // The loop's thread only; shared, since the callback outlives this body's locals.
    auto heard = std::make_shared<std::vector<bool>>();
    main.call([&] { server->setReadyCallback([heard](bool ready) { heard->push_back(ready); }); });
    // Copies the list on the loop's thread, where the callback appends to it, so the two cannot
    // overlap.
    auto heardSoFar = [&] { return main.call([&] { return *heard; }); };
    const std::string x1 = R"({"args":[1,"one"],"name":"x","type":"notification"})";

    EXPECT_FALSE(server->emitNotification("x", 1, "one"));  // nobody exported
    auto a = std::make_unique<BridgeTestClient>(kEndpoint);
    BridgeTestClient b(kEndpoint);
    const auto idA = idOf(*a, "x");
    EXPECT_EQ(heardSoFar(), std::vector<bool>{true});
    EXPECT_TRUE(server->emitNotification("x", 1, "one"));
    EXPECT_EQ(a->receive(), x1);

    // The second export replaces the first as a whole, and the repeated x counts once.
    b.send(R"({"type":"export","names":["x","x","y"]})");
    // The export is handled on the loop some time after the send, so the test waits for the
    // exporter to change before it looks at the names.
    ASSERT_TRUE(main.pumpUntil([&] { return server->exporterConnectionId() != idA; }));
    EXPECT_EQ(server->exportedNames(), (std::set<std::string>{"x", "y"}));
    // The callback reports changes only: a second export while already ready adds no entry.
    EXPECT_EQ(heardSoFar(), std::vector<bool>{true});  // already ready
    // The result tells whether the notification was passed on; z is not among the exported names.
    EXPECT_FALSE(server->emitNotification("z", 1, "one"));
    EXPECT_TRUE(server->emitNotification("y"));
    EXPECT_TRUE(server->emitNotification("x", 1, "one"));
    EXPECT_EQ(b.receive(), R"({"args":[],"name":"y","type":"notification"})");
    EXPECT_EQ(b.receive(), x1);
    // If one of the two notifications had gone to this page, it would arrive ahead of the fence's
    // reply.
    EXPECT_EQ(a->call(kFence), kFenceReply);  // a got nothing

    // The end of another connection: not ready, the exporter stays.
    a.reset();
    // Readiness and the exporter are separate states. When any connection ends the server is no
    // longer ready, yet the exporter on the other connection still receives.
    ASSERT_TRUE(main.pumpUntil([&] { return !server->clientReady(); }));
    EXPECT_EQ(heardSoFar(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(server->emitNotification("x", 1, "one"));
    EXPECT_EQ(b.receive(), x1);

    // The exporter's end: nobody gets notifications until a new export.
    b.close();
    ASSERT_TRUE(main.pumpUntil([&] { return server->exporterConnectionId() == 0; }));
    EXPECT_FALSE(server->emitNotification("x", 1, "one"));
    BridgeTestClient c(kEndpoint);
    idOf(c, "x");
    EXPECT_EQ(heardSoFar(), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(server->emitNotification("x", 1, "one"));
    EXPECT_EQ(c.receive(), x1);
    // A text that cannot be written goes back to the sender.
    EXPECT_THROW(server->emitNotification("x", std::string("\xff")), nlohmann::json::type_error);
}

TEST_F(BridgeServer, NotificationsFromAWorkerAndRepliesShareAConnectionWhole) {
    constexpr int kCount = 1000;
    BridgeTestClient page(kEndpoint);
    idOf(page, "tick");
    std::vector<std::string> received;
    // Reading goes on while both sides write, so the test does not depend on the socket buffering
    // 2000 messages. A closed connection ends the loop early, and the size check below then fails.
    // The list belongs to this thread until it is joined.
    std::thread reader([&] {
        for (int i = 0; i < 2 * kCount; ++i) {
            auto m = page.receive();
            if (!m) return;
            received.push_back(*m);
        }
    });
    std::thread worker([&] {
        // Sent straight from the worker and not through main.call, so notifications compete with
        // the replies that the loop writes.
        for (int i = 0; i < kCount; ++i) server->emitNotification("tick", i, std::string(300, 'n'));
    });
    for (int i = 1; i <= kCount; ++i) page.send(methodText("echo", i, {std::string(200, 'r')}));
    worker.join();
    reader.join();
    ASSERT_EQ(received.size(), 2u * kCount);
    // How the two kinds mix is left open, but each must be complete and in its own order. Two
    // texts run together would fail to parse, and a lost or swapped one would break the count.
    int nextTick = 0;
    std::uint64_t nextUid = 1;
    for (const auto& text : received) {
        const auto m = json::parse(text);
        if (m.at("type") == "notification") {
            EXPECT_EQ(m.at("args").at(0), nextTick++);
            EXPECT_EQ(m.at("args").at(1), std::string(300, 'n'));
        } else {
            EXPECT_EQ(m.at("uid"), nextUid++);
            EXPECT_EQ(m.at("result"), std::string(200, 'r'));
        }
    }
    EXPECT_EQ(nextTick, kCount);
    EXPECT_EQ(nextUid, kCount + 1u);
}

TEST_F(BridgeServer, SettlementsNeverHoldTheSchedulersWorkerOrTheMainThread) {
    bw::bm::ActionScheduler scheduler;
    BridgeTestClient page(kEndpoint);
    const auto id = idOf(page);
    // In one turn of the main loop: the reply is queued but not yet written, the operation
    // completes on the worker, and the worker's next job must run while this turn still holds
    // the main thread.
    const bool nextJobRan = main.call([&] {
        const std::string message = methodText("operation", 1, {"op-1"});
        // Called directly on the loop's thread instead of being sent by the page, so the reply
        // cannot be written before this turn ends.
        server->dispatchMessage(id, message.data(), message.size());
        scheduler.scheduleAction([this] { impl->pending(0).set_value(5); }, "complete");
        auto next = scheduler.scheduleFunction([] { return true; }, "next");
        // If the settlement waited for the main thread, the worker would be stuck until this turn
        // ended. The time limit turns that deadlock into a false result after 30 seconds.
        return next.wait_for(boost::chrono::seconds(30)) == boost::future_status::ready;
    });
    EXPECT_TRUE(nextJobRan);
    // The settlement was made before the reply had been written, and must still come after it: the
    // page needs the promise's id first.
    EXPECT_EQ(page.receive(), R"({"result":{"__p_result":1,"async_id":"op-1"},"type":"success","uid":1})");
    EXPECT_EQ(page.receive(), R"({"result":5,"type":"promise_success","uid":1})");
}

TEST_F(BridgeServer, DestroyedWithWorkPendingItWritesNothingLater) {
    BridgeTestClient page(kEndpoint);
    const auto id = idOf(page);
    page.send(methodText("later", 1, {0}));
    page.send(methodText("operation", 2, {"op"}));
    // Calls on one connection are taken in order, so the reply to call 2 shows that call 1 has
    // been taken too and that both promises exist.
    EXPECT_THAT(page.receive().value_or(""), HasSubstr(R"("uid":2)"));
    boost::promise<int>* later = &impl->pending(0);
    boost::promise<int>* operation = &impl->pending(1);
    main.call([&] {
        const std::string message = methodText("add", 3, {1, 2});
        // Dispatching and destroying happen in one turn of the loop, so the queued reply to call 3
        // gets no chance to be written.
        server->dispatchMessage(id, message.data(), message.size());  // its write is queued
        server.reset();
    });
    // Both completions arrive when the server no longer exists, so whatever they trigger must not
    // rely on it.
    std::thread([&] {
        later->set_value(1);
        operation->set_value(2);
    }).join();
    // Lets the loop finish what the completions may have posted, before the page is checked.
    main.drain();
    EXPECT_EQ(page.receive(), std::nullopt);  // the connection closed with nothing written
}

TEST_F(BridgeServer, AClosedConnectionGetsNothingAndOthersCarryOn) {
    auto gone = std::make_unique<BridgeTestClient>(kEndpoint);
    // Makes this page the exporter. Its end then shows as an exporter id of 0, which the test
    // waits for before it completes the work.
    idOf(*gone);
    gone->send(methodText("later", 1, {0}));
    gone->send(methodText("operation", 2, {"op"}));
    ASSERT_THAT(gone->receive().value_or(""), HasSubstr(R"("uid":2)"));
    impl->pending(1);
    gone.reset();
    ASSERT_TRUE(main.pumpUntil([&] { return server->exporterConnectionId() == 0; }));
    std::thread([&] {
        impl->pending(0).set_value(1);
        impl->pending(1).set_value(2);
    }).join();
    BridgeTestClient page(kEndpoint);
    EXPECT_EQ(page.call(kFence), kFenceReply);
    // The id is 2 because the closed page's operation took 1. Ids are not used again after a
    // connection ends, so a late settlement cannot be mistaken for that of another promise.
    EXPECT_EQ(page.call(methodText("operation", 3, {"op2"})),
              R"({"result":{"__p_result":2,"async_id":"op2"},"type":"success","uid":3})");
}

}  // namespace
}  // namespace bw::test

// As uid 65534: connects to the socket args[0], sends a call and waits: 0 when the server closed
// the connection without a byte.
BM_TEST_CHILD(foreign_page) {
    // The exit code tells the parent where it ended: 100 the user could not be changed, 10 an
    // exception, 11 a reply arrived, 12 no reply but the connection stayed open, 0 closed without
    // one.
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    try {
        // The parent passes the finished path, so the child need not derive it from the endpoint's
        // name while running as another user.
        bw::test::BridgeTestClient page(bw::test::BridgeTestClient::AtPath{}, args.at(0));
        page.send(R"({"type":"method","name":"add","uid":1,"args":[1,2]})");
        if (page.receive()) return 11;
        return page.waitClosed() ? 0 : 12;
    } catch (...) {
        return 10;
    }
}

namespace bw::test {
namespace {

TEST_F(BridgeServer, AnotherUsersPageGetsNoReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    auto child = spawnChild("foreign_page", {bw::bm::ipc::pipePath(kEndpoint).string()});
    EXPECT_EQ(waitChild(child), 0);
    // Turning the other user away must leave the server working for its own.
    BridgeTestClient page(kEndpoint);
    EXPECT_EQ(page.call(kFence), kFenceReply);
}

TEST(BridgeRegistry, DuplicateNamesAreRefusedAndTheFirstKept) {
    MainLoopThread main;
    auto impl = std::make_shared<TestImpl>();
    auto server = main.call([&] { return std::make_unique<Server>(impl); });
    auto& exports = server->exportedObject();
    // The registry is open to additions after the server is made; the test makes them on the
    // loop's thread, where the server lives.
    EXPECT_EQ(main.call([&] { return failureOf([&] { exports.addMethod("add", &TestInterface::twice); }); }),
              "CppExportedObject: Duplicate method add");
    EXPECT_EQ(main.call([&] { return failureOf([&] { exports.addNotification("note", &TestInterface::both); }); }),
              "CppExportedObject: Duplicate notification note");
    BridgeTestClient page(kEndpoint);
    // 2 + 3 gives 5. Had the refused registration replaced the first, "add" would have run twice
    // and given 4.
    EXPECT_EQ(page.call(methodText("add", 1, {2, 3})), R"({"result":5,"type":"success","uid":1})");
    // No fixture cleans up here, so the server has to be destroyed on the loop's thread before the
    // loop ends.
    main.call([&] { server.reset(); });
}

// Floating values at the edges of 64-bit parameters: the largest double below the bound is taken,
// the bound itself (2^63, 2^64) is a type error rather than an undefined cast.
TEST(BridgeArguments, FloatsAtTheEdgesOfWideIntegersAreTakenOrRefused) {
    using bw::bm::jmeta::ArgumentConverter;
    // Below 2^63 doubles lie 1024 apart and below 2^64 they lie 2048 apart, so these are 2^63 -
    // 1024 and 2^64 - 2048.
    const double below63 = std::nextafter(9223372036854775808.0, 0.0);
    const double below64 = std::nextafter(18446744073709551616.0, 0.0);
    EXPECT_EQ(ArgumentConverter<std::int64_t>::convert(json(below63)), static_cast<std::int64_t>(below63));
    // The lower bound is included: -2^63 is exactly the smallest 64-bit integer, and a double
    // holds it exactly.
    EXPECT_EQ(ArgumentConverter<std::int64_t>::convert(json(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ArgumentConverter<std::uint64_t>::convert(json(below64)), static_cast<std::uint64_t>(below64));
    // The fraction is cut before the range matters: -0.5 becomes 0 and 2147483647.9 becomes
    // 2147483647, whereas -1.0 and 2147483648.0 are refused below.
    EXPECT_EQ(ArgumentConverter<std::uint64_t>::convert(json(-0.5)), 0u);
    EXPECT_EQ(ArgumentConverter<int>::convert(json(2147483647.9)), 2147483647);
    // -9223372036854777856 is -2^63 - 2048, the next double below the smallest 64-bit integer.
    const std::vector<std::function<void()>> refused = {
        [] { ArgumentConverter<std::int64_t>::convert(json(9223372036854775808.0)); },
        [] { ArgumentConverter<std::int64_t>::convert(json(-9223372036854777856.0)); },
        [] { ArgumentConverter<std::uint64_t>::convert(json(18446744073709551616.0)); },
        [] { ArgumentConverter<std::uint64_t>::convert(json(-1.0)); },
        [] { ArgumentConverter<int>::convert(json(2147483648.0)); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        // The text is checked up to the point where signed and unsigned types begin to differ.
        EXPECT_THAT(failureOf(refused[i]), HasSubstr("number out of range for"));
    }
}

}  // namespace
}  // namespace bw::test
