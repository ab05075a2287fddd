// regsvr32 for the simcard build: DllRegisterServer writes the class
// (HKLM\SOFTWARE\Classes\CLSID\{...}, InprocServer32 = this DLL, Apartment)
// and the entry hosts look for (HKLM\SOFTWARE\ASIO\<name>: CLSID,
// Description); DllUnregisterServer removes those two keys and nothing else.
// A 32-bit regsvr32 writes them in the 32-bit view, where 32-bit hosts look.
#include "tests/wine/simcard/simcard_class.h"

#include <string>

extern "C" HRESULT WINAPI DllRegisterServer();
extern "C" HRESULT WINAPI DllUnregisterServer();

namespace {

constexpr HRESULT kClassError = static_cast<HRESULT>(0x80040201);  // SELFREG_E_CLASS

std::wstring ClassKey() {
    WCHAR guid[64] = {};
    StringFromGUID2(korvex::simcard::kSimulatedCardClsid, guid, 64);
    return std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + guid;
}

std::wstring AsioKey() { return std::wstring(L"SOFTWARE\\ASIO\\") + korvex::simcard::kSimulatedCardKeyName; }

bool SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const LONG set = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
    return set == ERROR_SUCCESS;
}

// This DLL's own path.
std::wstring ModulePath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModulePath), &self)) {
        return {};
    }
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

bool DeleteTree(const std::wstring& key) {
    const LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace

extern "C" HRESULT WINAPI DllRegisterServer() {
    const std::wstring path = ModulePath();
    if (path.empty()) return kClassError;
    const std::wstring classKey = ClassKey();
    WCHAR guid[64] = {};
    StringFromGUID2(korvex::simcard::kSimulatedCardClsid, guid, 64);
    const bool written = SetText(classKey, nullptr, korvex::simcard::kSimulatedCardDescription) &&
                         SetText(classKey + L"\\InprocServer32", nullptr, path) &&
                         SetText(classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
                         SetText(AsioKey(), L"CLSID", guid) &&
                         SetText(AsioKey(), L"Description", korvex::simcard::kSimulatedCardDescription);
    if (written) return S_OK;
    DllUnregisterServer();
    return kClassError;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    const bool asio = DeleteTree(AsioKey());
    const bool classes = DeleteTree(ClassKey());
    return asio && classes ? S_OK : kClassError;
}
