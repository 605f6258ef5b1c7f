// The open-in-browser setting. Only the synchronisation after a login is declared so far; the
// open-in-browser work fills it (the local setting stays as it is until then).
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/logging/Log.h"

namespace bw::bm {

void BmCoreApp::syncOpenInBrowserSetting() { LOG(trace) << "Open-in-browser synchronisation is not available."; }

}  // namespace bw::bm
