#pragma once
// How the user-interface program prints a message from the core program on standard output.
#include <string>

#include "ipc/messages/Messages.h"

namespace bw::bm {

// "activate { use loc: 1; loc_x: 10; loc_y: 20; page_request: {...} };", "request_exit { 5 }", ...
// The open-in-browser value is not printed. Throws nlohmann's type_error for a page request
// holding text that is not UTF-8.
std::string uiMessagePrintedForm(const ipc::messages_uiapp::Message& message);

// "[ UI ] MESSAGE received: " and the printed form.
std::string uiMessageReceivedLine(const ipc::messages_uiapp::Message& message);

}  // namespace bw::bm
