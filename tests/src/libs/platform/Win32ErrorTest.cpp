/*
 * Pins the values other code compares against: the Win32 code for an errno, the English text for a
 * code, and a last error kept per thread. The tests share no state; the last one sets the code it
 * reads.
 */
#include "platform/Win32Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace bw::platform {
namespace {

TEST(Win32Error, ErrnoMapsToTheCodesCallersTest) {
    // Several errnos share a code, as EACCES and EPERM do, so the table cannot be read backwards.
    struct Case {
        int err;
        DWORD code;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EBUSY, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_FILE_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {EBADF, ERROR_INVALID_HANDLE},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EHOSTDOWN, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(win32FromErrno(c.err), c.code);
    }
}

TEST(Win32Error, FormatMessageGivesEnglishTextWithLineBreak) {
    EXPECT_EQ(formatMessage(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
    EXPECT_EQ(formatMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(formatMessage(ERROR_ALREADY_EXISTS), "Cannot create a file when that file already exists.\r\n");
    EXPECT_EQ(formatMessage(ERROR_MORE_DATA), "More data is available.\r\n");
    EXPECT_EQ(formatMessage(0xDEADu), std::nullopt);
    // errorText gives the sentence without the line break that formatMessage ends with, which is
    // the form what() shows after the colon.
    EXPECT_EQ(errorText(ERROR_DISK_FULL), "There is not enough space on the disk.");

    Win32Error e("Cannot open x", ERROR_SHARING_VIOLATION);
    EXPECT_EQ(e.code(), ERROR_SHARING_VIOLATION);
    EXPECT_STREQ(e.what(),
                 "Cannot open x: The process cannot access the file because it is being used by another process.");
}

TEST(Win32Error, LastErrorIsPerThread) {
    setLastError(ERROR_ACCESS_DENIED);
    // 1234 is neither expected value, so seen proves that the new thread read its own fresh code.
    DWORD seen = 1234;
    std::thread([&] { seen = getLastError(); }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace bw::platform
