/*
 * Parses SDDL text into a descriptor, works out its byte lengths from the parsed content, and can
 * split it into separately held parts. attributes lends a bare pointer to the descriptor, while
 * posix translates it into ownership and mode. makeAbsoluteSecurityDescriptor makes its own copies
 * of the descriptor and of the parts that are present.
 */
#include "winsupport/SecurityDescriptor.h"

#include <stdexcept>

namespace BW::Winsupport {

namespace bp = bw::platform;

namespace {

DWORD sidSize(const bp::Sid& sid) {
    // "S-1-<authority>-<sub>...": 8 bytes of header and authority, 4 per sub-authority.
    DWORD dashes = 0;
    for (char c : sid.toString()) dashes += c == '-';
    // "S-1-5-18" has three dashes and so one sub-authority: 8 + 4 * 1 = 12. With fewer than two
    // dashes the unsigned subtraction would wrap, so the size is 0.
    return dashes >= 2 ? 8 + 4 * (dashes - 2) : 0;
}

DWORD aclSize(const bp::Acl& acl) {
    DWORD size = 8;
    // A list with one entry for S-1-5-18 takes 8 + 8 + 12 = 28 bytes.
    for (const auto& ace : acl.aces) size += 8 + sidSize(ace.trustee);
    return size;
}

}  // namespace

SecurityDescriptor::SecurityDescriptor(const std::string& sddl) {
    auto parsed = bp::parseSddl(sddl);
    if (!parsed) throw std::runtime_error("Failed to create security descriptor");
    descriptor_ = std::make_unique<bp::SecurityDescriptor>(std::move(*parsed));
    // The fixed header comes first; with S-1-5-18 as owner and a 28-byte DACL the total is 20 + 12
    // + 28 = 60.
    size_ = 20;
    if (descriptor_->owner) size_ += sidSize(*descriptor_->owner);
    if (descriptor_->group) size_ += sidSize(*descriptor_->group);
    if (descriptor_->dacl) size_ += aclSize(*descriptor_->dacl);
    if (descriptor_->sacl) size_ += aclSize(*descriptor_->sacl);
}

bp::SECURITY_ATTRIBUTES SecurityDescriptor::attributes(bool inherit) const noexcept {
    bp::SECURITY_ATTRIBUTES sa;
    sa.nLength = 12;
    sa.lpSecurityDescriptor = descriptor_.get();
    sa.bInheritHandle = inherit;
    return sa;
}

bp::PosixSecurity SecurityDescriptor::posix(mode_t defaultMode) const {
    if (!descriptor_) return bp::PosixSecurity{};
    return bp::toPosix(*descriptor_, defaultMode);
}

SecurityDescriptor makeAbsoluteSecurityDescriptor(const SecurityDescriptor& selfRelative) {
    SecurityDescriptor out;
    out.absolute_ = true;
    const bp::SecurityDescriptor* src = selfRelative.descriptor();
    // This empty result already counts as absolute; its pointers stay null and its sizes 0.
    if (!src) return out;
    try {
        out.descriptor_ = std::make_unique<bp::SecurityDescriptor>(*src);
        // Only the header is counted here, because the parts carry their own sizes.
        out.size_ = 20;
        if (src->owner) {
            out.owner_ = std::make_unique<bp::Sid>(*src->owner);
            out.ownerSize_ = sidSize(*src->owner);
        }
        if (src->group) {
            out.group_ = std::make_unique<bp::Sid>(*src->group);
            out.groupSize_ = sidSize(*src->group);
        }
        if (src->dacl) {
            out.dacl_ = std::make_unique<bp::Acl>(*src->dacl);
            out.daclSize_ = aclSize(*src->dacl);
        }
        if (src->sacl) {
            out.sacl_ = std::make_unique<bp::Acl>(*src->sacl);
            out.saclSize_ = aclSize(*src->sacl);
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Failed to create an absolute security descriptor");
    }
    return out;
}

}  // namespace BW::Winsupport
