/*
 * Reads window sizes from the ui.config tree, keeps them within fixed bounds and applies new size
 * limits. setSizeLimit stores a limit first and only then reads sizeLimits, which must find the
 * new value in the tree.
 */
#include "BrindleManagerNext/BrindleManagerUI/AppWindow.h"

#include <algorithm>
#include <charconv>

#include "bmcore/logging/Log.h"

namespace bw::bm {

namespace {
constexpr int kMinimumWidth = 1280;
constexpr int kMinimumHeight = 768;
constexpr int kMaximumSide = 32767;
}  // namespace

// The whole text must be a number: "1280" is read, while "1280px", " 1280" and a value too large
// for int give none.
std::optional<int> AppWindow::storedInt(const boost::property_tree::ptree& uiConfig, const std::string& key) {
    const auto text = uiConfig.get_optional<std::string>(key);
    if (!text || text->empty()) return std::nullopt;
    int value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [last, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || last != end) return std::nullopt;
    return value;
}

// A stored minimum width of 1000 becomes 1280, and a stored maximum of 40000 becomes 32767.
std::array<int, 4> AppWindow::sizeLimits(const boost::property_tree::ptree& uiConfig) {
    return {std::max(kMinimumWidth, storedInt(uiConfig, "window.min-size-x").value_or(kMinimumWidth)),
            std::max(kMinimumHeight, storedInt(uiConfig, "window.min-size-y").value_or(kMinimumHeight)),
            std::min(kMaximumSide, storedInt(uiConfig, "window.max-size-x").value_or(kMaximumSide)),
            std::min(kMaximumSide, storedInt(uiConfig, "window.max-size-y").value_or(kMaximumSide))};
}

void AppWindow::setSizeLimit(std::int32_t width, std::int32_t height, std::uint32_t limitType) {
    const int storedWidth = storedInt(uiConfig_, "window.size-x").value_or(kMinimumWidth);
    const int storedHeight = storedInt(uiConfig_, "window.size-y").value_or(kMinimumHeight);
    bool resizeNeeded = false;
    if (limitType == 0) {
        width = std::max(width, kMinimumWidth);
        height = std::max(height, kMinimumHeight);
        resizeNeeded = storedWidth < width || storedHeight < height;
        setMinimumSize(width, height);
    } else if (limitType == 1) {
        width = std::min(width, kMaximumSide);
        height = std::min(height, kMaximumSide);
        resizeNeeded = width < storedWidth || height < storedHeight;
        setMaximumSize(width, height);
    } else {
        LOG(warning) << "limitType = " << limitType << " not recognised";
        return;
    }
    if (!resizeNeeded) return;
    // Each side keeps its stored length unless the new limit cuts it: a new minimum width must
    // not also set the height.
    const auto limits = sizeLimits(uiConfig_);
    // With 1300 x 800 stored, a new minimum of 1400 x 700 is raised to 1400 x 768 and the window
    // becomes 1400 x 800. Should the limits cross, the maximum wins, a case std::clamp leaves
    // undefined.
    resize(std::min(std::max(storedWidth, limits[0]), limits[2]),
           std::min(std::max(storedHeight, limits[1]), limits[3]), 0);
}

}  // namespace bw::bm
