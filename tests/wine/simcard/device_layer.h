// Forced into every driver source of the simcard build: the calls through
// which the driver reaches a card go to the simulated card inside the DLL
// (device_layer.cpp) instead of SetupAPI and the I/O manager, and the
// driver's run-time lookup of the Configuration Manager's notifications in
// cfgmgr32.dll finds the simulated machine's (cm_notifications.cpp).
// Everything else stays the system's own.
//
// The build has a class of its own (simcard_class.h), so that it is
// registered beside the shipped driver, and a card whose settings were
// refused reports why through the driver's own "not present" message.
#pragma once

#include "platform/win32.h"

#include "asio/driver/asio.h"
#include "asio/driver/models.h"
#include "tests/wine/simcard/simcard_class.h"

// The refused setting ("KORVEX_SIMCARD_RATE=0: ..."), or the driver's own text.
const char* KorvexSimcard_NotPresentMessage();

#define CLSID_KorvexAsio korvex::simcard::kSimulatedCardClsid
#define kNotPresentMessage KorvexSimcard_NotPresentMessage()

HDEVINFO WINAPI KorvexSimcard_SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI KorvexSimcard_SetupDiDestroyDeviceInfoList(HDEVINFO list);
BOOL WINAPI KorvexSimcard_SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA info);
BOOL WINAPI KorvexSimcard_SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, PSP_DEVINFO_DATA info, DWORD property,
                                                            PDWORD type, PBYTE buffer, DWORD size, PDWORD required);
BOOL WINAPI KorvexSimcard_SetupDiGetDeviceInstanceIdW(HDEVINFO list, PSP_DEVINFO_DATA info, PWSTR id, DWORD size,
                                                      PDWORD required);
BOOL WINAPI KorvexSimcard_SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA info, const GUID* category,
                                                      DWORD index, PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI KorvexSimcard_SetupDiGetDeviceInterfaceDetailW(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                           PDWORD required, PSP_DEVINFO_DATA info);
HANDLE WINAPI KorvexSimcard_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                        DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI KorvexSimcard_DeviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                          DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
BOOL WINAPI KorvexSimcard_CloseHandle(HANDLE handle);
// The Configuration Manager's notifications of the simulated machine, found
// where the driver looks them up in cfgmgr32.dll; any other entry point is
// the system's.
FARPROC WINAPI KorvexSimcard_GetProcAddress(HMODULE module, LPCSTR name);

#define SetupDiGetClassDevsW KorvexSimcard_SetupDiGetClassDevsW
#define SetupDiDestroyDeviceInfoList KorvexSimcard_SetupDiDestroyDeviceInfoList
#define SetupDiEnumDeviceInfo KorvexSimcard_SetupDiEnumDeviceInfo
#define SetupDiGetDeviceRegistryPropertyW KorvexSimcard_SetupDiGetDeviceRegistryPropertyW
#define SetupDiGetDeviceInstanceIdW KorvexSimcard_SetupDiGetDeviceInstanceIdW
#define SetupDiEnumDeviceInterfaces KorvexSimcard_SetupDiEnumDeviceInterfaces
#define SetupDiGetDeviceInterfaceDetailW KorvexSimcard_SetupDiGetDeviceInterfaceDetailW
#define CreateFileW KorvexSimcard_CreateFileW
#define DeviceIoControl KorvexSimcard_DeviceIoControl
#define CloseHandle KorvexSimcard_CloseHandle
#define GetProcAddress KorvexSimcard_GetProcAddress
