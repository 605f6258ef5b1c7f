#pragma once
// The three calls of the legacy installer service that the install engine uses to remove products
// that an older generation of installers put on the machine.
//
// Keeps: registering an external user-interface handler (handler, message filter, context; the
// previous handler comes back), setting the internal user-interface level (the previous level
// comes back) and configuring an installed product to an install state (a Windows error code).
// Differs: no such products exist on Linux. The real implementation keeps the handler and level
// and answers every product with ERROR_UNKNOWN_PRODUCT (1605); tests put a scripted installer in
// its place with setLegacyInstaller.
#include <cstdint>
#include <memory>
#include <string>

namespace bw::platform {

inline constexpr std::uint32_t ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr int INSTALLUILEVEL_NONE = 2;
inline constexpr int INSTALLLEVEL_DEFAULT = 0;
inline constexpr int INSTALLSTATE_ABSENT = 2;

class LegacyInstaller {
public:
    // The external handler: context, message type (type in bits 24 to 31, buttons in bits 0 to 3)
    // and the message text (UTF-8, may be null); returns the reply.
    using UIHandler = int (*)(void* context, std::uint32_t messageType, const char* message);

    virtual ~LegacyInstaller() = default;
    virtual UIHandler setExternalUI(UIHandler handler, std::uint32_t messageFilter, void* context) = 0;
    virtual int setInternalUI(int level, void* window) = 0;
    // Calls the registered handler (for the message types of its filter) while it works.
    virtual std::uint32_t configureProduct(const std::wstring& productCode, int installLevel, int installState) = 0;
};

// The installer in use: the real one unless a test put another in its place.
std::shared_ptr<LegacyInstaller> legacyInstaller();
// Replaces the installer in use; null puts the real one back.
void setLegacyInstaller(std::shared_ptr<LegacyInstaller> installer);

}  // namespace bw::platform
