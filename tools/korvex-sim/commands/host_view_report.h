// The stream as the host alone can judge it, with no sight of the card:
// what an audio program learns from a driver on a real card.
#pragma once

#include "tools/korvex-sim/commands/host_stream.h"

#include <cstdio>

namespace korvex::cli {

// The callbacks against the time that passed between them, the sample
// position against the halves, outputReady's answers and the latencies the
// driver reported. True when no half went missing and the position is right.
// `decides`: this is the verdict (no card in sight), not a comparison.
bool PrintHostView(const host::StreamHost& host, bool decides, FILE* out);

}  // namespace korvex::cli
