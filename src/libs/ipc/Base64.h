#pragma once
#include <cstddef>
#include <string>

namespace bw::bm::ipc {

// RFC 4648 Base64 (A-Z a-z 0-9 + /, '=' padding, no line breaks).
std::string encodeBase64(const void* data, std::size_t size);

}  // namespace bw::bm::ipc
