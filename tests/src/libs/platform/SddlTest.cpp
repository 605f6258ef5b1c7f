#include "platform/Sddl.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace bw::platform {
namespace {

// Every descriptor this system uses, with the owner, group and mode it gets when root creates
// the object (as the deployment service does) and when a user does.
TEST(Sddl, EveryDescriptorOfTheSystemMapsWithoutWriteAccessForOthers) {
    struct Case {
        const char* sddl;
        std::optional<uid_t> owner;
        std::optional<gid_t> group;
        mode_t modeWhenRootOwns;
    } cases[] = {
        {"O:BAG:BAD:AI(A;OICI;GA;;;SY)(A;OICI;GA;;;LA)(A;OICI;GA;;;BA)(A;OICI;GA;;;AU)", 0, 0, 0755},
        {"O:BAG:BAD:AI(A;OICI;GA;;;SY)(A;OICI;GA;;;LA)(A;OICI;GA;;;BA)(A;OICI;GR;;;AU)", 0, 0, 0744},
        {"O:SYG:SYD:(A;;0x3;;;IU)(A;;0x3;;;SY)(A;;0x3;;;LS)", 0, 0, 0644},
        {"D:(A;;GA;;;CO)(A;;0x00100000;;;SY)(A;;0x00100000;;;IU)", std::nullopt, std::nullopt, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        auto sd = parseSddl(c.sddl);
        ASSERT_TRUE(sd);
        auto p = toPosix(*sd);
        EXPECT_EQ(p.owner, c.owner);
        EXPECT_EQ(p.group, c.group);
        if (p.owner.value_or(::geteuid()) == 0) {
            EXPECT_EQ(p.mode, c.modeWhenRootOwns);
        }
        EXPECT_EQ(p.mode & 022, 0u);
        EXPECT_EQ(p.mode & 0600, 0600u);
    }
    auto first = *parseSddl(cases[0].sddl);
    ASSERT_TRUE(first.dacl);
    EXPECT_EQ(first.dacl->flags, std::vector<std::string>{"AI"});
    ASSERT_EQ(first.dacl->aces.size(), 4u);
    EXPECT_EQ(first.dacl->aces[3].trustee, wellknown::AuthenticatedUsers);
    EXPECT_EQ(first.dacl->aces[3].flags, (std::vector<std::string>{"OI", "CI"}));
    EXPECT_EQ(first.dacl->aces[3].rights, GENERIC_ALL);
}

TEST(Sddl, WideGrantsNarrowAndDenyWins) {
    struct Case {
        const char* sddl;
        mode_t mode;
    } cases[] = {
        {"D:(A;;GA;;;WD)", 0755},              // everyone: read and execute only
        {"D:(A;;GW;;;WD)", 0600},              // write for everyone is dropped
        {"D:(A;;GA;;;WD)(D;;GX;;;WD)", 0644},  // deny removes execute
        {"D:(A;;FR;;;AU)", 0644},
        {"D:", 0600},                         // empty list: owner only
        {"", 0600},                           // no list: the default
        {"D:(A;;GA;;;S-1-22-1-4242)", 0600},  // a single other user: no class fits
        {"D:(A;IO;GA;;;WD)", 0600},           // inherit-only: not for the object
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        auto sd = parseSddl(c.sddl);
        ASSERT_TRUE(sd);
        // The creator is the owner here (no "O:").
        EXPECT_EQ(toPosix(*sd).mode, c.mode);
    }
}

TEST(Sddl, InvalidTextIsRefused) {
    for (const char* bad :
         {"X:BA", "O:ZZ", "O:BAO:BA", "D:(A;;GA;;;SY", "D:(Q;;GA;;;SY)", "D:(A;XX;GA;;;SY)", "D:(A;;QQ;;;SY)",
          "D:(A;;GA;;SY)", "D:(A;;GA;guid;;SY)", "O:S-1-x", "D:ZZ(A;;GA;;;SY)", "garbage"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseSddl(bad).has_value());
    }
}

}  // namespace
}  // namespace bw::platform
