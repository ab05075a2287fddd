// What the host wrote to the card's outputs, half by half, into storage
// allocated up front so the clock thread never allocates.
#pragma once

#include "sim/devctl.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sim {

class OutputRecorder {
public:
    // Allocates room for `capacityFrames` frames of all eight outputs and
    // forgets what was recorded; 0 turns recording off. Not while appending.
    // A ring keeps recording past its capacity while a reader takes the
    // frames away (Take); the halves that find it full are lost.
    void Reset(size_t capacityFrames, bool ring = false);

    // Appends one half: the enabled outputs' samples from their buffers, or
    // silence when `silent` (a half the host did not answer in time). Stops at
    // capacity. Real-time safe; one appending thread at a time.
    void AppendHalf(const std::array<int32_t*, devctl::kChannels>& buffers, const devctl::Enables& enables, int half,
                    uint32_t frames, bool silent);

    bool Enabled() const { return capacity_ != 0; }
    size_t Capacity() const { return capacity_; }
    // Frames recorded so far; readable while another thread appends.
    size_t Frames() const { return frames_.load(std::memory_order_acquire); }
    // The recorded frames of one output, readable while another thread appends.
    std::vector<int32_t> Output(int output) const;

    // A ring's frames not taken yet, interleaved output by output of
    // `outputs` and appended to `interleaved`; they are then free for the
    // appender again. One reading thread at a time.
    size_t Take(const std::vector<int>& outputs, std::vector<int32_t>* interleaved);
    // Frames a full ring could not keep.
    size_t Lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    std::vector<int32_t> data_;  // output-major: data_[output * capacity_ + frame]
    size_t capacity_ = 0;
    bool ring_ = false;
    std::atomic<size_t> frames_{0};  // appended so far (a ring: ever)
    std::atomic<size_t> taken_{0};   // a ring's frames the reader took
    std::atomic<size_t> lost_{0};
};

}  // namespace sim
