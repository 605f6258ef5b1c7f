#pragma once
// Removal of a product that the legacy installer put on the machine, silently, forwarding the
// installer's progress messages to the task's progress.
#include "deployment2/Status.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bw::bm::install::internal {

using LegacyProgress = std::function<bool(deployment2::ReportKind kind, std::uint64_t value, const std::string& text)>;
using LegacyDescriptor = std::map<std::string, std::string>;

// Messages and replies of the external user-interface handler.
namespace legacy_ui {
inline constexpr std::uint32_t kMessageFilter = 234913659;
inline constexpr std::uint32_t kFatalExit = 0, kError = 1, kWarning = 2, kUser = 3, kInfo = 4, kFilesInUse = 5,
                               kResolveSource = 6, kOutOfDiskSpace = 7, kActionStart = 8, kActionData = 9,
                               kProgress = 10, kCommonData = 11, kInitialize = 12, kTerminate = 13, kShowDialog = 14,
                               kRmFilesInUse = 25, kInstallStart = 26, kInstallEnd = 27;
inline constexpr std::uint32_t kOk = 0, kOkCancel = 1, kAbortRetryIgnore = 2, kYesNoCancel = 3, kYesNo = 4,
                               kRetryCancel = 5;
inline constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDYES = 6, IDNO = 7;
// How often one message text is answered with IDRETRY before the removal gives up.
inline constexpr int kMaxRetries = 3;
// The message type argument of a handler call.
constexpr std::uint32_t message(std::uint32_t type, std::uint32_t buttons = kOk) { return (type << 24) | buttons; }
}  // namespace legacy_ui

struct LegacyUIContext {
    LegacyProgress progress;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t ticksPerAction = 0;
    std::uint32_t direction = 0;
    // IDRETRY answers given so far, by message text.
    std::map<std::string, int> retries;

    // The reply to one message.
    int InstallUIHandler(std::uint32_t messageType, const char* message);
};

// The product code of the descriptor's "ProductInstanceLegacyData", none when the key is absent.
std::optional<std::wstring> readLegacyDescriptor(const LegacyDescriptor& descriptor);

// Removes the legacy product named by the descriptor; throws std::runtime_error on failure.
void uninstallLegacyProduct(const std::string& productInstanceId, const std::vector<std::string>& instances,
                            const LegacyDescriptor& descriptor, const LegacyProgress& progress);

// The handler given to the installer; `context` is a LegacyUIContext.
int sInstallUIHandler(void* context, std::uint32_t messageType, const char* message);

// A progress message: updates the counters, reports a reset; always the default reply.
int handleLegacyInstallMessage(LegacyUIContext& context, std::uint32_t messageType, const char* message);

// The fields 0 to 4 of a progress message ("1: 0 2: 1500 ..."), missing ones 0. An index of 5 or
// more throws std::runtime_error "Incorrect field index".
std::array<std::uint32_t, 5> parseProgressFields(const std::string& text);

}  // namespace bw::bm::install::internal
