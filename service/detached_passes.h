// Force-close passes whose outcome nobody waits for (a card gone without
// warning), each run on a thread of its own so that the control handler
// answers at once; the shut-down waits for them.
#pragma once

#include "platform/win32.h"

// Starts a pass for the card on a new thread, with its own copy of the ID.
// When no thread or copy can be had, the pass runs on the calling thread.
void StartDetachedPass(const WCHAR* instanceId);
// Waits until every pass started so far has ended, calling `progress` at
// least every `intervalMs` while it waits.
void AwaitDetachedPasses(void (*progress)(), DWORD intervalMs);
