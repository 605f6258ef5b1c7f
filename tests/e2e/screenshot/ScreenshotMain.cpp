// bm_e2e_screenshot DISPLAY OUT.png [WINDOW NAME]: the pixels of the named window (default
// "Brindle Manager"), or of the whole screen when the name is "-", as a PNG. For looking at a run
// under xvfb-run; exit code 1 when there is no such window.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "support/XvfbServer.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DISPLAY OUT.png [WINDOW NAME | -]\n", argv[0]);
        return 2;
    }
    const std::string display = argv[1];
    const std::string name = argc > 3 ? argv[3] : "Brindle Manager";
    try {
        int x = 0, y = 0, width = 0, height = 0;
        if (name == "-") {
            const auto windows = bw::test::viewableTopLevelXWindows(display);
            for (const auto window : windows) {
                const auto state = bw::test::xWindowState(display, window);
                width = std::max(width, state.x + state.width);
                height = std::max(height, state.y + state.height);
            }
        } else {
            const auto window = bw::test::findXWindowByName(display, name);
            if (!window) {
                std::fprintf(stderr, "no window named \"%s\" on %s\n", name.c_str(), display.c_str());
                return 1;
            }
            const auto state = bw::test::xWindowState(display, *window);
            x = state.x;
            y = state.y;
            width = state.width;
            height = state.height;
        }
        if (width <= 0 || height <= 0) {
            std::fprintf(stderr, "nothing to see on %s\n", display.c_str());
            return 1;
        }
        bw::test::writePng(bw::test::grabXScreenArea(display, x, y, width, height), argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
