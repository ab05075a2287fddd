/*
 * Builds device interface paths by rewriting an instance ID (backslashes become '#', ASCII
 * capitals become lower case), then appending the category GUID as braced text and a reference
 * string. The numbered overload first turns an index into "topology", "wave" or "waveN".
 */
#include "sim/device_paths.h"

#include <cwchar>

namespace sim {
namespace {

std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    // %x gives lower-case hex digits, so the GUID matches the lower-cased instance part; its 38
    // characters plus the terminator fit in 40.
    std::swprintf(text, sizeof text / sizeof text[0], L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return text;
}

// Interface reference strings: the card's second interface is its wave port.
std::wstring Reference(int index) {
    if (index == 0) return L"topology";
    if (index == 1) return L"wave";
    return L"wave" + std::to_wstring(index);
}

}  // namespace

std::wstring InterfacePath(const std::wstring& instanceId, const GUID& category, int index) {
    return InterfacePath(instanceId, category, Reference(index));
}

std::wstring InterfacePath(const std::wstring& instanceId, const GUID& category, const std::wstring& reference) {
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instanceId) {
        if (c == L'\\') c = L'#';
        // Only A to Z are lowered; every other character passes through unchanged.
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        path.push_back(c);
    }
    return path + L"#" + GuidText(category) + L"\\" + reference;
}

}  // namespace sim
