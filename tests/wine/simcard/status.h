// What the simulated card inside KorvexASIO-simcard.dll publishes for the
// programs that test it: a named file mapping in the same process, refreshed
// after every request the driver sends the card (so after stop it holds the
// whole stream).
#pragma once

#include <cstdint>
#include <string>

namespace korvex::simcard {

inline constexpr uint32_t kStatusMagic = 0x4B534334;  // "KSC4"
inline constexpr uint32_t kStatusStamps = 16384;

// How the card's removal went (KORVEX_SIMCARD_REMOVE_AT).
enum RemovalOutcome : uint32_t {
    kNoRemoval = 0,
    kSurpriseRemoved = 1,  // pulled without asking
    kQueryCompleted = 2,   // asked first; every handle was closed, so it went
    kQueryFailed = 3,      // asked first; a handle was still open, so it stayed
};

struct Status {
    uint32_t magic;
    uint32_t sampleRate;
    uint32_t bufferFrames;   // of the last buffer-size command
    uint32_t wavWrites;      // recordings written to the WAV path so far
    uint64_t halvesSignalled;
    uint64_t overruns;       // halves the host answered after the next deadline
    uint64_t answers;        // halves answered in time
    uint64_t recordedFrames;
    // The removal and the return, in monotonic ns (0: not happened).
    uint32_t removalOutcome;      // RemovalOutcome
    uint32_t handlesOpenAtQuery;  // files on the card still open once every registration had answered the query
    uint64_t removalNs;           // the removal began (the query was sent, or the card was pulled)
    uint64_t queryAnsweredNs;     // every registration had answered the query
    uint64_t returnNs;            // the card was back, its interfaces announced
    uint32_t cardGeneration;      // 0 for the first card, 1 after it came back
    uint32_t reserved;
    uint64_t stamps[kStatusStamps];  // by sequence modulo kStatusStamps: monotonic ns << 1 | half
    uint64_t dues[kStatusStamps];    // the clock's deadline for each of those signals (monotonic ns)
    uint64_t checks[kStatusStamps];  // when the card judged the answer: monotonic ns << 1 | answered; 0 not yet
};

// The mapping's name for a process.
inline std::wstring StatusName(unsigned long processId) {
    return L"Local\\KorvexSimcardStatus." + std::to_wstring(processId);
}

}  // namespace korvex::simcard
