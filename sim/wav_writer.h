// A 32-bit integer PCM WAV file written as the samples come, so that a long
// recording never has to be held in memory: the header goes first with room
// for the sizes, which Close fills in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace sim {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or empties) the file; false with the system's reason.
    bool Open(const std::string& path, uint32_t sampleRate, uint16_t channels, std::string* error);
    // Appends interleaved frames; false (with the reason) when the write
    // failed or the file would outgrow what a WAV file's sizes can say.
    bool Append(std::span<const int32_t> interleaved, std::string* error);
    // Writes the sizes and closes; false with the reason.
    bool Close(std::string* error);
    uint64_t frames() const { return channels_ ? dataBytes_ / (4u * channels_) : 0; }

private:
    FILE* file_ = nullptr;
    uint16_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint64_t dataBytes_ = 0;
};

}  // namespace sim
