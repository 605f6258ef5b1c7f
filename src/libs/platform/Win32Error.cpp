/*
 * Win32 error codes are kept per thread, derived from errno values and turned into text or
 * exceptions here. An errno failure goes through win32FromErrno to a code, and Win32Error joins
 * the caller's message with a text for that code. Two text sources exist: a sorted table of
 * Windows texts, and a few replacements for pipe codes that only the exception text uses. The
 * last-error slot stands apart: neither the mapping nor the throwing functions write it.
 */
#include "platform/Win32Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace bw::platform {

namespace {

// Each thread starts with ERROR_SUCCESS and sees only its own value. Reading does not reset it, so
// it is meaningful only right after a call that reported failure.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// The view points at a string literal, so a text handed out by errorText stays valid for the whole
// run of the program.
struct TextEntry {
    DWORD code;
    std::string_view text;
};

// Sorted by code for the binary search below.
constexpr TextEntry kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {160, "One or more arguments are not correct."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {303, "The file cannot be opened because it is in the process of being deleted."},
    {353, "The maximum number of sessions has been reached."},
    {534, "Arithmetic result exceeded 32 bits."},
    {535, "There is a process on other end of the pipe."},
    {740, "The requested operation requires elevation."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1225, "The remote computer refused the network connection."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1307, "This security ID may not be assigned as the owner of this object."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1400, "Invalid window handle."},
    {1444, "The thread identifier is invalid."},
    {1460, "This operation returned because the timeout period expired."},
    {1630, "Data of this type is not supported."},
    {1921, "The name of the file cannot be resolved by the system."},
};

// The comparison is strict, so a duplicate code fails as well as a misplaced one; either would
// make the binary search miss an entry or hide one.
constexpr bool sortedByCode() {
    for (std::size_t i = 1; i < std::size(kTexts); ++i) {
        if (kTexts[i - 1].code >= kTexts[i].code) return false;
    }
    return true;
}
// A new text put in the wrong place stops the build instead of failing at lookup.
static_assert(sortedByCode(), "error texts must stay sorted by code");

}  // namespace

DWORD getLastError() noexcept { return t_lastError; }
void setLastError(DWORD code) noexcept { t_lastError = code; }

// Many errno values share one code, so the mapping cannot be reversed. It only returns the code: a
// caller that wants it as the last error must store it, as waitEngine does after a failed poll.
DWORD win32FromErrno(int err) noexcept {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT:
        case ENXIO: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        // EISDIR belongs here because Windows answers an attempt to open a directory as a plain
        // file with "access denied".
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        // This gives 80, not ERROR_ALREADY_EXISTS (183), so callers that test for an existing file
        // after an errno failure must compare with 80.
        case EEXIST: return ERROR_FILE_EXISTS;
        // An exhausted user quota is reported like a full disk.
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        // ETXTBSY, from writing to a program that is running, matches the sharing violation
        // Windows gives for a file in use.
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EAGAIN: return ERROR_LOCK_VIOLATION;  // a refused non-blocking lock
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EINVAL:
        case ESPIPE: return ERROR_INVALID_PARAMETER;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EIO: return ERROR_IO_DEVICE;
        // Both mean the peer is gone. In a Win32Error the resulting 109 reads "the other end
        // closed the connection".
        case EPIPE:
        case ECONNRESET: return ERROR_BROKEN_PIPE;
        case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
        case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
        // This is 1460, which differs from both WAIT_TIMEOUT_ERROR (258) and ERROR_SEM_TIMEOUT
        // (121).
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
        // On Linux ENOTSUP has the same value, so it is covered here and a case of its own would
        // not compile.
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        // waitEngine handles EINTR before mapping, so an interrupted wait does not end up as this
        // code.
        case ECANCELED:
        case EINTR: return ERROR_OPERATION_ABORTED;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case EFAULT: return ERROR_NOACCESS;
        case E2BIG: return ERROR_BAD_ARGUMENTS;
        case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
        case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ENODEV: return ERROR_INVALID_DRIVE;
        default: return ERROR_GEN_FAILURE;
    }
}

// Finds the first entry whose code is not below the one asked for, then checks for an exact match.
// For 7 the search stops at the entry for 8, which differs, so the result is nullopt.
std::optional<std::string_view> errorText(DWORD code) noexcept {
    const auto* end = std::end(kTexts);
    const auto* it =
        std::lower_bound(std::begin(kTexts), end, code, [](const TextEntry& e, DWORD c) { return e.code < c; });
    // The end test must come first: a code above 1921 yields `end`, which must not be
    // dereferenced.
    if (it == end || it->code != code) return std::nullopt;
    return it->text;
}

// Uses the Windows table only, so 109 gives "The pipe has been ended.\r\n" here although a
// Win32Error with the same code is worded differently.
std::optional<std::string> formatMessage(DWORD code) {
    auto text = errorText(code);
    if (!text) return std::nullopt;
    std::string out(*text);
    out += "\r\n";
    return out;
}

namespace {

// The Windows texts of the pipe codes name Windows objects; here they are sockets.
std::optional<std::string_view> linuxErrorText(DWORD code) {
    // Only codes whose Windows wording would mislead are listed; nullopt sends describe on to the
    // general table.
    switch (code) {
        case 109: return "the other end closed the connection";
        case 230: return "the connection is in a state that does not allow this";
        case 231: return "another process of this user already listens on it";
        case 232: return "the connection is closing";
        case 233: return "nobody is connected at the other end";
        case 535: return "a process is already connected at the other end";
        default: return std::nullopt;
    }
}

// Builds what() for Win32Error, with the socket wording taking precedence over the Windows one.
// For the message "open x", code 2 gives "open x: The system cannot find the file specified."
std::string describe(const std::string& message, DWORD code) {
    auto text = linuxErrorText(code);
    if (!text) text = errorText(code);
    std::string out = message;
    out += ": ";
    if (text) {
        out += *text;
    } else {
        // Without any text the number is kept, so code 7 gives "open x: error 7" and the failure
        // can still be identified.
        out += "error " + std::to_string(code);
    }
    return out;
}
}  // namespace

// The text is fixed at construction, while the code is stored unchanged, so handlers should test
// code() and not parse what().
Win32Error::Win32Error(const std::string& message, DWORD code)
        : std::runtime_error(describe(message, code)), code_(code) {}

// The errno value comes in as an argument and errno itself is not read, so allocations made while
// building the exception cannot change the reported cause. It throws even for 0, which maps to
// ERROR_SUCCESS.
void throwErrno(const std::string& message, int err) { throw Win32Error(message, win32FromErrno(err)); }
// For failures that already have a Win32 code: it is used as given, without the errno mapping.
void throwWin32(const std::string& message, DWORD code) { throw Win32Error(message, code); }

}  // namespace bw::platform
