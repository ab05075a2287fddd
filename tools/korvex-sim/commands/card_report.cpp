/*
 * Turns what the simulated card recorded into readable text, and supplies a second client that
 * claims the card first. PrintRequests walks the request log in order, marks where the driver was
 * released, labels each request by the file it arrived on, and names and decodes each one with
 * PropertyName and Decode. Decode reads values through Hex, Le32, Le64 and Flags, which show zeros
 * or cut the output short instead of reading past a short buffer. ClaimAsOtherClient opens the
 * card's interface and sends a claim SET, and it does not close the handle it leaves in *file.
 * Counts formats handle counts as one line.
 */
#include "tools/korvex-sim/commands/card_report.h"

#include "sim/devctl.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace korvex::host {
namespace {

// Maps a devctl property id to the name shown in the request log; any id not listed gives
// "(unknown)".
const char* PropertyName(uint32_t id) {
    switch (id) {
        case sim::devctl::kControl: return "DEVCTL_CONTROL";
        case sim::devctl::kInUse: return "DEVCTL_IN_USE";
        case sim::devctl::kClaim: return "DEVCTL_CLAIM";
        case sim::devctl::kSampleRate: return "DEVCTL_SAMPLE_RATE";
        case sim::devctl::kBufferMs: return "DEVCTL_BUFFER_MS";
        case sim::devctl::kMapBuffers: return "DEVCTL_MAP_BUFFERS";
        case sim::devctl::kUnmapBuffers: return "DEVCTL_UNMAP_BUFFERS";
        case sim::devctl::kEvents: return "DEVCTL_EVENTS";
        case sim::devctl::kStop: return "DEVCTL_STOP";
        default: return "(unknown)";
    }
}

// Example: bytes {0x01, 0xab} give "01 ab"; with more than limit bytes only the first limit are
// shown, followed by " ...". The 4-byte piece holds a space, two hex digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit = 24) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        snprintf(piece, sizeof piece, "%s%02x", i ? " " : "", bytes[i]);
        out += piece;
    }
    if (bytes.size() > limit) out += " ...";
    return out;
}

// Copies 4 bytes starting at at; when the value is too short to hold them the result is 0 rather
// than a read past the end.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    if (bytes.size() >= at + 4) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

uint64_t Le64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t value = 0;
    if (bytes.size() >= at + 8) std::memcpy(&value, bytes.data() + at, 8);
    return value;
}

// One character per flag: '1' for a nonzero byte, '0' for a zero byte or one past the end; bytes
// {1, 0, 5} with first 0 and count 4 give "1010".
std::string Flags(const std::vector<uint8_t>& bytes, size_t first, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (first + i < bytes.size() && bytes[first + i]) ? '1' : '0';
    return out;
}

// The value of a request, decoded where the property's layout is known.
std::string Decode(const sim::CardRequest& request) {
    const std::vector<uint8_t>& v = request.value;
    // A failed GET has no answer to decode; a failed SET still decodes the value that was sent.
    if (request.IsGet() && !request.Succeeded()) return "(no answer)";
    char text[160];
    switch (request.id) {
        case sim::devctl::kControl: {
            // A control block shorter than its layout is shown as raw hex, since the command byte
            // and fields may not all be there.
            if (v.size() < sim::devctl::kControlBlockSize) return Hex(v);
            switch (v[sim::devctl::kCommandOffset]) {
                case sim::devctl::kCmdChannels:
                    snprintf(text, sizeof text, "channels: out %s, in %s",
                             Flags(v, sim::devctl::kEnableOffset, sim::devctl::kOutputChannels).c_str(),
                             Flags(v, sim::devctl::kEnableOffset + sim::devctl::kOutputChannels,
                                   sim::devctl::kInputChannels)
                                 .c_str());
                    return text;
                case sim::devctl::kCmdSampleRate:
                    snprintf(text, sizeof text, "sample rate %u Hz", Le32(v, sim::devctl::kRateOffset));
                    return text;
                case sim::devctl::kCmdBufferSize:
                    snprintf(text, sizeof text, "buffer size %u samples per half",
                             Le32(v, sim::devctl::kBufferFramesOffset));
                    return text;
                default: return "command " + std::to_string(v[0]) + ": " + Hex(v);
            }
        }
        case sim::devctl::kInUse:
            if (v.empty()) return Hex(v);
            // Only the first byte decides the label: nonzero reads as in use, zero as free.
            return Hex(v) + (v[0] ? "  in use" : "  free");
        case sim::devctl::kClaim:
            if (v.empty()) return Hex(v);
            return Hex(v) + (v[0] ? "  take" : "  give back");
        case sim::devctl::kSampleRate:
            snprintf(text, sizeof text, "%s  %u Hz", Hex(v).c_str(), Le32(v, 0));
            return text;
        case sim::devctl::kBufferMs:
            snprintf(text, sizeof text, "%s  %d ms", Hex(v).c_str(), static_cast<int32_t>(Le32(v, 0)));
            return text;
        case sim::devctl::kMapBuffers:
        case sim::devctl::kUnmapBuffers: {
            int present = 0;
            // Counts the slots, out of kChannels 8-byte addresses, that are nonzero; the first and
            // the last slot are printed as out0 and in1.
            for (int i = 0; i < sim::devctl::kChannels; ++i) present += Le64(v, 8 * i) != 0;
            snprintf(text, sizeof text, "%d of 10 addresses set, out0 0x%llx ... in1 0x%llx", present,
                     static_cast<unsigned long long>(Le64(v, 0)),
                     static_cast<unsigned long long>(Le64(v, 8 * (sim::devctl::kChannels - 1))));
            return text;
        }
        case sim::devctl::kEvents:
            // Four 8-byte handles at offsets 0, 8, 16 and 24; any that lie beyond the value print
            // as 0.
            snprintf(text, sizeof text, "handles %#llx %#llx %#llx %#llx",
                     static_cast<unsigned long long>(Le64(v, 0)), static_cast<unsigned long long>(Le64(v, 8)),
                     static_cast<unsigned long long>(Le64(v, 16)), static_cast<unsigned long long>(Le64(v, 24)));
            return text;
        case sim::devctl::kStop: return v.empty() ? "(no value)" : Hex(v);
        default: return Hex(v);
    }
}

}  // namespace

std::string Counts(const kwin::HandleCounts& c) {
    char text[200];
    snprintf(text, sizeof text, "%d (events %d, threads %d, device files %d, device lists %d, other %d)", c.total,
             c.events, c.threads, c.deviceFiles, c.deviceInfoLists, c.other);
    return text;
}

// The other client of --card-in-use: opens the card as the driver would
// and claims it.
DWORD ClaimAsOtherClient(const sim::Card& card, HANDLE* file) {
    *file = CreateFileW(card.InterfacePath(1).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    // GetLastError is read straight after the failing call, before anything else can replace it.
    if (*file == INVALID_HANDLE_VALUE) return GetLastError();
    // A claim SET with the single byte 1, which Decode shows as "take" in the request log.
    KSPROPERTY header = sim::devctl::MakeHeader(sim::devctl::kClaim, KSPROPERTY_TYPE_SET);
    uint8_t take = 1;
    DWORD returned = 0;
    // On failure the opened handle stays in *file; only the error is returned.
    if (!DeviceIoControl(*file, IOCTL_KS_PROPERTY, &header, sizeof header, &take, 1, &returned, nullptr)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

void PrintRequests(const std::vector<sim::CardRequest>& requests, size_t releasedAt,
                   std::optional<uint64_t> otherFile) {
    printf("\nCard requests   %zu, in the order received\n", requests.size());
    printf("    %-3s %-7s %-21s %-4s %s\n", "#", "from", "property", "op", "value");
    for (size_t i = 0; i < requests.size(); ++i) {
        // The mark goes before the request at index releasedAt; with releasedAt 3 it appears
        // between rows 3 and 4 of the 1-based list.
        if (i == releasedAt) printf("    --- the driver is released ---\n");
        const sim::CardRequest& r = requests[i];
        // A request counts as "other" only when otherFile is set and its fileId matches; without
        // otherFile every request is the driver's.
        const char* from = otherFile && r.fileId == *otherFile ? "other" : "driver";
        const char* op = r.IsGet() ? "GET" : r.IsSet() ? "SET" : "?";
        std::string value = Decode(r);
        if (!r.Succeeded()) value += "  -> failed, error " + std::to_string(r.error);
        printf("    %-3zu %-7s %-21s %-4s %s\n", i + 1, from, PropertyName(r.id), op, value.c_str());
    }
    // When releasedAt is at or past the end, the loop never printed the mark, so it goes after the
    // last row; either way it appears exactly once.
    if (releasedAt >= requests.size()) printf("    --- the driver is released ---\n");
}

}  // namespace korvex::host
