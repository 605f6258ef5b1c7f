/*
 * Checks that SID text parses and prints back, which SIDs map to a Unix user or group id, and how
 * SIDs resolve to account names. One test walks a table of texts; the other starts from the
 * running process and fixed ids.
 */
#include "platform/Sid.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace bw::platform {
namespace {

TEST(Sid, ParsesAndMapsToIds) {
    struct Case {
        const char* text;
        bool valid;
        // Empty in a valid row means the SID maps to no such id: S-1-22-1-1000 gives uid 1000 but
        // no gid.
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
    } cases[] = {
        {"S-1-22-1-1000", true, 1000, std::nullopt},
        {"S-1-22-2-27", true, std::nullopt, 27},
        {"S-1-5-18", true, 0, 0},
        {"S-1-5-32-544", true, 0, 0},
        {"S-1-5-21-0-0-0-500", true, 0, std::nullopt},
        {"S-1-5-11", true, std::nullopt, std::nullopt},
        {"S-1-22-1-4294967296", false, std::nullopt, std::nullopt},
        {"S-1-22-1-", false, std::nullopt, std::nullopt},
        {"S-2-5-18", false, std::nullopt, std::nullopt},
        {"S-1", false, std::nullopt, std::nullopt},
        {"X-1-5-18", false, std::nullopt, std::nullopt},
        {"S-1-5-+18", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto sid = Sid::parse(c.text);
        ASSERT_EQ(sid.has_value(), c.valid);
        if (!sid) continue;
        // Holds because every valid row is already in canonical spelling.
        EXPECT_EQ(sid->toString(), c.text);
        EXPECT_EQ(sid->uid(), c.uid);
        EXPECT_EQ(sid->gid(), c.gid);
    }
}

TEST(Sid, CurrentUserAndNames) {
    EXPECT_EQ(currentUserSid().toString(), "S-1-22-1-" + std::to_string(::geteuid()));
    EXPECT_EQ(currentUserSid().uid(), ::geteuid());
    EXPECT_EQ(Sid::forGroup(0).gid(), 0u);
    EXPECT_EQ(accountName(wellknown::LocalSystem), "SYSTEM");
    EXPECT_EQ(accountName(Sid::forUser(0)), "root");
    // Relies on the machine having no account with this uid.
    EXPECT_EQ(accountName(Sid::forUser(4000000000u)), std::nullopt);
    // Lower case and leading zeros are accepted: 005 compares equal to 5.
    EXPECT_EQ(*Sid::parse("s-1-005-18"), wellknown::LocalSystem);
}

}  // namespace
}  // namespace bw::platform
