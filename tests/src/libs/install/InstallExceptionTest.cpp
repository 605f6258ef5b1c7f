/*
 * Checks how install_exception builds its message from a format text with numbered placeholders
 * and arguments. Building the message must not itself fail: a mismatch, a malformed text or an
 * argument that cannot be printed gives one fixed sentence. A single text without arguments is
 * taken literally, and the message survives copying and throwing.
 */
#include "install/InstallException.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

using bw::bm::install::install_exception;
namespace fs = std::filesystem;

namespace {

// Its output operator throws, which stands for an argument that fails while it is being written
// into the message.
struct Unprintable {};
std::ostream& operator<<(std::ostream&, const Unprintable&) { throw std::runtime_error("cannot print"); }

constexpr const char* kFormattingFailed = "An error occurred while formatting the error message";

}  // namespace

TEST(InstallException, FormatsTextsNumbersAndQuotedPaths) {
    // A string goes in bare, while a path is quoted and uses & as escape sign: an inner quote
    // becomes &" and & becomes &&, so /d& is shown as "/d&&". Numbers in the placeholders decide
    // the order, so %2% may come before %1%.
    const struct {
        install_exception error;
        std::string expected;
    } cases[] = {
        {install_exception("Failed to create directory at %1%", std::string("C:\\Data")),
         "Failed to create directory at C:\\Data"},
        {install_exception("Failed to create directory at %1%", fs::path("C:\\Data")),
         "Failed to create directory at \"C:\\Data\""},
        {install_exception("Cannot move %1% to %2%", fs::path("/a \"b\" & c"), fs::path("/d&")),
         "Cannot move \"/a &\"b&\" && c\" to \"/d&&\""},
        {install_exception("Copied %1% of %2% files", 3, 10u), "Copied 3 of 10 files"},
        {install_exception("Offset %2% before %1%", -7, std::uint64_t(18446744073709551615u)),
         "Offset 18446744073709551615 before -7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(std::string(c.error.what()), c.expected);
    }
}

TEST(InstallException, FormattingFailuresGiveTheFixedMessage) {
    // Too few arguments, too many, an unfinished placeholder and a throwing argument all end in
    // the same message.
    const struct {
        const char* label;
        install_exception error;
    } cases[] = {
        {"placeholder without argument", install_exception("Moving %1% to %2%", std::string("a"))},
        {"argument without placeholder", install_exception("No placeholders here", 1)},
        {"malformed format text", install_exception("Broken %1", 1)},
        {"argument that cannot be written", install_exception("Value %1%", Unprintable{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(c.error.what(), kFormattingFailed);
    }
}

TEST(InstallException, PlainTextsAndCopies) {
    // Typed as const char* so that the constructor for C texts is the one called with null.
    const char* nullText = nullptr;
    EXPECT_STREQ(install_exception(nullText).what(), "Unknown exception");
    EXPECT_STREQ(install_exception("No hash for this file.").what(), "No hash for this file.");
    // Without arguments there is no formatting, so a stray %1% stays as it is and causes no error.
    EXPECT_STREQ(install_exception(std::string("moved %1% in")).what(), "moved %1% in");

    const install_exception original("Error closing file %1%", fs::path("a/b"));
    install_exception copy = original;
    EXPECT_STREQ(copy.what(), "Error closing file \"a/b\"");
    try {
        // Throws the copy and catches it by base reference, so what() has to work through
        // std::exception.
        throw copy;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Error closing file \"a/b\"");
    }
}
