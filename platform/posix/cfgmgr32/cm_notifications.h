// The Configuration Manager's device notifications on the simulated machine
// (CM_Register_Notification, CM_Unregister_Notification in the simulated
// cfgmgr32.dll) and their delivery by the Plug and Play manager
// (device_notifications.cpp).
#pragma once

#include "platform/posix/declarations/win32_posix_cfgmgr.h"

#include <string>

namespace kwin {

// The module handle LoadLibraryW gives out for cfgmgr32.dll, its reference
// count, and its two exports by name (null for any other name).
HMODULE Cfgmgr32Module();
bool NamesCfgmgr32(LPCWSTR name);
void AddCfgmgr32Reference();
bool ReleaseCfgmgr32Reference();
FARPROC Cfgmgr32Export(LPCSTR name);

// One handle action to every handle registration on the device, each callback
// on the delivering thread; true when any answered with an error (a veto of
// a query-remove).
bool DeliverCmHandleEvent(const std::wstring& instanceId, CM_NOTIFY_ACTION action);
// One interface action (arrival or removal) to every interface registration
// for the class (or for all classes).
int DeliverCmInterfaceEvent(const GUID& category, const std::wstring& path, CM_NOTIFY_ACTION action);

}  // namespace kwin
