// regsvr32 for the simcard build: DllRegisterServer writes the class
// (HKLM\SOFTWARE\Classes\CLSID\{...}, InprocServer32 = this DLL, Apartment)
// and the entry hosts look for (HKLM\SOFTWARE\ASIO\<name>: CLSID,
// Description); DllUnregisterServer removes those two keys and nothing else.
// A 32-bit regsvr32 writes them in the 32-bit view, where 32-bit hosts look.
#include "tests/wine/simcard/simcard_class.h"

#include <cwchar>
#include <string>

// Declared ahead because DllRegisterServer calls DllUnregisterServer before its definition.
extern "C" HRESULT WINAPI DllRegisterServer();
extern "C" HRESULT WINAPI DllUnregisterServer();

namespace {

// The single error returned for any failure to write or remove the keys.
constexpr HRESULT kClassError = static_cast<HRESULT>(0x80040201);  // SELFREG_E_CLASS

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", without ole32.dll (the shipped
// driver imports none, nor does this build).
std::wstring ClassText() {
    const GUID& g = korvex::simcard::kSimulatedCardClsid;
    WCHAR text[40] = {};
    // Eight hex digits for Data1, four each for Data2 and Data3, and two per Data4 byte: 38
    // characters plus the terminator fit in 40.
    swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

std::wstring ClassKey() { return L"SOFTWARE\\Classes\\CLSID\\" + ClassText(); }

std::wstring AsioKey() { return std::wstring(L"SOFTWARE\\ASIO\\") + korvex::simcard::kSimulatedCardKeyName; }

// Creates the key when it is absent; the size passed includes the terminating null that a REG_SZ
// value carries.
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
    // The address of this function finds the module that holds it; the unchanged reference count
    // means no FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModulePath), &self)) {
        return {};
    }
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    // A path of MAX_PATH characters or more may be cut short, so it comes back empty and
    // registration fails.
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

bool DeleteTree(const std::wstring& key) {
    const LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    // A key that is already gone counts as removed, so unregistering twice succeeds.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace

extern "C" HRESULT WINAPI DllRegisterServer() {
    const std::wstring path = ModulePath();
    if (path.empty()) return kClassError;
    const std::wstring classKey = ClassKey();
    const std::wstring guid = ClassText();
    // && stops at the first failed write.
    const bool written = SetText(classKey, nullptr, korvex::simcard::kSimulatedCardDescription) &&
                         SetText(classKey + L"\\InprocServer32", nullptr, path) &&
                         SetText(classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
                         SetText(AsioKey(), L"CLSID", guid) &&
                         SetText(AsioKey(), L"Description", korvex::simcard::kSimulatedCardDescription);
    if (written) return S_OK;
    // Takes away whatever was written before the failure; its own result is ignored and the error
    // is returned either way.
    DllUnregisterServer();
    return kClassError;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    // Both deletions run before the result is tested, so one failure does not skip the other.
    const bool asio = DeleteTree(AsioKey());
    const bool classes = DeleteTree(ClassKey());
    return asio && classes ? S_OK : kClassError;
}
