/*
 * Holds the process-wide legacy installer behind a lock and supplies a default one that knows no
 * products. Callers fetch it with legacyInstaller(); setLegacyInstaller() swaps it.
 */
#include "platform/LegacyInstaller.h"

#include <mutex>
#include <utility>

namespace bw::platform {

namespace {

class NoLegacyProducts final : public LegacyInstaller {
public:
    UIHandler setExternalUI(UIHandler handler, std::uint32_t, void*) override {
        std::lock_guard g(lock_);
        // The filter and context are not kept, since configureProduct here never calls the
        // handler.
        return std::exchange(handler_, handler);
    }
    int setInternalUI(int level, void*) override {
        std::lock_guard g(lock_);
        return std::exchange(level_, level);
    }
    std::uint32_t configureProduct(const std::wstring&, int, int) override { return ERROR_UNKNOWN_PRODUCT; }

private:
    std::mutex lock_;
    UIHandler handler_ = nullptr;
    int level_ = 5;  // the basic level, as a new process has it
};

std::mutex g_legacyInstallerLock;

std::shared_ptr<LegacyInstaller>& legacyInstallerSlot() {
    static std::shared_ptr<LegacyInstaller> slot = std::make_shared<NoLegacyProducts>();
    return slot;
}

}  // namespace

std::shared_ptr<LegacyInstaller> legacyInstaller() {
    std::lock_guard g(g_legacyInstallerLock);
    // Returns a shared copy, so a caller's installer stays alive when another thread replaces it
    // meanwhile.
    return legacyInstallerSlot();
}

void setLegacyInstaller(std::shared_ptr<LegacyInstaller> installer) {
    std::lock_guard g(g_legacyInstallerLock);
    // Null installs a fresh default, with no handler and level 5 again.
    legacyInstallerSlot() = installer ? std::move(installer) : std::make_shared<NoLegacyProducts>();
}

}  // namespace bw::platform
