#pragma once
// The owner and the Unix-style rights that every planned node carries.
#include <cstdint>
#include <string>

namespace bw::bm::install {

enum class Owner { Root = 0, User = 1 };

// Permission bits, written and read in octal.
using Rights = std::uint32_t;

// "Root" or "User" (exact case); anything else fails with an install_exception.
Owner parseOwner(const std::string& text);
std::string ownerToString(Owner owner);

// An unsigned octal number ending at the end of the text, a tab or a space; only the nine
// permission bits are kept. A sign, another character or an overflow fails.
Rights parseRights(const std::string& text);
// Octal digits without prefix: 0755 gives "755".
std::string rightsToString(Rights rights);

}  // namespace bw::bm::install
