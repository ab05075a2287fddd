// Access tokens as far as launching into a session needs them: a token names
// an account and holds privileges, and carries a session; a process's token
// is its own; a duplicate or a restricted copy (without privileges) can be
// moved to another session by a process that holds the privilege to act as
// part of the operating system, which may also take the token of the user
// logged on to a session; CreateProcessAsUserW starts a registered program in
// the token's session, as its account, with the environment given.
#include "platform/posix/base/faults.h"
#include "platform/posix/kernel32/process.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <new>

namespace kwin {
namespace {

// The privilege CallerActsAsSystem looks for.
constexpr wchar_t kTcbPrivilege[] = L"SeTcbPrivilege";
// The only privilege a DISABLE_MAX_PRIVILEGE copy keeps, and only if its source held it.
constexpr wchar_t kChangeNotifyPrivilege[] = L"SeChangeNotifyPrivilege";

// Only sessionId can change after creation; user, type and privileges are const, so reading them
// needs no lock.
struct TokenObject final : KernelObject {
    TokenObject(DWORD sessionId, TOKEN_TYPE type, std::wstring user, std::vector<std::wstring> privileges)
        : KernelObject(ObjectType::Token),
          sessionId(sessionId),
          type(type),
          user(std::move(user)),
          privileges(std::move(privileges)) {}
    // Read through SessionOf and written by SetTokenInformation, both under that mutex.
    DWORD sessionId;  // guarded by Tokens().mutex
    const TOKEN_TYPE type;
    const std::wstring user;
    const std::vector<std::wstring> privileges;
};

// A fault rule: calls of the named function for this session fail with this error.
struct SessionFailure {
    std::string function;
    DWORD sessionId;
    DWORD error;
};

// The mutex guards the failure rules and counters, and also every token's sessionId.
struct TokenState {
    std::mutex mutex;
    std::vector<SessionFailure> sessionFailures;
    TokenCalls calls;
};
TokenState& TheTokens() {
    // Function-local static initialisation is thread-safe, so concurrent first callers share one
    // instance.
    static auto* state = new TokenState;  // never destroyed: threads may outlive main
    return *state;
}

// The first matching rule wins and sets the last error, so callers only need to return FALSE.
bool FailsForSession(const char* function, DWORD sessionId) {
    TokenState& state = TheTokens();
    std::lock_guard lock(state.mutex);
    for (const auto& failure : state.sessionFailures) {
        if (failure.function == function && failure.sessionId == sessionId) {
            SetLastErrorValue(failure.error);
            return true;
        }
    }
    return false;
}

DWORD SessionOf(const TokenObject& token) {
    std::lock_guard lock(TheTokens().mutex);
    return token.sessionId;
}

// Copies user and privileges into a new token; null on allocation failure or when no handle is
// given out, which every caller reports as ERROR_NOT_ENOUGH_MEMORY.
HANDLE InsertToken(DWORD sessionId, TOKEN_TYPE type, const std::wstring& user,
                   const std::vector<std::wstring>& privileges) {
    std::shared_ptr<TokenObject> token;
    try {
        token = std::make_shared<TokenObject>(sessionId, type, user, privileges);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return InsertHandle(std::move(token));
}

// An exact, case-sensitive string match.
bool Holds(const std::vector<std::wstring>& privileges, const wchar_t* privilege) {
    for (const auto& held : privileges) {
        if (held == privilege) return true;
    }
    return false;
}

// Setting a token's session ID and taking a user's token need the privilege
// to act as part of the operating system: the service's account has it, a
// user's program and a restricted token not. The host program acts as the
// machine and holds it.
bool CallerActsAsSystem() {
    // Looks at the privileges the calling process was started with, not at any token it has
    // opened.
    ProcessObject* process = CurrentProcess();
    return !process || Holds(process->start.privileges, kTcbPrivilege);
}

// "NAME=value" strings of a UTF-16 environment block (double terminated).
std::vector<std::wstring> ParseEnvironment(const WCHAR* block) {
    // Each string is read up to its terminator and the pointer then moves past it; the empty
    // string at the end stops the loop. Example: L"A=1\0B=2\0\0" gives {"A=1", "B=2"}, and L"\0"
    // gives none.
    std::vector<std::wstring> variables;
    while (*block) {
        variables.emplace_back(block);
        block += variables.back().size() + 1;
    }
    return variables;
}

}  // namespace

// The set for local system tokens; it includes SeTcbPrivilege, so a process started with it passes
// CallerActsAsSystem.
std::vector<std::wstring> LocalSystemPrivileges() {
    return {L"SeAssignPrimaryTokenPrivilege", L"SeAuditPrivilege",     L"SeChangeNotifyPrivilege",
            L"SeCreateGlobalPrivilege",       L"SeDebugPrivilege",     L"SeImpersonatePrivilege",
            L"SeIncreaseQuotaPrivilege",      L"SeLoadDriverPrivilege", L"SeSecurityPrivilege",
            L"SeShutdownPrivilege",           L"SeTakeOwnershipPrivilege", L"SeTcbPrivilege"};
}

// The set for a logged-on user's token; it lacks SeTcbPrivilege, so a program started with it
// cannot set sessions or take user tokens.
std::vector<std::wstring> UserPrivileges() {
    return {L"SeChangeNotifyPrivilege", L"SeIncreaseWorkingSetPrivilege", L"SeShutdownPrivilege",
            L"SeTimeZonePrivilege", L"SeUndockPrivilege"};
}

// Example: user L"guest" gives USERPROFILE=C:\Users\guest; only the local system account gets the
// systemprofile path.
std::vector<std::wstring> EnvironmentOf(const std::wstring& user) {
    const std::wstring profile =
        user == kLocalSystem ? L"C:\\Windows\\system32\\config\\systemprofile" : L"C:\\Users\\" + user;
    return {L"SystemRoot=C:\\Windows", L"USERNAME=" + user, L"USERPROFILE=" + profile};
}

// Rules accumulate; since FailsForSession takes the first match, an earlier rule for the same
// function and session hides any later one.
void FailCallsForSession(const std::string& function, DWORD sessionId, DWORD error) {
    TokenState& state = TheTokens();
    std::lock_guard lock(state.mutex);
    state.sessionFailures.push_back({function, sessionId, error});
}

// Also resets the token call counters.
void ClearSessionFailures() {
    TokenState& state = TheTokens();
    std::lock_guard lock(state.mutex);
    state.sessionFailures.clear();
    state.calls = {};
}

TokenCalls Tokens() {
    TokenState& state = TheTokens();
    std::lock_guard lock(state.mutex);
    return state.calls;
}

}  // namespace kwin

using kwin::TokenObject;

// The GetCurrentProcess pseudo-handle resolves to the calling process; with none (the host), the
// token is local system in session 0.
extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
    if (kwin::ShouldFail("OpenProcessToken")) return FALSE;
    std::shared_ptr<kwin::ProcessObject> process =
        ProcessHandle == GetCurrentProcess()
            ? kwin::CurrentProcessShared()
            : kwin::ReferenceHandleAs<kwin::ProcessObject>(ProcessHandle, kwin::ObjectType::Process);
    // The pseudo-handle with no current process is not an error and falls through to the local
    // system token.
    if (!process && ProcessHandle != GetCurrentProcess()) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!TokenHandle) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The token copies the process's start values, so changing the token's session later does not
    // move the process.
    HANDLE token = process ? kwin::InsertToken(process->start.sessionId, TokenPrimary, process->start.user,
                                               process->start.privileges)
                           : kwin::InsertToken(0, TokenPrimary, kwin::kLocalSystem, kwin::LocalSystemPrivileges());
    if (!token) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard lock(kwin::TheTokens().mutex);
        // Counted only when the handle was handed back.
        ++kwin::TheTokens().calls.opened;
    }
    *TokenHandle = token;
    return TRUE;
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD, LPSECURITY_ATTRIBUTES,
                                        SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                                        PHANDLE phNewToken) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("DuplicateTokenEx")) return FALSE;
    auto existing = kwin::ReferenceHandleAs<TokenObject>(hExistingToken, kwin::ObjectType::Token);
    if (!existing) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The impersonation level is range-checked but not stored in the new token.
    if (!phNewToken || ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation ||
        (TokenType != TokenPrimary && TokenType != TokenImpersonation)) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The copy takes the session as it is now; later session changes to either token do not reach
    // the other.
    HANDLE token = kwin::InsertToken(kwin::SessionOf(*existing), TokenType, existing->user, existing->privileges);
    if (!token) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard lock(kwin::TheTokens().mutex);
        ++kwin::TheTokens().calls.duplicated;
    }
    *phNewToken = token;
    return TRUE;
}

// Only TokenSessionId is modelled.
extern "C" BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("SetTokenInformation")) return FALSE;
    auto token = kwin::ReferenceHandleAs<TokenObject>(TokenHandle, kwin::ObjectType::Token);
    if (!token) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Any other information class fails with ERROR_NOT_SUPPORTED before its buffer is looked at.
    if (TokenInformationClass != TokenSessionId) {
        kwin::SetLastErrorValue(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The buffer must be exactly one DWORD long; a larger one is refused too.
    if (!TokenInformation || TokenInformationLength != sizeof(DWORD)) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The privilege is checked only after the arguments are found valid.
    if (!kwin::CallerActsAsSystem()) {
        kwin::SetLastErrorValue(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    const DWORD sessionId = *static_cast<const DWORD*>(TokenInformation);
    // An injected per-session failure leaves the token's session unchanged.
    if (kwin::FailsForSession("SetTokenInformation", sessionId)) return FALSE;
    std::lock_guard lock(kwin::TheTokens().mutex);
    // Written under the same mutex SessionOf takes, so concurrent readers see either the old or
    // the new session.
    token->sessionId = sessionId;
    return TRUE;
}

extern "C" BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                            LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags,
                                            LPVOID lpEnvironment, LPCWSTR, LPSTARTUPINFOW lpStartupInfo,
                                            LPPROCESS_INFORMATION lpProcessInformation) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("CreateProcessAsUserW")) return FALSE;
    auto token = kwin::ReferenceHandleAs<TokenObject>(hToken, kwin::ObjectType::Token);
    // An impersonation token is refused as if the handle were invalid.
    if (!token || token->type != TokenPrimary) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // cb must equal sizeof(STARTUPINFOW) exactly; a smaller or larger structure is rejected.
    if (!lpApplicationName || !lpStartupInfo || !lpProcessInformation || lpStartupInfo->cb != sizeof(STARTUPINFOW)) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A block without CREATE_UNICODE_ENVIRONMENT would be read as 8-bit text.
    if (lpEnvironment && !(dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The session is read once and used both for the failure rule and for the new process.
    const DWORD sessionId = kwin::SessionOf(*token);
    if (kwin::FailsForSession("CreateProcessAsUserW", sessionId)) return FALSE;
    kwin::ProcessStart start;
    start.imagePath = lpApplicationName;
    // A null command line becomes an empty one.
    start.commandLine = lpCommandLine ? lpCommandLine : L"";
    start.sessionId = sessionId;
    start.desktop = lpStartupInfo->lpDesktop ? lpStartupInfo->lpDesktop : L"";
    start.creationFlags = dwCreationFlags;
    start.user = token->user;
    start.privileges = token->privileges;
    try {
        if (lpEnvironment) {
            start.environment = kwin::ParseEnvironment(static_cast<const WCHAR*>(lpEnvironment));
        } else if (kwin::ProcessObject* parent = kwin::CurrentProcess()) {
            start.environment = parent->start.environment;  // the caller's own
        }
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD error = 0;
    // StartProcess reports its failure through the out parameter, which becomes the last error.
    if (!kwin::StartProcess(start, lpProcessInformation, &error)) {
        kwin::SetLastErrorValue(error);
        return FALSE;
    }
    return TRUE;
}

// Only DISABLE_MAX_PRIVILEGE is modelled: every privilege but
// SeChangeNotifyPrivilege goes; no SID lists.
extern "C" BOOL WINAPI CreateRestrictedToken(HANDLE ExistingTokenHandle, DWORD Flags, DWORD DisableSidCount,
                                             PSID_AND_ATTRIBUTES, DWORD DeletePrivilegeCount, PLUID_AND_ATTRIBUTES,
                                             DWORD RestrictedSidCount, PSID_AND_ATTRIBUTES, PHANDLE NewTokenHandle) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("CreateRestrictedToken")) return FALSE;
    auto existing = kwin::ReferenceHandleAs<TokenObject>(ExistingTokenHandle, kwin::ObjectType::Token);
    if (!existing) {
        kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Flags may only be 0 or DISABLE_MAX_PRIVILEGE, and every SID and privilege list must be
    // empty; with flags 0 the copy keeps all privileges.
    if (!NewTokenHandle || (Flags & ~DWORD{DISABLE_MAX_PRIVILEGE}) != 0 || DisableSidCount != 0 ||
        DeletePrivilegeCount != 0 || RestrictedSidCount != 0) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> privileges = existing->privileges;
    if (Flags & DISABLE_MAX_PRIVILEGE) {
        privileges.clear();
        if (kwin::Holds(existing->privileges, kwin::kChangeNotifyPrivilege)) {
            privileges.push_back(kwin::kChangeNotifyPrivilege);
        }
    }
    // The copy keeps the source's type, so restricting an impersonation token yields one that
    // CreateProcessAsUserW refuses.
    HANDLE token = kwin::InsertToken(kwin::SessionOf(*existing), existing->type, existing->user, privileges);
    if (!token) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard lock(kwin::TheTokens().mutex);
        ++kwin::TheTokens().calls.restricted;
    }
    *NewTokenHandle = token;
    return TRUE;
}

extern "C" BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("WTSQueryUserToken")) return FALSE;
    if (!phToken) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!kwin::CallerActsAsSystem()) {
        kwin::SetLastErrorValue(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    std::wstring user;
    // No such session gives ERROR_FILE_NOT_FOUND; a session with nobody logged on (an empty user
    // name) gives ERROR_NO_TOKEN.
    if (!kwin::SessionUser(SessionId, &user)) {
        kwin::SetLastErrorValue(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (user.empty()) {
        kwin::SetLastErrorValue(ERROR_NO_TOKEN);
        return FALSE;
    }
    // Every user token gets the same user privilege set, whoever the user is.
    HANDLE token = kwin::InsertToken(SessionId, TokenPrimary, user, kwin::UserPrivileges());
    if (!token) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard lock(kwin::TheTokens().mutex);
        ++kwin::TheTokens().calls.userTokens;
    }
    *phToken = token;
    return TRUE;
}

// One allocation, released by DestroyEnvironmentBlock.
extern "C" BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL) {
    // An injected fault returns FALSE without setting a last error.
    if (kwin::ShouldFail("CreateEnvironmentBlock")) return FALSE;
    if (!lpEnvironment) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a token the block describes the local system account.
    std::wstring user = kwin::kLocalSystem;
    if (hToken) {
        auto token = kwin::ReferenceHandleAs<TokenObject>(hToken, kwin::ObjectType::Token);
        if (!token) {
            kwin::SetLastErrorValue(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        user = token->user;
    }
    std::wstring text;
    try {
        // Each variable is followed by its terminator. Example: three variables of lengths 20, 14
        // and 18 give 55 characters of text.
        for (const auto& variable : kwin::EnvironmentOf(user)) {
            text += variable;
            text.push_back(L'\0');
        }
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // calloc zeroes the one extra character, which becomes the block's final terminator; in the
    // example the block holds 56 characters.
    auto* block = static_cast<WCHAR*>(std::calloc(text.size() + 1, sizeof(WCHAR)));
    if (!block) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::wmemcpy(block, text.data(), text.size());
    {
        std::lock_guard lock(kwin::TheTokens().mutex);
        // The counter tracks blocks that are still alive: creation adds one and
        // DestroyEnvironmentBlock takes one away.
        ++kwin::TheTokens().calls.environmentBlocks;
    }
    *lpEnvironment = block;
    return TRUE;
}

// No injected fault is checked here; the block must come from CreateEnvironmentBlock, because it
// is released with std::free.
extern "C" BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment) {
    if (!lpEnvironment) {
        kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::free(lpEnvironment);
    std::lock_guard lock(kwin::TheTokens().mutex);
    --kwin::TheTokens().calls.environmentBlocks;
    return TRUE;
}
