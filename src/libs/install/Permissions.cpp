/*
 * Converts the owner and rights attributes of a manifest between their text and their typed
 * values. Rights are octal text in both directions, and text that does not parse is refused with
 * an install_exception that quotes it.
 */
#include "install/Permissions.h"

#include "install/InstallException.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace bw::bm::install {

Owner parseOwner(const std::string& text) {
    if (text == "Root") return Owner::Root;
    if (text == "User") return Owner::User;
    throw install_exception("Manifest parse error: incorrect Owner attribute: %1%", text);
}

std::string ownerToString(Owner owner) { return owner == Owner::User ? "User" : "Root"; }

Rights parseRights(const std::string& text) {
    const char* begin = text.c_str();
    const char* first = begin;
    while (*first == ' ' || (*first >= '\t' && *first <= '\r')) ++first;
    // strtoul would take "-1" as every bit set.
    const bool sign = *first == '-' || *first == '+';
    char* end = nullptr;
    // strtoul sets errno only on overflow, so an ERANGE left by earlier code would otherwise
    // reject a good number.
    errno = 0;
    const unsigned long value = sign ? 0 : std::strtoul(begin, &end, 8);
    const bool endsWell = end && (end == begin + text.size() || *end == '\t' || *end == ' ');
    // Rights are 32 bits: a larger number is out of range, not cut down to its low bits.
    if (sign || errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max() || !endsWell)
        throw install_exception("Manifest parse error: incorrect Rights attribute: %1%", text);
    // "1755" parses, but the mask leaves 0755: set-id and sticky bits in the text are dropped
    // without an error.
    return static_cast<Rights>(value & 0777);
}

std::string rightsToString(Rights rights) {
    std::ostringstream out;
    out << std::oct << rights;
    return out.str();
}

}  // namespace bw::bm::install
