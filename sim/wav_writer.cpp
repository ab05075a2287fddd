#include "sim/wav_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kHeaderBytes = 12 + 8 + 40 + 8;  // RIFF, fmt (extensible), data
constexpr uint64_t kMostDataBytes = 0xFFFFFFFFull - kHeaderBytes;
// The tail of the PCM sub-format GUID that follows its two-byte format code.
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::vector<uint8_t> Header(uint32_t sampleRate, uint16_t channels, uint32_t dataBytes) {
    std::vector<uint8_t> out;
    PutTag(out, "RIFF");
    Put32(out, kHeaderBytes - 8 + dataBytes);
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    Put32(out, 40);
    Put16(out, 0xFFFE);  // extensible
    Put16(out, channels);
    Put32(out, sampleRate);
    Put32(out, sampleRate * channels * 4u);
    Put16(out, channels * 4u);
    Put16(out, 32);
    Put16(out, 22);
    Put16(out, 32);  // valid bits
    Put32(out, 0);   // no speaker positions
    Put16(out, 1);   // PCM
    out.insert(out.end(), std::begin(kPcmGuidTail), std::end(kPcmGuidTail));
    PutTag(out, "data");
    Put32(out, dataBytes);
    return out;
}

bool Fail(std::string* error, const char* what) {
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
    const std::vector<uint8_t> header = Header(sampleRate, channels, 0);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) return Fail(error, "cannot write");
    return true;
}

bool WavWriter::Append(std::span<const int32_t> interleaved, std::string* error) {
    if (file_ == nullptr) return false;
    const uint64_t bytes = interleaved.size() * 4u;
    if (dataBytes_ + bytes > kMostDataBytes) {
        if (error != nullptr) *error = "the recording outgrew what a WAV file can hold (4 GiB)";
        return false;
    }
    std::vector<uint8_t> out;
    out.reserve(bytes);
    for (int32_t sample : interleaved) Put32(out, static_cast<uint32_t>(sample));
    errno = 0;
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) return Fail(error, "cannot write");
    dataBytes_ += bytes;
    return true;
}

bool WavWriter::Close(std::string* error) {
    if (file_ == nullptr) return false;
    const std::vector<uint8_t> header = Header(sampleRate_, channels_, static_cast<uint32_t>(dataBytes_));
    errno = 0;
    const bool written = std::fseek(file_, 0, SEEK_SET) == 0 &&
                         std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed) return Fail(error, "cannot finish the file");
    return true;
}

}  // namespace sim
