/*
 * Keeps one contiguous track per output in data_. AppendHalf fills it from the clock thread,
 * Output reads it, and for a ring Take drains it from another thread. frames_ and taken_ only
 * grow, and ring positions are those counts modulo capacity. Release stores paired with acquire
 * loads make the samples visible before the counts that cover them.
 */
#include "sim/recorder.h"

#include <algorithm>
#include <cstring>

namespace sim {

void OutputRecorder::Reset(size_t capacityFrames, bool ring) {
    std::vector<int32_t>(capacityFrames * devctl::kOutputChannels, 0).swap(data_);
    capacity_ = capacityFrames;
    // A zero capacity never makes a ring, which keeps AppendHalf and Take from taking a modulo by
    // zero.
    ring_ = ring && capacityFrames > 0;
    frames_.store(0, std::memory_order_release);
    taken_.store(0, std::memory_order_release);
    lost_.store(0, std::memory_order_relaxed);
}

void OutputRecorder::AppendHalf(const std::array<int32_t*, devctl::kChannels>& buffers,
                                const devctl::Enables& enables, int half, uint32_t frames, bool silent) {
    const size_t at = frames_.load(std::memory_order_relaxed);
    size_t count = 0;
    if (ring_) {
        // A ring keeps or drops a whole half. With capacity 1000, 900 appended and 100 taken, a
        // 256-frame half needs 1056 > 1000, so it is counted lost.
        if (at + frames - taken_.load(std::memory_order_acquire) > capacity_) {
            lost_.fetch_add(frames, std::memory_order_relaxed);
            return;
        }
        count = frames;
    } else {
        if (at >= capacity_) return;
        // A linear recorder keeps what fits: at 900 of 1000, a 256-frame half stores 100 frames.
        count = std::min<size_t>(frames, capacity_ - at);
    }
    // Where the frames go: one piece, or two when a ring wraps.
    const size_t start = ring_ ? at % capacity_ : at;
    // With ring capacity 1000 at frame 1900: start is 900, first is 100, and the rest of count
    // wraps to the front. Linear storage never wraps, so count - first is 0 there.
    const size_t first = std::min(count, capacity_ - start);
    for (int output = 0; output < devctl::kOutputChannels; ++output) {
        int32_t* dst = data_.data() + output * capacity_;
        const int32_t* src = buffers[output];
        if (silent || !enables[output] || !src) {
            std::memset(dst + start, 0, first * sizeof(int32_t));
            std::memset(dst, 0, (count - first) * sizeof(int32_t));
        } else {
            // Each output buffer holds both halves back to back, so half 1 starts `frames` samples
            // in.
            const int32_t* from = src + static_cast<size_t>(half) * frames;
            std::memcpy(dst + start, from, first * sizeof(int32_t));
            std::memcpy(dst, from + first, (count - first) * sizeof(int32_t));
        }
    }
    frames_.store(at + count, std::memory_order_release);
}

size_t OutputRecorder::Take(const std::vector<int>& outputs, std::vector<int32_t>* interleaved) {
    if (!ring_) return 0;
    const size_t from = taken_.load(std::memory_order_relaxed);
    const size_t to = frames_.load(std::memory_order_acquire);
    for (size_t frame = from; frame < to; ++frame) {
        const size_t at = frame % capacity_;
        for (int output : outputs) interleaved->push_back(data_[static_cast<size_t>(output) * capacity_ + at]);
    }
    taken_.store(to, std::memory_order_release);
    return to - from;
}

std::vector<int32_t> OutputRecorder::Output(int output) const {
    if (output < 0 || output >= devctl::kOutputChannels || capacity_ == 0) return {};
    const int32_t* begin = data_.data() + output * capacity_;
    return std::vector<int32_t>(begin, begin + Frames());
}

}  // namespace sim
