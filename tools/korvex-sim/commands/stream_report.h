// What korvex-sim stream prints about a stream, the same on Linux and
// Windows: the host's setup, and after stop the halves, position, overruns
// with the cause of each, the tone on the inputs, wake-to-callback latency,
// jitter and CPU; and the verdict, which names what it rests on.
#pragma once

#include "tools/korvex-sim/commands/host_stream.h"

#include <string>
#include <vector>

namespace korvex::cli {

std::string Duration(double ns);  // "12.3 µs" or "1.23 ms"

// Driver, channels, buffers, latencies and what the host writes.
void PrintStreamSetup(const host::StreamHost& host);
// Everything the stream did, after stop.
void PrintStreamSummary(const host::StreamHost& host);
// What makes the stream a fault: halves lost, overruns the driver caused
// (or whose stamps are gone), a wrong position. Empty when there is none.
std::vector<std::string> StreamFaults(const host::StreamHost& host);
// The overruns that the machine's lateness explains, by cause ("" if none).
std::string MachineOverruns(const host::StreamHost& host);
// The closing line: the faults when there are any, else OK with the
// overruns that were the machine's.
void PrintStreamResult(int status, const std::vector<std::string>& faults, const std::string& machineOverruns);

}  // namespace korvex::cli
