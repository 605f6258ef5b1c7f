/*
 * Checks the two texts a UiFriendlyException carries and the message the formatters build from
 * them. Given one text, the exception uses it for both what() and the user message; given two,
 * what() returns the technical one. In these cases the display gains a technical section only
 * where the two texts differ.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/FormatException.h"
#include "common/UiFriendlyException.h"

using bw::bm::utils::formatException;
using bw::bm::utils::formatUiFriendlyException;
using bw::bm::utils::UiFriendlyException;

TEST(UiFriendlyException, TextsAndDisplay) {
    struct Case {
        std::optional<std::string> technical;
        std::string user;
        std::string display;
    };
    const Case cases[] = {
        {std::nullopt, "/var/log/bm exists, but is not a directory",
         "An error occurred in Brindle Manager (tray agent): /var/log/bm exists, but is not a directory"},
        {"Shell execution returned value: 2.", "Unable to run the installer to deploy an update for Brindle Manager.",
         "An error occurred in Brindle Manager (tray agent): Unable to run the installer to deploy an "
         "update for Brindle Manager.\nTechnical details:\nShell execution returned value: 2."},
        {"same", "same", "An error occurred in Brindle Manager (tray agent): same"},
        {"", "", "An error occurred in Brindle Manager (tray agent): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // Without a technical text the one-argument constructor runs, so what() must give the user
        // text; value_or below states the same rule.
        const UiFriendlyException e =
            c.technical ? UiFriendlyException(*c.technical, c.user) : UiFriendlyException(c.user);
        EXPECT_STREQ(e.what(), c.technical.value_or(c.user).c_str());
        EXPECT_STREQ(e.userMessage(), c.user.c_str());
        EXPECT_EQ(formatUiFriendlyException(e), c.display);
    }
}

TEST(UiFriendlyException, IsALogicErrorCaughtAsStdException) {
    try {
        throw UiFriendlyException("technical", "user");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "technical");
        // The plain formatter shows what(), so the text "user" does not appear although the object
        // is a UiFriendlyException.
        EXPECT_EQ(formatException(e), "An error occurred in Brindle Manager (tray agent): technical");
        return;
    }
    FAIL() << "not caught as std::logic_error";
}

TEST(UiFriendlyException, CopyOutlivesOriginal) {
    std::optional<UiFriendlyException> copy;
    {
        auto original = std::make_unique<UiFriendlyException>("tech text", "user text");
        // The original is destroyed when this block ends, so a copy that merely pointed into its
        // texts would be left dangling for the checks below.
        copy.emplace(*original);
    }
    EXPECT_STREQ(copy->what(), "tech text");
    EXPECT_STREQ(copy->userMessage(), "user text");
}

TEST(FormatException, PrefixesWhat) {
    EXPECT_EQ(formatException(std::runtime_error("Disk full")),
              "An error occurred in Brindle Manager (tray agent): Disk full");
    EXPECT_EQ(formatException(std::runtime_error("")), "An error occurred in Brindle Manager (tray agent): ");
}
