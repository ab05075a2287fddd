/*
 * Reads the registry as a Windows ASIO host does: lists the subkeys of HKLM\SOFTWARE\ASIO with the
 * CLSID each names, maps a class to the DLL under its InprocServer32 key, and creates the driver
 * through COM. Failures come back as an empty list, false, an empty path, "{?}" or a null driver,
 * not as errors.
 */
#include "tools/korvex-sim/commands/driver_registry.h"

namespace korvex::host {

std::vector<RegisteredDriver> RegisteredDrivers() {
    std::vector<RegisteredDriver> drivers;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &key) != ERROR_SUCCESS) return drivers;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};
        // Reset on each pass: RegEnumKeyExW takes it as the buffer size in characters and writes
        // the name's length into it.
        DWORD length = 256;
        // The loop ends at the first failure, whether the entries ran out or the call failed.
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        RegisteredDriver driver;
        driver.name.assign(name, length);
        driver.hasClass = FindDriverClass(driver.name, &driver.clsid);
        // An entry without a CLSID that parses is still listed, with hasClass false, and
        // FindByClass passes over it.
        drivers.push_back(driver);
    }
    RegCloseKey(key);
    return drivers;
}

const RegisteredDriver* FindByClass(const std::vector<RegisteredDriver>& drivers, const CLSID& clsid) {
    for (const RegisteredDriver& driver : drivers) {
        if (driver.hasClass && IsEqualGUID(driver.clsid, clsid)) return &driver;
    }
    return nullptr;
}

std::string GuidText(const GUID& guid) {
    WCHAR text[64] = {};
    if (StringFromGUID2(guid, text, 64) == 0) return "{?}";
    return Narrow(text);
}

bool FindDriverClass(const std::wstring& name, CLSID* clsid) {
    const std::wstring key = L"SOFTWARE\\ASIO\\" + name;
    WCHAR text[64] = {};
    // RegGetValueW takes the buffer size in bytes, here 64 wide characters.
    DWORD bytes = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"CLSID", RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS) {
        return false;
    }
    return SUCCEEDED(CLSIDFromString(text, clsid));
}

std::wstring DriverServerPath(const CLSID& clsid) {
    WCHAR guid[64] = {};
    if (StringFromGUID2(clsid, guid, 64) == 0) return {};
    const std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\InprocServer32";
    WCHAR path[MAX_PATH] = {};
    DWORD bytes = sizeof path;
    // A null value name reads the key's default value.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &bytes) != ERROR_SUCCESS) {
        return {};
    }
    return path;
}

IASIO* CreateRegisteredDriver(const CLSID& clsid, HRESULT* result) {
    void* object = nullptr;
    // The CLSID is passed again as the interface ID asked for.
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (result != nullptr) *result = hr;
    return SUCCEEDED(hr) ? static_cast<IASIO*>(object) : nullptr;
}

}  // namespace korvex::host
