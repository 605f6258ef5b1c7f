/*
 * Checks how a pipe name becomes a socket path below the runtime folder: a backslash turns into a
 * folder separator, valid UTF-8 passes unchanged, and unusable names raise an exception. A table
 * gives the expected path or the kind of error, and one loop sorts the exceptions into those
 * kinds.
 */
#include "ipc/PipePath.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <functional>

#include "platform/RuntimeDir.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"

namespace bw::bm::ipc {
namespace {

namespace bp = bw::platform;

TEST(PipePath, MapsNamesUnderTheRuntimeFolder) {
    const auto base = bp::runtimeDir();
    enum class Error { None, InvalidUtf8, InvalidCodePoint, Win32 };
    struct Case {
        std::string name;
        std::string relative;
        Error error;
        // Stays 0 except for Win32 errors; the loop compares it in every case.
        bp::DWORD code = 0;
    };
    // A lone c3 is the start of a two-byte sequence that never ends, and ed a0 80 would be U+D800,
    // a surrogate. The last name alone uses up the whole permitted length, so it cannot fit behind
    // the runtime folder.
    const Case cases[] = {
        {"BrindleManager.TrayAgent", "BrindleManager.TrayAgent", Error::None},
        {"BrindleManagerBridge.Main", "BrindleManagerBridge.Main", Error::None},
        {"com.bw.core\\tray.socket", "com.bw.core/tray.socket", Error::None},
        {"caf\xc3\xa9\\\xe2\x82\xac", "caf\xc3\xa9/\xe2\x82\xac", Error::None},
        {"bad\xff", "", Error::InvalidUtf8},
        {"bad\xc3", "", Error::InvalidUtf8},
        {"surrogate\xed\xa0\x80", "", Error::InvalidCodePoint},
        {"..", "", Error::Win32, bp::ERROR_INVALID_NAME},
        {"a\\..\\b", "", Error::Win32, bp::ERROR_INVALID_NAME},
        {"a\\\\b", "", Error::Win32, bp::ERROR_INVALID_NAME},
        {"", "", Error::Win32, bp::ERROR_INVALID_NAME},
        {std::string(bp::maxSocketPathLength(), 'n'), "", Error::Win32, bp::ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error got = Error::None;
        bp::DWORD code = 0;
        std::filesystem::path path;
        try {
            path = pipePath(c.name);
        } catch (const utf8::invalid_utf8&) {
            got = Error::InvalidUtf8;
        } catch (const utf8::not_enough_room&) {
            // The UTF-8 library reports a sequence cut off by the end of the text with this
            // separate type, so both count as invalid UTF-8.
            got = Error::InvalidUtf8;
        } catch (const utf8::invalid_code_point&) {
            got = Error::InvalidCodePoint;
        } catch (const bp::Win32Error& e) {
            got = Error::Win32;
            code = e.code();
        }
        EXPECT_EQ(got, c.error);
        EXPECT_EQ(code, c.code);
        if (c.error == Error::None) EXPECT_EQ(path, base / c.relative);
    }
    // Mapping a name makes no folder; the listener makes them when it binds.
    EXPECT_FALSE(std::filesystem::exists(base / "com.bw.core"));
}

}  // namespace
}  // namespace bw::bm::ipc
