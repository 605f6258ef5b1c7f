#pragma once
// A security descriptor made from SDDL text, in self-relative form or split into the parts of
// an absolute form, with the security attributes that creation calls take.
#include <memory>
#include <optional>
#include <string>

#include "platform/Sddl.h"
#include "platform/Synch.h"

namespace BW::Winsupport {

using bw::platform::DWORD;

class SecurityDescriptor {
public:
    // Parses the text; throws std::runtime_error "Failed to create security descriptor" when it
    // is not valid.
    explicit SecurityDescriptor(const std::string& sddl);
    SecurityDescriptor(SecurityDescriptor&&) noexcept = default;
    SecurityDescriptor& operator=(SecurityDescriptor&&) noexcept = default;

    // The descriptor (null for an absolute descriptor made from nothing).
    const bw::platform::SecurityDescriptor* descriptor() const noexcept { return descriptor_.get(); }
    // Byte length of the self-relative form: header, SIDs and lists as Windows lays them out.
    DWORD size() const noexcept { return size_; }
    bool absolute() const noexcept { return absolute_; }
    // The parts of an absolute descriptor (null in the self-relative form or when absent).
    const bw::platform::Sid* owner() const noexcept { return owner_.get(); }
    const bw::platform::Sid* group() const noexcept { return group_.get(); }
    const bw::platform::Acl* dacl() const noexcept { return dacl_.get(); }
    const bw::platform::Acl* sacl() const noexcept { return sacl_.get(); }
    DWORD ownerSize() const noexcept { return ownerSize_; }
    DWORD groupSize() const noexcept { return groupSize_; }
    DWORD daclSize() const noexcept { return daclSize_; }
    DWORD saclSize() const noexcept { return saclSize_; }

    // {12, the descriptor, inherit}; the descriptor must outlive every use of the result.
    bw::platform::SECURITY_ATTRIBUTES attributes(bool inherit) const noexcept;
    // The owner, group and mode that files and objects made under this descriptor get.
    bw::platform::PosixSecurity posix(mode_t defaultMode = 0600) const;

private:
    SecurityDescriptor() = default;
    friend SecurityDescriptor makeAbsoluteSecurityDescriptor(const SecurityDescriptor&);

    std::unique_ptr<bw::platform::SecurityDescriptor> descriptor_;
    DWORD size_ = 0;
    bool absolute_ = false;
    std::unique_ptr<bw::platform::Sid> owner_;
    std::unique_ptr<bw::platform::Sid> group_;
    std::unique_ptr<bw::platform::Acl> dacl_;
    std::unique_ptr<bw::platform::Acl> sacl_;
    DWORD ownerSize_ = 0, groupSize_ = 0, daclSize_ = 0, saclSize_ = 0;
};

// The absolute form with its owner, group and both lists as separate parts; a descriptor without
// content gives an empty result. Throws std::runtime_error "Failed to create an absolute security
// descriptor" when it cannot be made.
SecurityDescriptor makeAbsoluteSecurityDescriptor(const SecurityDescriptor& selfRelative);

}  // namespace BW::Winsupport
