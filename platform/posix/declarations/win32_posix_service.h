// The stand-in's declarations of what the service uses beyond the kernel
// calls: the service control manager, the event log, registered window
// messages, device notifications, terminal-services sessions, tokens and
// processes, the shell folder query, window stations, desktops and windows.
// Records keep Windows' 64-bit layout where their size is part of the contract
// (STARTUPINFOW 104 bytes, DEV_BROADCAST_HANDLE 56).
#pragma once

#include "win32_posix.h"

// WPARAM, LPARAM and LRESULT are pointer-sized, so a message argument or result can carry a
// pointer or a handle without truncation.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef DWORD ACCESS_MASK;
// PSID and HDEVNOTIFY are both untyped pointers, so the compiler will not catch one being passed
// where the other is expected.
typedef void* PSID;
typedef void* HDEVNOTIFY;
typedef GUID* LPGUID;
typedef int errno_t;
// The three tag structs are declared but not defined, which gives SERVICE_STATUS_HANDLE, HWINSTA
// and HDESK pointer types that never convert to one another implicitly.
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;
struct HWINSTA__;
typedef HWINSTA__* HWINSTA;
struct HDESK__;
typedef HDESK__* HDESK;

#define MAX_PATH 260
// NO_ERROR is 0, so a DWORD result equal to it means success and any other value is one of the
// error numbers listed here.
#define NO_ERROR 0u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INVALID_SERVICE_CONTROL 1052u
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053u
#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_TIMEOUT 1460u
#define ERROR_PRIVILEGE_NOT_HELD 1314u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_NO_TOKEN 1008u

// ---- Services -----------------------------------------------------------------

#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
// The states are consecutive numbers from 1 to 7, not bits: dwCurrentState holds exactly one of
// them.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u
// The SERVICE_ACCEPT_ values are single bits ORed into dwControlsAccepted; for example STOP |
// SHUTDOWN | SESSIONCHANGE gives 0x1 | 0x4 | 0x80 = 0x85.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u
// Control codes are plain numbers handed to the handler as dwControl, and a control's code differs
// from its accept bit: SESSIONCHANGE is control 0x0E but accept bit 0x80.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000Bu
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu

// All seven fields are DWORDs, so the record is 28 bytes with no padding.
struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
// lpContext is the value given to RegisterServiceCtrlHandlerExW, returned unchanged on every call,
// while dwEventType and lpEventData carry the details of the control.
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);
// StartServiceCtrlDispatcherW reads an array of these entries that ends with an entry whose two
// fields are null.
struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
typedef SERVICE_TABLE_ENTRYW* LPSERVICE_TABLE_ENTRYW;

// ---- Event log --------------------------------------------------------------------

#define EVENTLOG_SUCCESS 0x0000
// Event types are the bits 1, 2 and 4, with EVENTLOG_SUCCESS as 0; one of them is passed as wType
// to ReportEventW.
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// ---- Device notifications -----------------------------------------------------------

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
// DEVICE_NOTIFY_WINDOW_HANDLE is 0, so it is what Flags means when SERVICE_HANDLE (1) is clear;
// ALL_INTERFACE_CLASSES (4) can be ORed with either.
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004u
// The DBT_ event codes are numbers, not bits, so compare them by equality.
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEQUERYREMOVE 0x8001u
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002u
#define DBT_DEVICEREMOVEPENDING 0x8003u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_CUSTOMEVENT 0x8006u
// The DBT_DEVTYP_ value in dbch_devicetype says which longer record follows the header: 5 for
// DEV_BROADCAST_DEVICEINTERFACE_W and 6 for DEV_BROADCAST_HANDLE.
#define DBT_DEVTYP_OEM 0x00000000u
#define DBT_DEVTYP_VOLUME 0x00000002u
#define DBT_DEVTYP_PORT 0x00000003u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DBT_DEVTYP_HANDLE 0x00000006u
#define BROADCAST_QUERY_DENY 0x424D5144u

// Both broadcast records below begin with the same three DWORDs, so a received pointer can be read
// first as this 12-byte header, and dbch_devicetype then decides the cast.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
typedef DEV_BROADCAST_HDR* PDEV_BROADCAST_HDR;

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    // After the 12-byte header, 4 bytes of padding put dbch_handle at 16 and dbch_hdevnotify at
    // 24, then the GUID at 32–47, the LONG at 48 and dbch_data at 52; rounding up to 8-byte
    // alignment gives 56.
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    // dbch_data is a one-element placeholder whose bytes run past the record, so dbch_size, not
    // sizeof, gives the length of a received record.
    BYTE dbch_data[1];
};
typedef DEV_BROADCAST_HANDLE* PDEV_BROADCAST_HANDLE;
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56, "DEV_BROADCAST_HANDLE is 56 bytes in a 64-bit process");

// WCHAR is 4 bytes here and 2 on Windows; the record is 32 bytes either way.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // The name starts at offset 28, after 12 bytes of DWORDs and 16 of GUID, and runs past the
    // record like dbch_data above.
    WCHAR dbcc_name[1];
};
typedef DEV_BROADCAST_DEVICEINTERFACE_W* PDEV_BROADCAST_DEVICEINTERFACE_W;
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "DEV_BROADCAST_DEVICEINTERFACE_W is 32 bytes");

// ---- Terminal-services sessions -------------------------------------------------------

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
// The session-change codes 1 to 8 are numbers, not bits.
#define WTS_CONSOLE_CONNECT 0x1u
#define WTS_CONSOLE_DISCONNECT 0x2u
#define WTS_REMOTE_CONNECT 0x3u
#define WTS_REMOTE_DISCONNECT 0x4u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u
#define WTS_SESSION_LOCK 0x7u
#define WTS_SESSION_UNLOCK 0x8u

// The states count from 0, so WTSActive is 0 and WTSInit is 9, and a zero-filled WTS_SESSION_INFOW
// reads as active.
enum WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
};
// WTSEnumerateSessionsW returns an array of pCount such records, which is released with
// WTSFreeMemory.
struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};
typedef WTS_SESSION_INFOW* PWTS_SESSION_INFOW;

// ---- Tokens and processes -----------------------------------------------------------------

#define TOKEN_ALL_ACCESS 0x000F01FFu
#define MAXIMUM_ALLOWED 0x02000000u
// The CREATE_ flags and the priority class are ORed into dwCreationFlags: NORMAL_PRIORITY_CLASS |
// CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW gives 0x08000420.
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define DISABLE_MAX_PRIVILEGE 0x1u
#define CSIDL_PROGRAM_FILES 0x0026

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
};
// TOKEN_TYPE starts at 1, so a zero-initialised value is neither TokenPrimary nor
// TokenImpersonation.
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation };
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
typedef LUID_AND_ATTRIBUTES* PLUID_AND_ATTRIBUTES;
struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
typedef SID_AND_ATTRIBUTES* PSID_AND_ATTRIBUTES;
// Only two classes are declared, with the explicit values 1 and 12, and either one is passed to
// SetTokenInformation.
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenSessionId = 12 };

struct STARTUPINFOW {
    // cb is set to sizeof(STARTUPINFOW): cb and 4 bytes of padding, three pointers at 8–31, eight
    // DWORDs at 32–63, two WORDs at 64–67, padding to 72, lpReserved2 at 72 and three handles at
    // 80–103 make 104.
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW is 104 bytes in a 64-bit process");

// CreateProcessAsUserW fills in both handles, and the caller owns them and must close them.
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// ---- Windows ------------------------------------------------------------------------------

#define WM_APP 0x8000u
// SMTO_NORMAL is 0, so it adds no bit; the other values are bits for fuFlags, for example BLOCK |
// ABORTIFHUNG gives 0x3.
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
typedef DWORD_PTR* PDWORD_PTR;

// Each enumeration callback receives the lParam given to its Enum call and returns TRUE to
// continue or FALSE to stop.
typedef BOOL(CALLBACK* WINSTAENUMPROCW)(LPWSTR lpszWindowStation, LPARAM lParam);
typedef BOOL(CALLBACK* DESKTOPENUMPROCW)(LPWSTR lpszDesktop, LPARAM lParam);
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND hwnd, LPARAM lParam);

extern "C" {

// Services.
KWINAPI_EXPORT BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// The returned handle is what SetServiceStatus takes, and lpContext comes back to lpHandlerProc on
// every control.
KWINAPI_EXPORT SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                                          LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                          LPVOID lpContext);
KWINAPI_EXPORT BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// Event log.
KWINAPI_EXPORT HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
// wNumStrings counts the entries in lpStrings and dwDataSize counts the bytes at lpRawData.
KWINAPI_EXPORT BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                        WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
KWINAPI_EXPORT BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);

// Registered window messages: one number per name for every process.
KWINAPI_EXPORT UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);

// Device notifications and setup classes.
KWINAPI_EXPORT HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter,
                                                             DWORD Flags);
KWINAPI_EXPORT BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);
// ClassGuidListSize counts GUIDs, not bytes, and RequiredSize reports how many GUIDs the name
// matches.
KWINAPI_EXPORT BOOL WINAPI SetupDiClassGuidsFromNameW(PCWSTR ClassName, LPGUID ClassGuidList,
                                                      DWORD ClassGuidListSize, PDWORD RequiredSize);

// Sessions.
KWINAPI_EXPORT DWORD WINAPI WTSGetActiveConsoleSessionId(void);
KWINAPI_EXPORT BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                                 PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
KWINAPI_EXPORT void WINAPI WTSFreeMemory(PVOID pMemory);
// The primary token of the user logged on to the session; needs the
// privilege to act as part of the operating system. ERROR_NO_TOKEN when
// nobody is logged on.
KWINAPI_EXPORT BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

// Tokens and processes.
KWINAPI_EXPORT HANDLE WINAPI GetCurrentProcess(void);
KWINAPI_EXPORT DWORD WINAPI GetCurrentProcessId(void);
KWINAPI_EXPORT BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
KWINAPI_EXPORT BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess,
                                            LPSECURITY_ATTRIBUTES lpTokenAttributes,
                                            SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                                            PHANDLE phNewToken);
KWINAPI_EXPORT BOOL WINAPI CreateRestrictedToken(HANDLE ExistingTokenHandle, DWORD Flags, DWORD DisableSidCount,
                                                 PSID_AND_ATTRIBUTES SidsToDisable, DWORD DeletePrivilegeCount,
                                                 PLUID_AND_ATTRIBUTES PrivilegesToDelete, DWORD RestrictedSidCount,
                                                 PSID_AND_ATTRIBUTES SidsToRestrict, PHANDLE NewTokenHandle);
// The environment of the token's user, UTF-16 (CREATE_UNICODE_ENVIRONMENT).
KWINAPI_EXPORT BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
KWINAPI_EXPORT BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);
KWINAPI_EXPORT BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                               LPVOID TokenInformation, DWORD TokenInformationLength);
// lpCommandLine is a non-const LPWSTR because the call may write into it, so it must point to a
// writable buffer rather than a string literal.
KWINAPI_EXPORT BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                                LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                                LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                                DWORD dwCreationFlags, LPVOID lpEnvironment,
                                                LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                                LPPROCESS_INFORMATION lpProcessInformation);
KWINAPI_EXPORT BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
KWINAPI_EXPORT BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
KWINAPI_EXPORT LPWSTR WINAPI GetCommandLineW(void);
// The returned array is released with a single LocalFree, and pNumArgs receives how many entries
// it has.
KWINAPI_EXPORT LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
KWINAPI_EXPORT HANDLE WINAPI LocalFree(HANDLE hMem);
// nSize and the result count WCHARs, not bytes.
KWINAPI_EXPORT DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
KWINAPI_EXPORT BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);

// The C runtime's bounded append: 0, or EINVAL/ERANGE with the destination
// emptied (the runtime's invalid-parameter handler is not modelled).
KWINAPI_EXPORT errno_t wcscat_s(WCHAR* strDestination, size_t numberOfElements, const WCHAR* strSource);

// Window stations, desktops, windows.
KWINAPI_EXPORT BOOL WINAPI EnumWindowStationsW(WINSTAENUMPROCW lpEnumFunc, LPARAM lParam);
// Each station or desktop that is opened is released with its Close call, and the process or
// thread keeps using its own until a Set call switches it.
KWINAPI_EXPORT HWINSTA WINAPI OpenWindowStationW(LPCWSTR lpszWinSta, BOOL fInherit, ACCESS_MASK dwDesiredAccess);
KWINAPI_EXPORT HWINSTA WINAPI GetProcessWindowStation(void);
KWINAPI_EXPORT BOOL WINAPI SetProcessWindowStation(HWINSTA hWinSta);
KWINAPI_EXPORT BOOL WINAPI CloseWindowStation(HWINSTA hWinSta);
KWINAPI_EXPORT BOOL WINAPI EnumDesktopsW(HWINSTA hwinsta, DESKTOPENUMPROCW lpEnumFunc, LPARAM lParam);
KWINAPI_EXPORT HDESK WINAPI OpenDesktopW(LPCWSTR lpszDesktop, DWORD dwFlags, BOOL fInherit,
                                         ACCESS_MASK dwDesiredAccess);
KWINAPI_EXPORT HDESK WINAPI GetThreadDesktop(DWORD dwThreadId);
KWINAPI_EXPORT BOOL WINAPI SetThreadDesktop(HDESK hDesktop);
KWINAPI_EXPORT BOOL WINAPI CloseDesktop(HDESK hDesktop);
KWINAPI_EXPORT BOOL WINAPI EnumDesktopWindows(HDESK hDesktop, WNDENUMPROC lpfn, LPARAM lParam);
KWINAPI_EXPORT HANDLE WINAPI GetPropW(HWND hWnd, LPCWSTR lpString);
KWINAPI_EXPORT BOOL WINAPI SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
KWINAPI_EXPORT HANDLE WINAPI RemovePropW(HWND hWnd, LPCWSTR lpString);
KWINAPI_EXPORT LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// uTimeout is in milliseconds, and the message's own result comes back through lpdwResult, not the
// return value.
KWINAPI_EXPORT LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                                  UINT uTimeout, PDWORD_PTR lpdwResult);

}  // extern "C"
