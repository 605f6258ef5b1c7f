#include "winsupport/ComText.h"

#include <boost/locale/encoding_utf.hpp>
#include <stdexcept>

#include "common/Utf8.h"
#include "platform/ComError.h"

namespace BW::Winsupport {

namespace bp = bw::platform;
namespace conv = boost::locale::conv;

std::string fromBSTR(bp::BSTR s) {
    if (!s) return {};
    const char16_t* begin = s;
    const char16_t* end = s + bp::sysStringLen(s);
    // Dropping what does not convert would turn one name into another (a path, a key).
    try {
        return conv::utf_to_utf<char>(begin, end, conv::stop);
    } catch (const conv::conversion_error&) {
        throw bp::ComError(bp::E_INVALIDARG);
    }
}

bp::Bstr toBSTR(const std::string& text) {
    // Skipping what does not convert would send another name than the one meant.
    bw::bm::utils::requireValidUtf8ToSend(text);
    std::u16string units = conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size(), conv::stop);
    // SysAllocString stops at the first NUL unit, as the platform's allocation does.
    auto nul = units.find(u'\0');
    if (nul != std::u16string::npos) units.resize(nul);
    return bp::Bstr::copyOf(units);
}

bp::SAFEARRAY* toSafeArray(const std::vector<std::string>& strings) {
    if (strings.empty()) return nullptr;
    bp::SafeArray array(bp::safeArrayCreateVector(bp::VT_BSTR, 0, static_cast<bp::ULONG>(strings.size())));
    if (!array.get()) throw std::runtime_error("Failed to allocate COM array");
    void* data = nullptr;
    if (bp::failed(bp::safeArrayAccessData(array.get(), &data))) throw std::runtime_error("Failed to access COM array");
    auto* elements = static_cast<bp::BSTR*>(data);
    try {
        for (std::size_t i = 0; i < strings.size(); ++i) elements[i] = toBSTR(strings[i]).release();
    } catch (...) {
        bp::safeArrayUnaccessData(array.get());
        throw;  // the holder destroys the array and the strings stored so far
    }
    bp::safeArrayUnaccessData(array.get());
    return array.release();
}

bp::SAFEARRAY* toSafeArray(const std::map<std::string, std::string>& map) {
    std::vector<std::string> flat;
    flat.reserve(map.size() * 2);
    for (const auto& [k, v] : map) {
        flat.push_back(k);
        flat.push_back(v);
    }
    return toSafeArray(flat);
}

std::vector<std::string> fromSafeArray(bp::SAFEARRAY* sa) {
    std::vector<std::string> out;
    if (!sa) return out;
    void* data = nullptr;
    if (bp::failed(bp::safeArrayAccessData(sa, &data))) throw std::runtime_error("Failed to access COM array");
    auto* elements = static_cast<bp::BSTR*>(data);
    try {
        for (std::uint32_t i = 0; i < sa->cElements; ++i) out.push_back(fromBSTR(elements[i]));
    } catch (...) {
        // A locked array could never be destroyed.
        bp::safeArrayUnaccessData(sa);
        throw;
    }
    bp::safeArrayUnaccessData(sa);
    return out;
}

std::map<std::string, std::string> mapFromSafeArray(bp::SAFEARRAY* sa) {
    auto flat = fromSafeArray(sa);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out[flat[i]] = flat[i + 1];
    return out;
}

}  // namespace BW::Winsupport
