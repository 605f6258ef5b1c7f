/*
 * Checks what a handler can learn from the package exceptions when it knows only their base types:
 * the message from what() and a JSON object of details found by a cast from std::exception. The
 * two detailsOf helpers do that lookup, one for a caught exception and one for an exception_ptr,
 * and the tests compare the result with literal JSON. The same details are then expected after an
 * exception has crossed threads, been wrapped by std::throw_with_nested, or been copied.
 */
#include "bmcore/zep/model/PackageExceptions.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zep = bw::bm::zep;
using nlohmann::json;

namespace {

// What the bridge does: find the details through std::exception alone.
json detailsOf(const std::exception& e) {
    // A cross cast on the run-time type: it finds the mix-in in a plain package exception and also
    // in the wrapper type that std::throw_with_nested derives from it. The pointer form gives null
    // on a miss instead of throwing bad_cast.
    const auto* withJson = dynamic_cast<const zep::ExceptionWithAdditonalJSON*>(&e);
    // A type without the mix-in ends in an error, so it cannot be confused with an exception whose
    // details are an empty object.
    if (!withJson) throw std::logic_error("no details");
    return withJson->additionalJSON();
}

json detailsOf(const std::exception_ptr& ptr) {
    try {
        // The pointer must not be null. Anything not derived from std::exception passes the
        // handler below and reaches the caller.
        std::rethrow_exception(ptr);
    } catch (const std::exception& e) {
        // The details are returned by value, so they stay usable after the exception object is
        // gone.
        return detailsOf(e);
    }
}

}  // namespace

TEST(PackageExceptions, DetailsOfEachKind) {
    // Each case throws from a function instead of holding an exception object, so one table can
    // cover several exception types without slicing them.
    struct Case {
        const char* label;
        std::function<void()> raise;
        const char* message;
        json details;
    };
    // A key is expected only when its constructor argument was given: none for a message alone,
    // "id" for an instance id, and both resource keys together even when the revision is empty.
    const Case cases[] = {
        {"message alone", [] { throw zep::PackageException("Push error."); }, "Push error.", json::object()},
        {"instance id", [] { throw zep::PackageException("Install instance doesnt exist.", 5); },
         "Install instance doesnt exist.", json{{"id", 5}}},
        {"negative instance id", [] { throw zep::PackageException("x", -3); }, "x", json{{"id", -3}}},
        {"resource",
         [] {
             throw zep::PackageException("Unable to get latest package revision.", {"p1", ""});
         },
         "Unable to get latest package revision.",
         json{{"resource_package_id", "p1"}, {"resource_package_revision_id", ""}}},
        {"id and resource",
         [] {
             throw zep::PackageException("Push error.", 42, {"p1", "r7"});
         },
         "Push error.", json{{"id", 42}, {"resource_package_id", "p1"}, {"resource_package_revision_id", "r7"}}},
        {"format",
         [] {
             // The version is passed as three numbers but reported as one string, so {2, 0, 0}
             // becomes "2.0.0".
             throw zep::PackageFormatException("Unsupported ZEP manifest format.", {"json.standard", {2, 0, 0}});
         },
         "Unsupported ZEP manifest format.",
         json{{"manifest_format", {{"name", "json.standard"}, {"version", "2.0.0"}}}}},
        {"ownership",
         [] {
             // The owner id 9 is reported under the same "id" key as an instance id.
             throw zep::OwnershipConflictException(
                 "Package cannot be created due to files being owned by another package.", 9);
         },
         "Package cannot be created due to files being owned by another package.", json{{"id", 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.raise();
            // FAIL() returns from the test, so the cases after this one do not run.
            FAIL() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
            const auto details = detailsOf(e);
            EXPECT_TRUE(details.is_object());
            EXPECT_EQ(details, c.details);
        }
    }
}

// std::launch::async forces the task onto a thread of its own; a deferred task would run inside
// get() on the calling thread.
TEST(PackageExceptions, DetailsSurviveExceptionPtrAcrossThreads) {
    // Thrown in a task on one thread, carried by a future, rethrown on a third thread.
    auto future = std::async(std::launch::async, []() -> int {
        throw zep::PackageException("Push error.", 42, {"p1", "r7"});
    });
    std::exception_ptr stored;
    try {
        future.get();
    } catch (...) {
        // The stored pointer keeps the exception alive after this handler ends.
        stored = std::current_exception();
    }
    // Fatal on purpose, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(stored);

    json seen;
    std::string message;
    // An exception leaving a thread function would terminate the process. The catch-all prevents
    // that, and the strings and JSON left empty then fail the checks below.
    std::thread reader([&] {
        try {
            std::rethrow_exception(stored);
        } catch (const zep::PackageException& e) {
            message = e.what();
            seen = e.additionalJSON();
        } catch (...) {}
    });
    // The join must come before the checks, since the thread writes message and seen by reference.
    reader.join();
    EXPECT_EQ(message, "Push error.");
    // The extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(seen, (json{{"id", 42}, {"resource_package_id", "p1"}, {"resource_package_revision_id", "r7"}}));

    // Same for the format exception stored with make_exception_ptr.
    const auto formatPtr =
        std::make_exception_ptr(zep::PackageFormatException("Malformed file entry: a", {"json.standard", {1, 0, 3}}));
    json formatDetails;
    std::thread([&] { formatDetails = detailsOf(formatPtr); }).join();
    EXPECT_EQ(formatDetails["manifest_format"]["version"], "1.0.3");
}

TEST(PackageExceptions, NestedFormKeepsDetailsAndCause) {
    // std::throw_with_nested has to run inside the handler to capture the runtime_error. The
    // object it throws derives from both PackageException and std::nested_exception, which is why
    // the handlers below can each catch it by a different base.
    const auto throwNested = [] {
        try {
            throw std::runtime_error("HTTP 503");
        } catch (...) {
            std::throw_with_nested(zep::PackageException("Make error.", {"p1", "r9"}));
        }
    };
    const json expected{{"resource_package_id", "p1"}, {"resource_package_revision_id", "r9"}};

    // Caught as the package exception: same details as the plain one.
    try {
        throwNested();
    } catch (const zep::PackageException& e) {
        EXPECT_STREQ(e.what(), "Make error.");
        EXPECT_EQ(e.additionalJSON(), expected);
    }

    // Found through std::exception and through the mix-in.
    try {
        throwNested();
    } catch (const std::exception& e) {
        EXPECT_EQ(detailsOf(e), expected);
    }
    try {
        throwNested();
    } catch (const zep::ExceptionWithAdditonalJSON& e) {
        EXPECT_EQ(e.additionalJSON(), expected);
    }

    // Caught as nested_exception: the cause comes back.
    try {
        throwNested();
    } catch (const std::nested_exception& n) {
        try {
            n.rethrow_nested();
            FAIL() << "no cause";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "HTTP 503");
        }
    }

    // Nested inside an exception_ptr and opened on another thread: details and cause both travel.
    std::exception_ptr stored;
    // This thread has ended before the next one starts, so the exception outlives the thread that
    // threw it.
    std::thread([&] {
        try {
            throwNested();
        } catch (...) {
            stored = std::current_exception();
        }
    }).join();
    json details;
    std::string cause;
    std::thread([&] {
        try {
            std::rethrow_exception(stored);
        } catch (const std::exception& e) {
            details = detailsOf(e);
            try {
                // Does nothing when no cause is attached; cause would then stay empty and fail the
                // last check.
                std::rethrow_if_nested(e);
            } catch (const std::exception& inner) {
                cause = inner.what();
            }
        }
    }).join();
    EXPECT_EQ(details, expected);
    EXPECT_EQ(cause, "HTTP 503");
}

TEST(PackageExceptions, FormatExceptionNestedOverAnotherPackageException) {
    // A wrapper over a wrapper: each level keeps its own details.
    try {
        try {
            throw zep::PackageFormatException("Unsupported ZEP manifest format.", {"other", {1, 0, 0}});
        } catch (...) {
            std::throw_with_nested(zep::PackageException("Unable to get package revision.", {"p", "r"}));
        }
    } catch (const std::exception& outer) {
        // The outer level answers with its resource keys only; the manifest format is reached by
        // rethrowing the nested exception.
        EXPECT_EQ(detailsOf(outer)["resource_package_revision_id"], "r");
        try {
            std::rethrow_if_nested(outer);
            FAIL() << "no cause";
        } catch (const std::exception& inner) {
            EXPECT_EQ(detailsOf(inner), (json{{"manifest_format", {{"name", "other"}, {"version", "1.0.0"}}}}));
        }
    }
}

TEST(PackageExceptions, CopiesKeepEveryField) {
    const zep::PackageException original("Push error.", 7, {"a", "b"});
    const zep::PackageException copy = original;
    EXPECT_EQ(copy.instanceId(), 7);
    EXPECT_EQ(copy.resource(), (zep::PackageException::Resource{"a", "b"}));
    EXPECT_STREQ(copy.what(), "Push error.");

    const zep::OwnershipConflictException owner("x", -1);
    // auto keeps the derived type, so ownerId() is still available. The id -1 is reported like any
    // other, not taken as absent.
    const auto ownerCopy = owner;
    EXPECT_EQ(ownerCopy.ownerId(), -1);
    EXPECT_EQ(ownerCopy.additionalJSON(), (json{{"id", -1}}));
}
