// What korvex-sim stream prints when the card was taken away under the host
// (--remove-at): when the card went and came back, when the host was told
// and on which thread, how its stream ended, and whether it streamed again;
// and which of it makes the run a fault.
#pragma once

#include "tools/korvex-sim/commands/host_session.h"
#include "tools/korvex-sim/commands/host_stream.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korvex::cli {

// The driver's requests to reset and what the host did about each (a stream
// with no removal planned: a real card may go too).
void PrintResetRequests(const host::StreamHost& host, FILE* out);
void PrintRemovalSummary(const host::CardRemovalPlan& plan, const host::CardRemovalSeen& seen,
                         const host::StreamHost& host, FILE* out);
// Empty when the driver let go, told the host and (with a return planned)
// the host streamed again.
std::vector<std::string> RemovalFaults(const host::CardRemovalPlan& plan, const host::CardRemovalSeen& seen,
                                       const host::StreamHost& host);

}  // namespace korvex::cli
