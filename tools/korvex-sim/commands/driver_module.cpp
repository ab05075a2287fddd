/*
 * Loads the driver library through dlopen as an ASIO host would: the constructor opens it and
 * resolves DllGetClassObject and DllCanUnloadNow, and on any failure keeps the error text and
 * leaves the module unloaded. The destructor closes the library. CreateDriver gets the class
 * factory from the library and makes the driver object with it.
 */
#include "tools/korvex-sim/commands/driver_module.h"

#include <dlfcn.h>

namespace korvex::host {

const char* DriverModule::DefaultPath() { return KORVEX_ASIO_LIBRARY; }

DriverModule::DriverModule(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than at some
    // later call.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* why = dlerror();
        error_ = why != nullptr ? why : "dlopen failed";
        return;
    }
    getClassObject_ = reinterpret_cast<GetClassObjectFunction>(dlsym(library_, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<CanUnloadNowFunction>(dlsym(library_, "DllCanUnloadNow"));
    // Both exports are required; with either missing the library is closed again and loaded() is
    // false.
    if (getClassObject_ == nullptr || canUnloadNow_ == nullptr) {
        error_ = "the library does not export DllGetClassObject and DllCanUnloadNow";
        dlclose(library_);
        library_ = nullptr;
    }
}

DriverModule::~DriverModule() {
    if (library_ != nullptr) dlclose(library_);
}

// The function pointers stay null when loading failed, so callers check loaded() before this and
// the calls below.
HRESULT DriverModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
    return getClassObject_(clsid, iid, object);
}

HRESULT DriverModule::CanUnloadNow() const { return canUnloadNow_(); }

IASIO* DriverModule::CreateDriver(HRESULT* result) const {
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject_(CLSID_KorvexAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    IASIO* driver = nullptr;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(nullptr, CLSID_KorvexAsio, reinterpret_cast<void**>(&driver));
        // The factory is released once it has made the driver or failed to; only the driver is
        // handed back.
        factory->Release();
    }
    if (result != nullptr) *result = hr;
    return SUCCEEDED(hr) ? driver : nullptr;
}

}  // namespace korvex::host
