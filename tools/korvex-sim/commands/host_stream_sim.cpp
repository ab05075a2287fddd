// The streaming host on the Linux simulated machine: the card itself is the
// host's view of it, read live from the callback.
#include "sim/card.h"
#include "tools/korvex-sim/commands/host_stream.h"

namespace korvex::host {
namespace {

// The card itself, or whichever card the machine has now (one that came
// back is another card), taken at each start.
class LiveCard final : public CardView {
public:
    explicit LiveCard(const sim::Card& card) : card_(&card) {}
    explicit LiveCard(const std::atomic<sim::Card*>& current) : current_(&current), card_(current.load()) {}
    void Follow() override {
        if (current_ != nullptr) card_ = current_->load(std::memory_order_acquire);
    }
    uint64_t HalvesSignalled() const override { return card_->HalvesSignalled(); }
    uint64_t Overruns() const override { return card_->Overruns(); }
    // Real time: the card's stamps are lock-free.
    std::optional<CardSignal> Signal(uint64_t sequence) const override {
        const auto stamp = card_->SignalStamp(sequence);
        if (!stamp) return std::nullopt;
        return CardSignal{stamp->half, stamp->ns, stamp->dueNs, stamp->checkNs, stamp->answered};
    }
    bool Live() const override { return true; }

private:
    const std::atomic<sim::Card*>* current_ = nullptr;
    const sim::Card* card_;  // changed only between a stop and the next start
};

}  // namespace

StreamHost::StreamHost(IASIO* driver, sim::Card& card)
    : ownView_(std::make_unique<LiveCard>(card)), driver_(driver), card_(*ownView_) {
    InitCallbacks();
}

StreamHost::StreamHost(IASIO* driver, const std::atomic<sim::Card*>& currentCard)
    : ownView_(std::make_unique<LiveCard>(currentCard)), driver_(driver), card_(*ownView_) {
    InitCallbacks();
}

}  // namespace korvex::host
