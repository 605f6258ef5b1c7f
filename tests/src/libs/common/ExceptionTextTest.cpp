/*
 * Checks how an exception and the exceptions nested in it become one text. The tests build chains
 * with throwAround, hold them as an exception_ptr through captured, and compare what
 * describeException, exceptionCauses and the two error formatters make of them. The program's own
 * messages come first, joined by "Cause:", while library and platform texts move to the end behind
 * "Details:". The chain has a maximum length and also ends where a link points back to an earlier
 * one.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/ExceptionText.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"

namespace {

namespace utils = bw::bm::utils;

// A platform-style error whose text names a code: a detail, whatever it wraps.
struct CodedError : std::runtime_error, utils::TechnicalDetail {
    using std::runtime_error::runtime_error;
};

// Throws `outer` with the exception that `inner` throws nested in it.
template <class Outer>
[[noreturn]] void throwAround(const Outer& outer, const std::function<void()>& inner) {
    try {
        inner();
    } catch (...) {
        // This must run inside the handler, because it takes the exception being handled as the
        // nested one. What it throws derives from both Outer and std::nested_exception, so
        // handlers for Outer still match.
        std::throw_with_nested(outer);
    }
    // Reached only when inner returns without throwing; it keeps the [[noreturn]] promise in that
    // case too.
    throw outer;
}

// Runs thrower and returns what it threw, of whatever type, or null if it returned normally. The
// pointer keeps the exception alive, so a test can rethrow it long after this handler has ended.
std::exception_ptr captured(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(ExceptionText, DescribesTheChainOwnTextsFirstAndLibraryTextsLast) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string text;
    };
    // Thrown below as a plain std::runtime_error, so only the text itself, not the type, can mark
    // it as a detail.
    const std::string json = "[json.exception.parse_error.101] parse error at line 1, column 1";
    const Case cases[] = {
        {"plain", [] { throw std::runtime_error("Disk full"); }, "Disk full"},
        {"two own levels",
         [] {
             throwAround(std::runtime_error("Make error."),
                         [] { throw std::runtime_error("Unable to download revision content."); });
         },
         "Make error.\nCause: Unable to download revision content."},
        {"library text in the middle goes last",
         [&] {
             // The std::system_error sits between two messages of the program, yet its text is
             // printed after both; the innermost message moves up and becomes the cause.
             throwAround(std::runtime_error("Install failed."), [&] {
                 throwAround(std::system_error(std::make_error_code(std::errc::permission_denied), "open"),
                             [] { throw std::logic_error("The destination is not writable."); });
             });
         },
         "Install failed.\nCause: The destination is not writable.\nDetails: open: Permission denied"},
        {"json text is a detail",
         [&] {
             throwAround(std::runtime_error("Error parsing package create body."),
                         [&] { throw std::runtime_error(json); });
         },
         "Error parsing package create body.\nDetails: " + json},
        {"only a library text stands unmarked",
         [] { throw std::filesystem::filesystem_error("cannot open", std::make_error_code(std::errc::io_error)); },
         std::filesystem::filesystem_error("cannot open", std::make_error_code(std::errc::io_error)).what()},
        {"a coded platform text under its explanation",
         [] {
             // The outer exception is a TechnicalDetail, so the inner message takes the lead and
             // stands without a "Cause:" mark.
             throwAround(CodedError("Unable to create a named pipe; Error code 231; All pipe instances are busy."),
                         [] { throw std::runtime_error("The socket /run/x is in use by another process."); });
         },
         "The socket /run/x is in use by another process.\nDetails: Unable to create a named pipe; Error code 231; "
         "All pipe instances are busy."},
        {"repeated and empty texts are left out",
         [] {
             // Four levels shrink to two lines: the second repeats the first, the third is empty,
             // and the innermost is a library text that goes last as a detail.
             throwAround(std::runtime_error("Step failed."), [] {
                 throwAround(std::runtime_error("Step failed."), [] {
                     throwAround(std::runtime_error(""), [] {
                         throw boost::property_tree::ptree_bad_data("conversion of data to type \"int\" failed", 1);
                     });
                 });
             });
         },
         "Step failed.\nDetails: conversion of data to type \"int\" failed"},
        {"a cause that is no standard exception", [] { throwAround(std::runtime_error("Outer."), [] { throw 42; }); },
         "Outer.\nDetails: Unknown exception"},
        {"the system's own types among the standard ones",
         [] {
             // UiFriendlyException contributes its technical text here, and "Choose another
             // folder." stays out. The two details below it keep their order in the chain, outer
             // before inner.
             throwAround(std::runtime_error("Unable to install Brindle Sample."), [] {
                 throwAround(
                     utils::UiFriendlyException("The plug-ins folder is read-only.", "Choose another folder."), [] {
                         throwAround(CodedError("Error code 5; Access is denied."), [] {
                             throw std::system_error(std::make_error_code(std::errc::read_only_file_system), "mkdir");
                         });
                     });
             });
         },
         "Unable to install Brindle Sample.\nCause: The plug-ins folder is read-only.\n"
         "Details: Error code 5; Access is denied.\nDetails: mkdir: " +
             std::make_error_code(std::errc::read_only_file_system).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr error = captured(c.thrower);
        // A null pointer would mean the case threw nothing, and describeException would then
        // answer "Unknown exception" instead of showing that mistake.
        ASSERT_TRUE(error);
        EXPECT_EQ(utils::describeException(error), c.text);
    }
}

TEST(ExceptionText, ChainIsBoundedAndNonStandardExceptionsAreNamed) {
    std::function<void()> deep = [] { throw std::runtime_error("level 0"); };
    // Wraps the chain 99 times, giving 100 links from level 99 outside to level 0 inside. Each
    // lambda captures deep by value and so keeps the previous step; captured by reference, it
    // would call itself without end.
    for (int level = 1; level < 100; ++level)
        deep = [deep, level] { throwAround(std::runtime_error("level " + std::to_string(level)), deep); };
    const std::exception_ptr error = captured(deep);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const auto chain = utils::exceptionCauses(e);
        // The limit cuts the inner end of the chain: the front is still level 99, the exception
        // that was actually caught.
        ASSERT_EQ(chain.size(), static_cast<std::size_t>(utils::kMaxExceptionCauses));
        EXPECT_EQ(chain.front().text, "level 99");
        EXPECT_FALSE(chain.front().detail);
    }
    // An int has no what(), and a null pointer holds no exception at all; both give the same fixed
    // text.
    EXPECT_EQ(utils::describeException(captured([] { throw 7; })), "Unknown exception");
    EXPECT_EQ(utils::describeException(std::exception_ptr()), "Unknown exception");
}

// A cause the test can point anywhere, back at an outer link included.
struct ExceptionTextLoopLink : std::runtime_error, std::nested_exception {
    using std::runtime_error::runtime_error;
};

TEST(ExceptionText, ACauseThatLoopsBackEndsTheChain) {
    const std::nested_exception none;  // made outside a handler: holds no cause
    const std::exception_ptr outer = captured([] { throw ExceptionTextLoopLink("Step A failed."); });
    std::exception_ptr inner;
    try {
        // Rethrowing A makes it the exception being handled, which the nested_exception base of B
        // records as its cause when B is constructed.
        std::rethrow_exception(outer);
    } catch (const ExceptionTextLoopLink&) {
        inner = captured([] { throw ExceptionTextLoopLink("Step B failed."); });  // B's cause is A
    }
    ExceptionTextLoopLink* outerLink = nullptr;
    try {
        std::rethrow_exception(inner);
    } catch (const ExceptionTextLoopLink&) {
        // Built while B is being handled, so it holds B; assigning it to A below closes the loop.
        const std::nested_exception pointsAtB;
        try {
            std::rethrow_exception(outer);
        } catch (ExceptionTextLoopLink& a) {
            // The pointer is used after this handler has ended, which works because outer still
            // owns the object.
            outerLink = &a;
            static_cast<std::nested_exception&>(a) = pointsAtB;  // A's cause is B: A, B, A, ...
        }
    }
    ASSERT_NE(outerLink, nullptr);
    // Confirms that the loop is in place. Without it the checks below would pass over an ordinary
    // chain and prove nothing about loops.
    ASSERT_EQ(outerLink->nested_ptr(), inner);
    try {
        std::rethrow_exception(outer);
    } catch (const std::exception& e) {
        std::vector<std::string> texts;
        // Each link is listed once: the walk ends where A would come up again, well before a
        // length limit would show as repeated texts.
        for (const auto& cause : utils::exceptionCauses(e)) texts.push_back(cause.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"Step A failed.", "Step B failed."}));
    }
    EXPECT_EQ(utils::describeException(outer), "Step A failed.\nCause: Step B failed.");
    // A and B own each other through their exception_ptr members, so their reference counts would
    // not reach zero unless one link is cleared.
    static_cast<std::nested_exception&>(*outerLink) = none;  // no loop of owners left behind
}

TEST(ExceptionText, ErrorDisplaysCarryTheCauses) {
    const std::exception_ptr plain = captured([] {
        throwAround(std::runtime_error("The deployment service was unable to perform the mandatory setup"),
                    [] { throw std::runtime_error("Cannot connect to the deployment service."); });
    });
    try {
        std::rethrow_exception(plain);
    } catch (const std::exception& e) {
        EXPECT_EQ(utils::formatException(e),
                  "An error occurred in Brindle Manager (tray agent): The deployment service was unable to perform "
                  "the mandatory setup\nCause: Cannot connect to the deployment service.");
    }
    const std::exception_ptr friendly = captured([] {
        // With one text the technical and user messages are equal, which alone would give no
        // technical section. The nested cause makes the described chain differ from the user
        // message, so the section appears and starts by repeating that message.
        throwAround(utils::UiFriendlyException("Application Illustrator is running, please quit it and try again."),
                    [] { throw std::runtime_error("process 42 holds the file"); });
    });
    try {
        // The thrown object derives from UiFriendlyException and std::nested_exception, so the
        // handler below matches it and the formatter can still reach the cause through the
        // reference.
        std::rethrow_exception(friendly);
    } catch (const utils::UiFriendlyException& e) {
        EXPECT_EQ(utils::formatUiFriendlyException(e),
                  "An error occurred in Brindle Manager (tray agent): Application Illustrator is running, please quit "
                  "it and try again.\nTechnical details:\nApplication Illustrator is running, please quit it and try "
                  "again.\nCause: process 42 holds the file");
    }
}

}  // namespace
