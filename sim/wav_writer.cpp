/*
 * Writes interleaved 32-bit samples as a WAVE_FORMAT_EXTENSIBLE file. Open writes a header whose
 * sizes are zero. Append writes each block as little-endian bytes and adds to the data count.
 * Close seeks back and rewrites the header with the final sizes before closing. Append and Close
 * do nothing until Open has opened the file. A writer destroyed without Close leaves the zero
 * sizes from Open in the file.
 */
#include "sim/wav_writer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kHeaderBytes = 12 + 8 + 40 + 8;  // RIFF, fmt (extensible), data
// Capping data at 0xFFFFFFFF minus the 68 header bytes keeps both the data size and the RIFF size
// (60 plus data) within 32 bits.
constexpr uint64_t kMostDataBytes = 0xFFFFFFFFull - kHeaderBytes;
// The tail of the PCM sub-format GUID that follows its two-byte format code.
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};


std::array<uint8_t, kHeaderBytes> Header(uint32_t sampleRate, uint16_t channels, uint32_t dataBytes) {
    std::array<uint8_t, kHeaderBytes> out{};
    size_t at = 0;
    auto put16 = [&](uint32_t v) {
        out[at++] = static_cast<uint8_t>(v);
        out[at++] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto tag = [&](const char* text) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(text[i]);
    };
    tag("RIFF");
    put32(kHeaderBytes - 8 + dataBytes);
    tag("WAVE");
    tag("fmt ");
    put32(40);
    put16(0xFFFE);  // extensible
    put16(channels);
    put32(sampleRate);
    // Byte rate and block align assume 4 bytes per sample: 48000 Hz with 8 channels gives 1536000
    // bytes a second and 32-byte frames.
    put32(sampleRate * channels * 4u);
    put16(channels * 4u);
    put16(32);
    // The 22 extension bytes are the valid bits (2), the channel mask (4) and the 16-byte
    // sub-format GUID (a 2-byte code plus the 14-byte tail), making the fmt chunk 40 bytes.
    put16(22);
    put16(32);  // valid bits
    put32(0);   // no speaker positions
    put16(1);   // PCM
    for (uint8_t byte : kPcmGuidTail) out[at++] = byte;
    tag("data");
    put32(dataBytes);
    return out;
}

bool Fail(std::string* error, const char* what) {
    // Callers clear errno before the call that may fail, so a failure that leaves errno at 0
    // reports EIO rather than a stale error.
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

}  // namespace

WavWriter::~WavWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

bool WavWriter::Open(const std::string& path, uint32_t sampleRate, uint16_t channels, std::string* error) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return Fail(error, "cannot create the file");
    channels_ = channels;
    dataBytes_ = 0;
    sampleRate_ = sampleRate;
    const auto header = Header(sampleRate, channels, 0);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) return Fail(error, "cannot write");
    return true;
}

bool WavWriter::Append(std::span<const int32_t> interleaved, std::string* error) {
    if (file_ == nullptr) return false;
    // The size check comes before any byte is written, so a refused block leaves both the file and
    // dataBytes_ unchanged.
    const uint64_t bytes = interleaved.size() * 4u;
    if (dataBytes_ + bytes > kMostDataBytes) {
        if (error != nullptr) *error = "the recording outgrew what a WAV file can hold (4 GiB)";
        return false;
    }
    std::vector<uint8_t> out(bytes);
    size_t at = 0;
    for (int32_t sample : interleaved) {
        const auto value = static_cast<uint32_t>(sample);
        for (int shift = 0; shift < 32; shift += 8) out[at++] = static_cast<uint8_t>(value >> shift);
    }
    errno = 0;
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) return Fail(error, "cannot write");
    dataBytes_ += bytes;
    return true;
}

bool WavWriter::Close(std::string* error) {
    if (file_ == nullptr) return false;
    // The cast loses nothing, because Append keeps dataBytes_ within kMostDataBytes.
    const auto header = Header(sampleRate_, channels_, static_cast<uint32_t>(dataBytes_));
    errno = 0;
    const bool written = std::fseek(file_, 0, SEEK_SET) == 0 &&
                         std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    // fclose runs even when the header rewrite failed, and file_ is cleared either way, so the
    // destructor never closes it a second time.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed) return Fail(error, "cannot finish the file");
    return true;
}

}  // namespace sim
