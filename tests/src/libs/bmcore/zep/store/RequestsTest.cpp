/*
 * Queues each kind of store request on a hosted package store and checks what comes back, then
 * checks the create options on their own. A request goes in through the queue helper, whose body
 * returns the operation's event source, so the future delivers the very record the assertions
 * inspect. The id on the handle is compared with a checksum worked out here straight from zlib,
 * over bytes that each table row spells out. A second test sends a filled request through and gets
 * it back whole. The last one turns option values into text and back, and pins the messages for
 * bad ones.
 */
#include "bmcore/zep/store/Requests.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/thread/future.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "StoreTestFixture.h"
#include "bmcore/zep/store/AsyncId.h"

namespace zep = bw::bm::zep;

namespace {

std::uint32_t zlibCrc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The 8 little-endian bytes of an instance id.
std::string leBytes(std::int64_t id) {
    // Takes the lowest byte first: 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
    std::string bytes;
    // Unsigned, so that the shifts below bring in zeros whatever the sign; -5 becomes FB followed
    // by seven FF bytes.
    auto value = static_cast<std::uint64_t>(id);
    for (int i = 0; i < 8; ++i, value >>= 8) bytes.push_back(static_cast<char>(value & 0xFF));
    return bytes;
}

// Queues the request with a body that hands back the operation's source.
template <class Request>
zep::AsyncHandle<zep::EventSource> queue(zep::PackageStore& store, Request request) {
    // The lambda's deduced return type is a plain value, so the source is copied out and does not
    // depend on the emitter once the body has ended.
    return store.queueOperation(
        std::move(request), zep::Listener{},
        [](zep::PackageStore&, const zep::Emitter& emitter, Request&&) { return *emitter.source(); });
}

TEST(Requests, EachRequestNamesItsOperation) {
    // In each row exactly one of packageId and instanceId is set, and comparing both as optionals
    // also proves that the other one stays empty.
    struct Case {
        const char* name;
        std::function<zep::AsyncHandle<zep::EventSource>(zep::PackageStore&)> queue;
        std::string subject;  // the bytes the id's checksum covers
        std::string trigger;
        std::optional<std::string> packageId;
        std::optional<std::int64_t> instanceId;
    };
    // All eight bytes differ, so a wrong byte order would change the checksum.
    const std::int64_t instance = 0x0102030405060708;
    // The subject is the id followed directly by the revision, with no separator: "pkg-a" and "r1"
    // give "pkg-ar1". An empty revision adds nothing, so it has the same subject as no revision at
    // all.
    const std::vector<Case> cases{
        {"make", [](auto& s) { return queue(s, zep::Make{.package_id = "pkg-a"}); }, "pkg-a", "Make", "pkg-a", {}},
        {"push",
         [&](auto& s) { return queue(s, zep::Push{.instance_id = instance}); },
         leBytes(instance),
         "Push",
         {},
         instance},
        {"fetch with revision",
         [](auto& s) { return queue(s, zep::Fetch{.package_id = "pkg-a", .package_revision_id = "r1"}); },
         "pkg-ar1",
         "Fetch",
         "pkg-a",
         {}},
        {"fetch with empty revision",
         [](auto& s) { return queue(s, zep::Fetch{.package_id = "pkg-a", .package_revision_id = ""}); },
         "pkg-a",
         "Fetch",
         "pkg-a",
         {}},
        {"preview without revision",
         [](auto& s) { return queue(s, zep::Preview{.package_id = "pkg-b"}); },
         "pkg-b",
         "Preview",
         "pkg-b",
         {}},
        {"install with revision",
         [](auto& s) { return queue(s, zep::Install{.package_id = "pkg-c", .package_revision_id = "r9"}); },
         "pkg-cr9",
         "Install",
         "pkg-c",
         {}},
        {"pull with revision",
         [&](auto& s) { return queue(s, zep::Pull{.instance_id = instance, .package_revision_id = "r2"}); },
         leBytes(instance) + "r2",
         "Pull",
         {},
         instance},
        {"pull with empty revision",
         [&](auto& s) { return queue(s, zep::Pull{.instance_id = instance, .package_revision_id = ""}); },
         leBytes(instance),
         "Pull",
         {},
         instance},
        {"remove of a negative id",
         [](auto& s) { return queue(s, zep::Remove{.instance_id = -5}); },
         leBytes(-5),
         "Remove",
         {},
         -5},
    };
    bw::test::HostedStore hosted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = c.queue(hosted.store());
        // Must hold before the cuts below, since substr throws when it starts past the end. The 32
        // characters are the two of "A:", 23 in between, and 7 for the checksum, which therefore
        // starts at 25.
        ASSERT_EQ(handle.async_id.size(), 32u);
        EXPECT_EQ(handle.async_id.substr(0, 2), "A:");
        // Seven base-36 digits hold every 32-bit checksum; six would not, as 36^6 is about 2.18
        // billion and 2^32 about 4.29 billion.
        EXPECT_EQ(handle.async_id.substr(25), zep::toBase36(zlibCrc(c.subject), 7));
        // A bounded wait, so an operation that never finishes fails the test here and does not
        // hang it in get().
        ASSERT_EQ(handle.future.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        const auto source = handle.future.get();
        EXPECT_EQ(source.async_id, handle.async_id);
        EXPECT_EQ(source.trigger, c.trigger);
        EXPECT_EQ(source.resource_package_id, c.packageId);
        EXPECT_EQ(source.instance_id, c.instanceId);
    }
}

TEST(Requests, TheBodyGetsTheRequestAsQueued) {
    bw::test::HostedStore hosted;
    zep::Make request;
    request.package_id = "pkg";
    request.paths = {{"${appdata}/x", {"/a/x", "/b/x"}}};
    request.variables.emplace("v", zep::StringVariableSource("value"));
    request.remote_meta = nlohmann::json{{"k", 1}};
    request.create_options.strategy = zep::FileStrategy::Move;
    auto handle = hosted.store().queueOperation(std::move(request), zep::Listener{},
                                                [](zep::PackageStore&, const zep::Emitter&, zep::Make&& r) {
                                                    // The parameter is only a reference to the queued
                                                    // request; moving it into a local makes the body the
                                                    // owner, and the result travels back through the
                                                    // future.
                                                    zep::Make owned = std::move(r);
                                                    return owned;
                                                });
    ASSERT_EQ(handle.future.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    const auto got = handle.future.get();
    EXPECT_EQ(got.package_id, "pkg");
    EXPECT_EQ(got.paths, (zep::PathPatterns{{"${appdata}/x", {"/a/x", "/b/x"}}}));
    // Asserted first because at() below throws on a missing key.
    ASSERT_EQ(got.variables.count("v"), 1u);
    EXPECT_TRUE(got.variables.at("v"));
    EXPECT_EQ(got.remote_meta, (nlohmann::json{{"k", 1}}));
    EXPECT_EQ(got.create_options.strategy, zep::FileStrategy::Move);
}

TEST(Requests, CreateOptionsDefaultsAndTexts) {
    const zep::CreateOptions defaults;
    EXPECT_EQ(defaults.strategy, zep::FileStrategy::None);
    EXPECT_EQ(defaults.install_preference, zep::InstallPreference::Always);
    EXPECT_FALSE(defaults.ignore_file_ownership);
    EXPECT_EQ(defaults.revision_format, zep::RevisionFormat::archive);

    // Each pair is checked in both directions, so a text that reads as one value but is written as
    // another cannot pass.
    for (auto [text, value] : {std::pair{"None", zep::FileStrategy::None}, std::pair{"Copy", zep::FileStrategy::Copy},
                               std::pair{"Move", zep::FileStrategy::Move}}) {
        EXPECT_EQ(zep::fileStrategyFromText(text), value);
        EXPECT_EQ(zep::fileStrategyText(value), text);
    }
    for (auto [text, value] : {std::pair{"Never", zep::InstallPreference::Never},
                               std::pair{"IfNoConflicts", zep::InstallPreference::IfNoConflicts},
                               std::pair{"Always", zep::InstallPreference::Always}}) {
        EXPECT_EQ(zep::installPreferenceFromText(text), value);
        EXPECT_EQ(zep::installPreferenceText(value), text);
    }
    for (auto [text, value] : {std::pair{"archive", zep::RevisionFormat::archive},
                               std::pair{"file-reference", zep::RevisionFormat::fileReference}}) {
        EXPECT_EQ(zep::revisionFormatFromText(text), value);
        EXPECT_EQ(zep::revisionFormatText(value), text);
    }

    struct Bad {
        std::function<void()> read;
        const char* message;
    };
    // Matching is by exact case: "Copy" is read above while "copy" is refused here, and likewise
    // "archive" and "Archive". The last row goes the other way, with a cast value that has no
    // text.
    const std::vector<Bad> bad{
        {[] { zep::fileStrategyFromText("copy"); }, "Unknown file strategy."},
        {[] { zep::fileStrategyFromText(""); }, "Unknown file strategy."},
        {[] { zep::installPreferenceFromText("Sometimes"); }, "Unknown install preference."},
        {[] { zep::revisionFormatFromText("Archive"); }, "Unknown RevisionFormat."},
        {[] { zep::fileStrategyText(static_cast<zep::FileStrategy>(3)); }, "Unknown file strategy."},
    };
    for (const auto& b : bad) EXPECT_EQ(bw::test::failureOf(b.read), b.message);
}

}  // namespace
