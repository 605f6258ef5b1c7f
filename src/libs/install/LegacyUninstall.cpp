/*
 * Removes a product through the platform's legacy installer and answers the installer's messages
 * without a user. The product code comes from the descriptor; once no other session holds the
 * installer's mutex, a handler is registered with a context that lives for this one call. While
 * the removal runs, the installer calls back with messages, which update the progress counters or
 * get a fixed reply, with retries limited per message text. The earlier handler and UI level are
 * put back before the result is judged.
 */
#include "install/LegacyUninstall.h"

#include "bmcore/logging/Log.h"
#include "common/Utf8.h"
#include "platform/Handle.h"
#include "platform/LegacyInstaller.h"
#include "platform/Synch.h"
#include "platform/Win32Error.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bw::bm::install::internal {

namespace {

namespace ui = legacy_ui;

constexpr const char* kLegacyMutexName = "Global\\_MSIExecute";
constexpr bw::platform::DWORD kLegacyMutexWaitMs = 1000;

// The low four bits carry the button set: 0x35 gives 5. The top byte, read in InstallUIHandler,
// carries the kind of message.
int legacyButtons(std::uint32_t messageType) { return static_cast<int>(messageType & 0x0F); }

// Picks the reply that gives up, for conditions a retry without a user would not clear. It must be
// one of the offered buttons, hence the switch.
int legacyFilesInUseReply(std::uint32_t messageType) {
    switch (legacyButtons(messageType)) {
        case ui::kOk: return ui::IDOK;
        case ui::kAbortRetryIgnore: return ui::IDABORT;
        case ui::kYesNo: return ui::IDNO;
        default: return ui::IDCANCEL;
    }
}

// The counterpart that carries on: retry where it is offered, otherwise yes or OK.
int legacyDefaultReply(std::uint32_t messageType) {
    switch (legacyButtons(messageType)) {
        case ui::kAbortRetryIgnore:
        case ui::kRetryCancel: return ui::IDRETRY;
        case ui::kYesNoCancel:
        case ui::kYesNo: return ui::IDYES;
        default: return ui::IDOK;
    }
}

// Fails with "MSI Service busy" while another installer session holds its mutex.
void waitForLegacyInstallerIdle() {
    namespace bp = bw::platform;
    const bp::HANDLE mutex = bp::openMutex(bp::SYNCHRONIZE, false, kLegacyMutexName);
    if (!mutex) {
        // No such mutex means that no session is running. Any other failure to open it counts as
        // busy.
        if (bp::getLastError() == bp::ERROR_FILE_NOT_FOUND) return;
        throw std::runtime_error("MSI Service busy");
    }
    const bp::DWORD wait = bp::waitForSingleObject(mutex, kLegacyMutexWaitMs);
    // An abandoned mutex also passes to the waiting thread, so both results need the release. The
    // mutex only serves as a test and is not held during the removal.
    if (wait == bp::WAIT_OBJECT_0 || wait == bp::WAIT_ABANDONED_0) {
        bp::releaseMutex(mutex);
        bp::closeHandle(mutex);
        return;
    }
    bp::closeHandle(mutex);
    throw std::runtime_error("MSI Service busy");
}

// Skips the white space the progress fields may hold before a number or a colon.
void skipLegacyBlanks(const std::string& text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
}

// An unsigned decimal number that fits 32 bits.
bool readLegacyNumber(const std::string& text, std::size_t& at, std::uint32_t& value) {
    skipLegacyBlanks(text, at);
    const std::size_t start = at;
    std::uint64_t v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        v = v * 10 + static_cast<unsigned>(text[at] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
        // 4294967295 is accepted, 4294967296 is not.
        if (v > 0xFFFFFFFFu) return false;
        ++at;
    }
    value = static_cast<std::uint32_t>(v);
    return at > start;
}

// UTF-8 to wide characters, whatever the process's locale; invalid UTF-8 throws.
std::wstring legacyWideText(const std::string& text) {
    // The decoder below reads continuation bytes without a bounds check, so it depends on this
    // test having passed.
    if (!utils::isValidUtf8(text)) throw std::runtime_error("The legacy product code is not valid UTF-8");
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length and the first bits; each further byte adds six. For C3
        // A9, the length is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(static_cast<wchar_t>(c));
        i += length;
    }
    return out;
}

}  // namespace

// Reads "index: value" pairs until one does not parse; "1: 0 2: 500" sets field 1 to 0 and field 2
// to 500. Fields not named stay 0, a repeated index keeps its last value, and an index of 5 or
// more throws.
std::array<std::uint32_t, 5> parseProgressFields(const std::string& text) {
    std::array<std::uint32_t, 5> fields{};
    std::size_t at = 0;
    while (true) {
        // Works on a copy of the position, which is taken over only after a complete pair.
        std::size_t next = at;
        std::uint32_t index = 0;
        std::uint32_t value = 0;
        if (!readLegacyNumber(text, next, index)) break;
        skipLegacyBlanks(text, next);
        if (next >= text.size() || text[next] != ':') break;
        ++next;
        if (!readLegacyNumber(text, next, value)) break;
        if (index >= fields.size()) throw std::runtime_error("Incorrect field index");
        fields[index] = value;
        at = next;
    }
    return fields;
}

// Field 1 selects the action: 0 starts a new count, 1 sets the ticks per action, 2 adds to the
// work done and 3 raises the total. The reply depends on the buttons alone, whatever the text
// holds.
int handleLegacyInstallMessage(LegacyUIContext& context, std::uint32_t messageType, const char* message) {
    const int reply = legacyDefaultReply(messageType);
    if (!message) return reply;
    try {
        const auto fields = parseProgressFields(message);
        switch (fields[1]) {
            case 0: {
                context.total = fields[2];
                context.direction = fields[3];
                context.done = 0;
                // The divisor is kept at 1 or more, since a total of 0 would otherwise divide by
                // zero.
                const double share =
                    std::min(1.0, static_cast<double>(context.done) / std::max<double>(context.total, 1.0));
                if (context.progress)
                    context.progress(deployment2::ReportKind::Progress, static_cast<std::uint64_t>(100.0 * share + 0.5),
                                     "Uninstalling legacy product");
                break;
            }
            case 1: context.ticksPerAction = fields[3] != 0 ? fields[2] : 0; break;
            case 2: context.done += fields[2]; break;
            case 3: context.total += fields[2]; break;
            default: break;
        }
    } catch (...) {
        // A message that cannot be read changes nothing.
    }
    return reply;
}

int LegacyUIContext::InstallUIHandler(std::uint32_t messageType, const char* message) {
    LOG(info) << "[install] Legacy installer: " << (message ? message : "");
    switch (messageType >> 24) {
        case ui::kFilesInUse:
        case ui::kRmFilesInUse:
        case ui::kResolveSource:
        case ui::kOutOfDiskSpace: return legacyFilesInUseReply(messageType);
        case ui::kProgress: return handleLegacyInstallMessage(*this, messageType, message);
        case ui::kShowDialog: return ui::IDOK;
        default: break;
    }
    const int reply = legacyDefaultReply(messageType);
    if (reply != ui::IDRETRY) return reply;
    // The same error answered with a retry again and again would never end the removal.
    int& count = retries[message ? message : ""];
    if (count < ui::kMaxRetries) {
        ++count;
        return ui::IDRETRY;
    }
    // A retry comes only from the two button sets that offer it, so the way out is abort for one
    // and cancel for the other.
    return legacyButtons(messageType) == static_cast<int>(ui::kAbortRetryIgnore) ? ui::IDABORT : ui::IDCANCEL;
}

// The plain function the installer can call; it hands the message to the object behind the context
// pointer. Without a context it replies with the choice that gives up.
int sInstallUIHandler(void* context, std::uint32_t messageType, const char* message) {
    if (!context) {
        LOG(error) << "Unexpected NULL contenxt in InstallUIHAndler";
        return legacyFilesInUseReply(messageType);
    }
    return static_cast<LegacyUIContext*>(context)->InstallUIHandler(messageType, message);
}

std::optional<std::wstring> readLegacyDescriptor(const LegacyDescriptor& descriptor) {
    const auto found = descriptor.find("ProductInstanceLegacyData");
    if (found == descriptor.end()) return std::nullopt;
    return legacyWideText(found->second);
}

void uninstallLegacyProduct(const std::string&, const std::vector<std::string>&, const LegacyDescriptor& descriptor,
                            const LegacyProgress& progress) {
    namespace bp = bw::platform;
    const auto productCode = readLegacyDescriptor(descriptor);
    if (!productCode) throw std::runtime_error("Required key ProductInstanceLegacyData not found in legacy descriptor");
    // Done before the handler is registered, so a busy installer throws with nothing to restore.
    waitForLegacyInstallerIdle();

    LegacyUIContext context;
    context.progress = progress;
    const auto installer = bp::legacyInstaller();
    // The context is a local object, so the registration must not outlast this call. The previous
    // handler and level are kept to be put back on both ways out.
    const auto previousHandler = installer->setExternalUI(&sInstallUIHandler, ui::kMessageFilter, &context);
    const int previousLevel = installer->setInternalUI(bp::INSTALLUILEVEL_NONE, nullptr);
    std::uint32_t result = 0;
    try {
        result = installer->configureProduct(*productCode, bp::INSTALLLEVEL_DEFAULT, bp::INSTALLSTATE_ABSENT);
    } catch (...) {
        installer->setInternalUI(previousLevel, nullptr);
        // With no previous handler the filter goes back to 0 as well.
        installer->setExternalUI(previousHandler, previousHandler ? ui::kMessageFilter : 0, nullptr);
        throw;
    }
    // The context ends with this call: the installer must not keep it.
    installer->setInternalUI(previousLevel, nullptr);
    installer->setExternalUI(previousHandler, previousHandler ? ui::kMessageFilter : 0, nullptr);
    // Judged after the restore, so the throw leaves no handler of this call behind. The five
    // listed codes count as done.
    switch (result) {
        case 0:
        case 1604:
        case 1641:
        case 3010:
        case 3011: return;
        default: throw std::runtime_error("Failed to uninstall legacy product");
    }
}

}  // namespace bw::bm::install::internal
