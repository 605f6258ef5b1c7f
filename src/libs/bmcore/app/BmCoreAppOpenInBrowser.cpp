// The open-in-browser setting. Filled by the open-in-browser work; nothing is synchronised until then.
#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

void BmCoreApp::syncOpenInBrowserSetting() {}

}  // namespace bw::bm
