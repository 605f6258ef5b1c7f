// The JSON forms of the page's values through a real bridge server: arguments read by their forms,
// results written by theirs, replies compared byte for byte with small golden files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BridgeTestClient.h"
#include "FormsInterface.h"
#include "jcpp/JCppServer.h"
#include "jcpp/tray/RequirementsArgument.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

using FormsServer = bw::bm::jcpp::JCppServer<FormsInterface>;
using nlohmann::json;

// Builds the request text for one method call. `args` has to be a JSON array with one element per
// parameter, so a method that takes a single object still gets that object wrapped in an array.
std::string formsCall(const std::string& name, std::uint64_t uid, const json& args) {
    return json{{"type", "method"}, {"name", name}, {"uid", uid}, {"args", args}}.dump();
}

// Builds a complete failure reply for exact comparison. The JSON library's default object type
// sorts its keys, so the text comes out in the order result, type, uid.
std::string formsFailure(std::uint64_t uid, const std::string& message) {
    return json{{"result", {{"message", message}}}, {"type", "failure"}, {"uid", uid}}.dump();
}

// Gets the JSON library's own error text by making it fail in the same way as the reader under
// test, so expectations follow the linked library's wording instead of a copy of it.
std::string formsLibraryText(const std::function<void()>& provoke) {
    try {
        provoke();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached when `provoke` did not throw; the placeholder then stands as the expected message,
    // so the comparison fails visibly instead of matching an empty text.
    return "(nothing)";
}

std::string golden(const std::string& name) {
    return readFile(std::filesystem::path(BM_TEST_DATA_DIR) / "bridge-forms" / (name + ".json"));
}

// Runs a real server for each test. The server is both created and destroyed through the main loop
// thread, while the test body stays on its own thread and talks to it over the socket, so a
// blocking client call does not hold up the loop.
class BridgeForms : public testing::Test {
protected:
    void SetUp() override {
        server = main.call([this] { return std::make_unique<FormsServer>(impl); });
    }
    void TearDown() override {
        // Without this the fixture's destructor would destroy the server on the test's own thread
        // instead of through the loop.
        main.call([this] { server.reset(); });
    }

    // Declared before the server because members are destroyed in reverse order: the loop has to
    // outlast whatever was created on it.
    MainLoopThread main;
    std::shared_ptr<FormsInterface> impl = std::make_shared<FormsInterface>();
    std::unique_ptr<FormsServer> server;
};

// Sends every case over one connection and compares the whole reply text, so key order, escaping
// and number format count as well as the values.
TEST_F(BridgeForms, ArgumentsAndResultsCrossInTheirForms) {
    const json installOptions = {{"conflict_use_alt_dirs", false}, {"allow_untracked_overwrite", true}};
    struct Case {
        std::string goldenName;
        std::string method;
        json args;
    };
    // A braced list becomes a JSON object when each of its elements is a pair that starts with a
    // string, and an array otherwise. So {"x", "y"} is an array and {{"mode", "service"}} an
    // object, while json::array is spelled out where a list has to stay an array, such as the
    // argument list itself.
    const std::vector<Case> cases = {
        {"vars", "ZEPVarsSet",
         json::array({json::array({{{"name", "n"}, {"value", "é"}, {"constraints", {{"a", {"x", "y"}}, {"b", "*"}}}},
                                   {{"name", "m"}, {"value", ""}, {"constraints", json::object()}}})})},
        {"hostset", "saveHostApplicationSettings",
         json::array(
             {{{"AI-2", {{"enabled", true}, {"instance-name", "Host é"}, {"plugin-path", "/p"}}}, {"AI-1", 5}}})},
        {"nohostset", "noHostSet", json::array()},
        {"fetch", "ZEPFetch", json::array({{{"package_id", "p"}, {"requirements", {{"{root}/a", "/x/a"}}}}})},
        {"preview", "ZEPPreview", json::array({{{"package_id", "p"}, {"install_options", installOptions}}})},
        {"install", "ZEPInstall",
         json::array({{{"package_id", "p"},
                       {"package_revision_id", "r1"},
                       {"requirements", {{"host", "H1"}}},
                       {"install_options", installOptions},
                       {"deployment_options", {{"mode", "service"}}},
                       {"remote_meta", {{"k", json::array({1, nullptr})}}}}})},
        {"pull", "ZEPPull", json::array({{{"instance_id", 12.9}, {"deployment_options", json::object()}}})},
        {"remove", "ZEPRemove",
         json::array({{{"instance_id", 4}, {"keep_files", true}, {"deployment_options", {{"mode", "direct"}}}}})},
        {"make", "ZEPMake",
         json::array({{{"package_id", 42},
                       {"constraints", {{"a", {"1", "2"}}}},
                       {"create_options", json::object()},
                       {"install_options", installOptions}}})},
        {"push", "ZEPPush",
         json::array({{{"instance_id", 3},
                       {"constraints", json::object()},
                       {"create_options", json::object()},
                       {"paths", nullptr}}})},
        {"check", "ZEPCheck", json::array({5})},
        {"list", "ZEPList", json::array()},
        {"operations", "ZEPCurrentOperations", json::array()},
        {"progress", "progress", json::array({3, 10})},
        {"settings", "saveSettingsResult", json::array({true})},
        {"transaction", "runTransaction", json::array({"prod"})},
        {"action-progress", "actionProgress", json::array({42})},
        {"zxp-output", "ZXPInstall", json::array({true})},
        {"zxp", "ZXPInstall", json::array({false})},
        {"listing", "FSList", json::array()},
    };
    BridgeTestClient page("BridgeForms.Main");
    std::uint64_t uid = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goldenName);
        const std::string reply = page.call(formsCall(c.method, uid, c.args));
        std::string expected = golden(c.goldenName);
        // The golden files hold uid 1; each call has its own.
        const std::string uidText = "\"uid\":" + std::to_string(uid) + "}";
        // The text searched for, "uid":1} with its quotes, is 8 characters long, so a shorter
        // golden file cannot hold it; an empty one stops the test here.
        ASSERT_GE(expected.size(), 8u);
        // Searching from the end changes the reply's own uid and leaves similar text inside the
        // result alone. The fourth case, "fetch", is sent with uid 4, so its golden ending
        // "uid":1} becomes "uid":4}.
        expected.replace(expected.rfind("\"uid\":1}"), 8, uidText);
        EXPECT_EQ(reply, expected);
        ++uid;
    }

    // The host set the page receives has its page keys only, never the stored form's.
    const auto hostReply = json::parse(golden("hostset"));
    for (const char* storedOnly : {"main-executable-path", "architecture", "family-name", "instance-id"})
        EXPECT_FALSE(hostReply["result"]["AI-2"].contains(storedOnly)) << storedOnly;
}

// Each case breaks one argument and expects a failure reply with the call's uid. All of them share
// one connection, so the test also shows that a refused argument leaves the server able to answer
// the next call.
TEST_F(BridgeForms, BadArgumentsGetTheFailureRepliesOfTheirReaders) {
    const json options = {{"conflict_use_alt_dirs", true}, {"allow_untracked_overwrite", true}};
    struct Case {
        std::string name;
        std::string method;
        json args;
        std::string message;
    };
    // The messages come from two sources: literal texts, and library errors provoked with the same
    // bad value. A null revision, for example, is matched by reading a string from a null JSON
    // value.
    const std::vector<Case> cases = {
        {"request not an object", "ZEPFetch", json::array({"p"}),
         formsLibraryText([] { static_cast<const json&>(json("p"))["package_id"]; })},
        {"revision null", "ZEPFetch", json::array({{{"package_id", "p"}, {"package_revision_id", nullptr}}}),
         formsLibraryText([] { json().get<std::string>(); })},
        // A required field the page left out is named in the reply.
        {"install options missing", "ZEPInstall", json::array({{{"package_id", "p"}}}),
         "missing field 'install_options'"},
        {"install options a number", "ZEPInstall", json::array({{{"package_id", "p"}, {"install_options", 5}}}),
         formsLibraryText([] { json(5).at("conflict_use_alt_dirs"); })},
        {"create options null", "ZEPMake",
         json::array({{{"package_id", "p"}, {"constraints", json::object()}, {"create_options", nullptr}}}),
         formsLibraryText([] { json().value("strategy", json()); })},
        {"make id 4.5", "ZEPMake", json::array({{{"package_id", 4.5}}}), "Unexpected Id format."},
        {"strategy in other case", "ZEPMake",
         json::array({{{"package_id", "p"},
                       {"constraints", json::object()},
                       {"create_options", {{"strategy", "copy"}}},
                       {"install_options", options}}}),
         "Unknown file strategy."},
        {"instance id a string", "ZEPPull", json::array({{{"instance_id", "7"}}}),
         formsLibraryText([] { json("7").get<std::int64_t>(); })},
        {"instance id true", "ZEPRemove", json::array({{{"instance_id", true}, {"keep_files", true}}}),
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"instance id 1e300", "ZEPCheck", json::array({1e300}), "number out of range"},
        {"variables not an array", "ZEPVarsSet", json::array({json::object()}),
         formsLibraryText([] { json::object().get<std::vector<json>>(); })},
        {"variable without constraints", "ZEPVarsSet", json::array({json::array({{{"name", "n"}, {"value", "v"}}})}),
         "missing field 'constraints'"},
        {"enabled null", "saveHostApplicationSettings", json::array({{{"a", {{"enabled", nullptr}}}}}),
         formsLibraryText([] { json().get<bool>(); })},
    };
    BridgeTestClient page("BridgeForms.Main");
    std::uint64_t uid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = page.call(formsCall(c.method, uid, c.args));
        // When no reply came the text is empty and parse throws, which fails the test at once
        // instead of running the remaining cases.
        const auto object = json::parse(reply);
        EXPECT_EQ(object.value("type", ""), "failure") << reply;
        EXPECT_EQ(object.value("uid", 0u), uid);
        const std::string message = object["result"].value("message", "");
        // Only containment is required, so a reply may put more text around the reader's message;
        // the exact form is checked once, after the loop.
        EXPECT_NE(message.find(c.message), std::string::npos) << message << " lacks " << c.message;
        ++uid;
    }
    // A message that is exactly the reader's own text is replied as such.
    EXPECT_EQ(page.call(formsCall("ZEPMake", 1, json::array({{{"package_id", nullptr}}}))),
              formsFailure(1, "Unexpected Id format."));
}

// Calls the parser directly, without a server. Null gives no map at all while {} gives an empty
// map, and the two must stay distinct; an object with a value that is not a string fails with the
// library's text, and every other JSON type in the table with one fixed message.
TEST(RequirementsArgument, NullObjectsAndOtherTypes) {
    struct Case {
        std::string input;
        std::optional<std::map<std::string, std::string>> expected;
        // An empty text marks a case that must succeed; otherwise it is the full message expected,
        // and `expected` is not looked at.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"null", std::nullopt, ""},
        {"{}", std::map<std::string, std::string>{}, ""},
        {R"({"b":"2","a":"é"})", std::map<std::string, std::string>{{"a", "é"}, {"b", "2"}}, ""},
        {R"({"a":1})", std::nullopt, formsLibraryText([] { json(1).get<std::string>(); })},
        {R"({"a":null})", std::nullopt, formsLibraryText([] { json().get<std::string>(); })},
        {"[]", std::nullopt, "Incorrect requirements type."},
        {R"(["a"])", std::nullopt, "Incorrect requirements type."},
        {R"("a")", std::nullopt, "Incorrect requirements type."},
        {"3", std::nullopt, "Incorrect requirements type."},
        {"true", std::nullopt, "Incorrect requirements type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Stays empty unless the parser throws, so comparing it with "" below also proves that a
        // good input raised nothing, and shows the message if it did.
        std::string failure;
        std::optional<std::map<std::string, std::string>> got;
        try {
            got = bw::bm::tray_agent::parseRequirements(json::parse(c.input));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(got, c.expected);
        } else {
            // Equality, not containment as in the server test: there is no reply layer here that
            // could add to the parser's message.
            EXPECT_EQ(failure, c.error);
        }
    }
}

}  // namespace
}  // namespace bw::test
