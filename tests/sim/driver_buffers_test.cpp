// createBuffers and disposeBuffers on the simulated card: what is asked of
// the card, which addresses the host receives, what is cleared, what the
// host is asked, and what a failure leaves behind.
#include "tests/sim/card_client.h"
#include "tests/sim/test_host.h"

#include <climits>
#include <cstring>
#include <memory>

namespace {

using sim::devctl::kControl;
using sim::devctl::kMapBuffers;
using sim::devctl::kUnmapBuffers;
using IdList = std::vector<uint32_t>;

// MapDoctor fills every mapped buffer with this byte, so a test can see which buffers
// createBuffers cleared.
constexpr uint8_t kGarbage = 0xA5;

// Reads through memcpy, so an int32 at any byte offset of the control block is read without an
// alignment requirement.
int32_t Int32At(const sim::devctl::ControlBlock& block, size_t offset) {
    int32_t value = 0;
    memcpy(&value, &block[offset], sizeof value);
    return value;
}

// The ten addresses carried by a recorded map or unmap request.
sim::devctl::BufferMap MapOf(const sim::CardRequest& request) {
    // On a size mismatch the expectation fails and an all-zero map is returned instead of reading
    // past the recorded value.
    sim::devctl::BufferMap map{};
    EXPECT_EQ(request.value.size(), sim::devctl::kBufferMapSize);
    if (request.value.size() == sim::devctl::kBufferMapSize) memcpy(map.data(), request.value.data(), sizeof map);
    return map;
}

// Goes through uintptr_t, so a 64-bit address from the card's map becomes a pointer of the native
// width.
char* At(uint64_t address) { return reinterpret_cast<char*>(static_cast<uintptr_t>(address)); }

// Forwards everything to a sim card but doctors its buffer-map answers: the
// ten buffers arrive full of garbage, as memory that a kernel driver reuses
// would, and one entry can be answered as null.
class MapDoctor final : public kwin::DeviceDriver {
public:
    explicit MapDoctor(std::shared_ptr<sim::Card> card) : card_(std::move(card)) {}

    DWORD Create(uint64_t fileId) override { return card_->Create(fileId); }
    void Close(uint64_t fileId) override { card_->Close(fileId); }
    // Only a successful GET of kMapBuffers, with a KSPROPERTY-sized input and an output buffer, is
    // altered. Everything else passes through exactly as the card answered.
    DWORD IoControl(uint64_t fileId, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        const DWORD error = card_->IoControl(fileId, code, in, inSize, out, outSize, bytesReturned);
        KSPROPERTY header{};
        if (error != ERROR_SUCCESS || in == nullptr || inSize != sizeof header || out == nullptr) return error;
        memcpy(&header, in, sizeof header);
        if (header.Id != kMapBuffers || header.Flags != KSPROPERTY_TYPE_GET) return error;
        sim::devctl::BufferMap map;
        memcpy(map.data(), out, sizeof map);
        // Each buffer holds two halves of 4-byte samples, so its size is 8 bytes per frame. For
        // example, 256 frames give 2048 bytes.
        const size_t bytes = 8 * static_cast<size_t>(card_->BufferFrames());
        for (uint64_t address : map) memset(At(address), kGarbage, bytes);
        const int blank = blankEntry.load();
        // The blanked entry's memory is filled too, but the driver is handed 0 for it, so the
        // driver never learns that address.
        if (blank >= 0) {
            map[blank] = 0;
            memcpy(out, map.data(), sizeof map);
        }
        return error;
    }

    // Set to -1, all ten addresses are reported. Set to 0 to 9, that map entry is reported as
    // null.
    std::atomic<int> blankEntry{-1};

private:
    std::shared_ptr<sim::Card> card_;
};

class DriverBuffers : public simtest::HostedDriverTest {
protected:
    // The hosted driver is torn down first, while the doctored device it was using is still
    // registered. Only then is the device removed and the card marked removed.
    void TearDown() override {
        HostedDriverTest::TearDown();
        if (doctoredCard_) {
            kwin::RemoveDevice(doctoredCard_->InstanceId());
            doctoredCard_->MarkRemoved();
        }
    }

    // A card of the given model behind a MapDoctor, in place of AddCard.
    void AddDoctoredCard(sim::CardModel model = sim::CardModel::Eight) {
        const std::wstring hardwareId = sim::Model(model).hardwareId;
        const std::wstring instanceId = hardwareId + L"\\4&2A1B&0&00F0";
        // The clock is stepped, so the card advances only when a test steps it.
        doctoredCard_ = std::make_shared<sim::Card>(sim::CardConfig{.model = model, .clock = sim::ClockMode::Stepped},
                                                    instanceId, std::vector<std::wstring>{hardwareId});
        doctor = std::make_shared<MapDoctor>(doctoredCard_);
        kwin::DeviceInfo device;
        device.instanceId = instanceId;
        device.hardwareIds = {hardwareId};
        // Both interface paths route to the doctor, so every request the driver sends to this card
        // passes through MapDoctor.
        for (int i = 0; i < 2; ++i) device.interfaces.push_back({KSCATEGORY_AUDIO, doctoredCard_->InterfacePath(i), doctor});
        kwin::AddDevice(device);
        // card points at the doctored card, so the fixture's card helpers inspect the card behind
        // the doctor.
        card = doctoredCard_.get();
    }

    // The driver holds no buffers: the state after construction and after
    // disposeBuffers.
    void ExpectNoBuffers() {
        korvex::AsioDriver& o = object();
        EXPECT_EQ(o.callbacks.load(), nullptr);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(o.outputBuffers[i], nullptr) << "output " << i;
            EXPECT_EQ(o.outputActive[i], 0) << "output " << i;
        }
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(o.inputBuffers[j], nullptr) << "input " << j;
            EXPECT_EQ(o.inputActive[j], 0) << "input " << j;
        }
    }

    // The driver holds this map, in map order.
    void ExpectHeld(const sim::devctl::BufferMap& map) {
        // Map entries 0 to 7 are the outputs and 8 to 9 are the inputs.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(object().outputBuffers[i], At(map[i])) << "output " << i;
        for (int j = 0; j < 2; ++j) EXPECT_EQ(object().inputBuffers[j], At(map[8 + j])) << "input " << j;
    }

    // Returns the ten active flags in map order, outputs first and then inputs.
    std::vector<int32_t> Actives() {
        std::vector<int32_t> flags(std::begin(object().outputActive), std::end(object().outputActive));
        flags.insert(flags.end(), std::begin(object().inputActive), std::end(object().inputActive));
        return flags;
    }

    std::shared_ptr<MapDoctor> doctor;

private:
    std::shared_ptr<sim::Card> doctoredCard_;
};

TEST_F(DriverBuffers, NoChannelsStillMapsClearsAndAsksTheHostsQuestions) {
    AddDoctoredCard();
    ASSERT_NE(OpenDriverOnCard(), nullptr);
    // The rate is set before the requests are cleared. The control write that createBuffers sends
    // must carry 96000 along with the new size.
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);  // puts a rate into the control block
    card->ClearRequests();

    ASSERT_EQ(driver->createBuffers(nullptr, 0, 256, host.table()), ASE_OK);

    const std::vector<sim::CardRequest> requests = card->Requests();
    // With no channels, one control write (the buffer-size command) and one map GET are sent, and
    // nothing else.
    ASSERT_EQ(Ids(*card), (IdList{kControl, kMapBuffers}));
    const sim::devctl::ControlBlock block = Block(requests[0]);
    EXPECT_EQ(block[sim::devctl::kCommandOffset], sim::devctl::kCmdBufferSize);
    EXPECT_EQ(Int32At(block, sim::devctl::kBufferFramesOffset), 256);
    EXPECT_EQ(Int32At(block, sim::devctl::kRateOffset), 96000) << "the other fields stay as they were";
    EXPECT_TRUE(requests[1].IsGet());
    EXPECT_EQ(requests[1].valueLength, sim::devctl::kBufferMapSize);

    // All ten buffers held and cleared over both halves: 2048 bytes each.
    const sim::devctl::BufferMap map = card->MappedBuffers();
    ExpectHeld(map);
    // Each buffer is checked over both halves, 2 × 256 samples. The doctor filled them with
    // kGarbage, so any non-zero sample means a buffer was not cleared.
    for (int c = 0; c < sim::devctl::kChannels; ++c) {
        const int32_t* samples = simtest::Buffer(map, c);
        int dirty = 0;
        for (int s = 0; s < 2 * 256; ++s) dirty += samples[s] != 0;
        EXPECT_EQ(dirty, 0) << "channel buffer " << c;
    }
    EXPECT_EQ(Actives(), std::vector<int32_t>(10, 0));
    EXPECT_EQ(object().callbacks.load(), host.table());
    EXPECT_EQ(object().bufferSize.load(), 256);

    // Time info, time code, and whether the host takes resync requests.
    const std::vector<simtest::HostMessage> messages = host.Messages();
    ASSERT_EQ(messages.size(), 3u);
    // The host is asked these three questions in this order, and every message carries no pointer.
    const int32_t selectors[3] = {kAsioSupportsTimeInfo, kAsioSupportsTimeCode, kAsioSelectorSupported};
    const int32_t values[3] = {0, 0, kAsioResyncRequest};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].selector, selectors[i]);
        EXPECT_EQ(messages[i].value, values[i]);
        EXPECT_EQ(messages[i].message, nullptr);
        EXPECT_EQ(messages[i].opt, nullptr);
    }
}

TEST_F(DriverBuffers, EachRequestedChannelGetsBothHalvesOfItsBuffer) {
    // A two-output model: the bounds are the card's eight outputs all the same.
    ASSERT_NE(OpenDriver(sim::CardModel::Pico), nullptr);
    // Each entry is {isInput, channel}. An isInput of 5 counts as input, and a repeated output 0
    // is allowed.
    std::vector<ASIOBufferInfo> infos =
        Entries({{ASIOFalse, 0}, {5, 1}, {ASIOFalse, 7}, {ASIOFalse, 0}, {ASIOTrue, 0}});

    ASSERT_EQ(CreateBuffers(infos, 256), ASE_OK);

    const sim::devctl::BufferMap map = card->MappedBuffers();
    // Output n maps to entry n and input n to entry 8 + n. So {5, 1} is input 1 at 9, output 7 is
    // at 7, and {ASIOTrue, 0} is input 0 at 8.
    const int mapIndex[] = {0, 9, 7, 0, 8};  // outputs first, then inputs
    for (size_t e = 0; e < infos.size(); ++e) {
        SCOPED_TRACE("entry " + std::to_string(e));
        EXPECT_EQ(infos[e].buffers[0], At(map[mapIndex[e]]));
        // The second half starts 256 frames × 4 bytes = 1024 bytes after the first.
        EXPECT_EQ(static_cast<char*>(infos[e].buffers[1]) - static_cast<char*>(infos[e].buffers[0]), 1024);
    }
    // Output 0, output 7 and both inputs are flagged active.
    EXPECT_EQ(Actives(), (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));

    ASIOChannelInfo info{};
    info.channel = 7;
    info.isInput = ASIOFalse;
    // Output 7 exists on the Pico because channel bounds come from the card's eight outputs, not
    // from the model's two.
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
}

TEST_F(DriverBuffers, ChannelOutOfRangeGivesEverythingBack) {
    struct Row {
        ASIOBool isInput;
        int32_t channel;
    };
    // The bad channels are one past each side, negative values, a non-zero isInput treated as
    // input with -5, and INT_MIN.
    const Row rows[] = {{ASIOFalse, 8}, {ASIOTrue, 2}, {ASIOFalse, -1}, {ASIOTrue, -1}, {7, -5}, {ASIOFalse, INT_MIN}};
    ASSERT_NE(OpenDriver(), nullptr);
    void* const untouched = reinterpret_cast<void*>(uintptr_t{0x5A5A});

    for (const Row& row : rows) {
        SCOPED_TRACE("isInput " + std::to_string(row.isInput) + " channel " + std::to_string(row.channel));
        std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 1}, {row.isInput, row.channel}, {ASIOFalse, 2}});
        infos[2].buffers[0] = infos[2].buffers[1] = untouched;
        card->ClearRequests();

        EXPECT_EQ(CreateBuffers(infos, 128), ASE_InvalidParameter);

        const std::vector<sim::CardRequest> requests = card->Requests();
        // The map is fetched before the bad entry is found. It is then handed back with a
        // successful unmap, so the card holds no mapping.
        ASSERT_EQ(Ids(*card), (IdList{kControl, kMapBuffers, kUnmapBuffers}));
        const sim::devctl::BufferMap map = MapOf(requests[1]);
        EXPECT_EQ(MapOf(requests[2]), map) << "the ten addresses go back in map order";
        EXPECT_TRUE(requests[2].Succeeded());
        EXPECT_EQ(card->Mappings(), 0);
        // The entry before the bad one was filled; the one after was not.
        EXPECT_EQ(infos[0].buffers[0], At(map[1]));
        EXPECT_EQ(infos[2].buffers[0], untouched);
        EXPECT_EQ(infos[2].buffers[1], untouched);
        ExpectNoBuffers();

        card->ClearRequests();
        // start with no buffers is refused without any request to the card.
        EXPECT_EQ(driver->start(), ASE_NotPresent);
        EXPECT_TRUE(card->Requests().empty());
    }
}

TEST_F(DriverBuffers, RefusedMapChangesNothingButTheControlBlock) {
    ASSERT_NE(OpenDriver(), nullptr);
    std::vector<ASIOBufferInfo> first = Entries({{ASIOFalse, 0}});

    // From no buffers: nothing is stored, the host is not asked.
    card->FailRequest(kMapBuffers, ERROR_NOT_ENOUGH_MEMORY);
    // The card's ERROR_NOT_ENOUGH_MEMORY answer reaches the host as ASE_NoMemory.
    EXPECT_EQ(CreateBuffers(first, 256), ASE_NoMemory);
    EXPECT_EQ(first[0].buffers[0], nullptr);
    ExpectNoBuffers();
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(driver->start(), ASE_NotPresent);

    // With buffers: the earlier map goes back before the new one is asked
    // for (the card holds one), so a refused map leaves none.
    ASSERT_EQ(CreateBuffers(first, 256), ASE_OK);
    const sim::devctl::BufferMap held = card->MappedBuffers();
    host.ClearMessages();
    card->ClearRequests();
    card->FailRequest(kMapBuffers, ERROR_NOT_ENOUGH_MEMORY);
    std::vector<ASIOBufferInfo> second = Entries({{ASIOFalse, 1}});
    EXPECT_EQ(CreateBuffers(second, 512), ASE_NoMemory);

    // The control write goes first, then the unmap of the held map, then the refused map.
    EXPECT_EQ(Ids(*card), (IdList{kControl, kUnmapBuffers, kMapBuffers}));
    EXPECT_EQ(MapOf(card->Requests()[1]), held);
    EXPECT_EQ(card->Mappings(), 0);
    // The new size stays in the driver's copy of the control block even though the create failed.
    EXPECT_EQ(object().control.bufferFrames, 512);
    ExpectNoBuffers();
    EXPECT_EQ(second[0].buffers[0], nullptr);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(driver->start(), ASE_NotPresent);
}

TEST_F(DriverBuffers, ArgumentsThatCannotWorkAreRefusedBeforeAnythingIsSent) {
    ASSERT_NE(OpenDriver(), nullptr);
    ASIOCallbacks noMessage = *host.table();
    noMessage.asioMessage = nullptr;
    ASIOCallbacks noSwitch = *host.table();
    noSwitch.bufferSwitch = nullptr;
    noSwitch.bufferSwitchTimeInfo = nullptr;
    std::vector<ASIOBufferInfo> one = Entries({{ASIOFalse, 0}});
    struct Row {
        const char* what;
        ASIOBufferInfo* infos;
        int32_t count;
        int32_t frames;
        ASIOCallbacks* callbacks;
    };
    // Each row fails ASE_InvalidParameter before any request is sent, and leaves the entry
    // unwritten and the host not asked.
    const Row rows[] = {
        {"no samples per half", one.data(), 1, 0, host.table()},
        {"negative samples per half", one.data(), 1, -256, host.table()},
        {"no callback table", one.data(), 1, 256, nullptr},
        {"no asioMessage", one.data(), 1, 256, &noMessage},
        {"neither buffer switch", one.data(), 1, 256, &noSwitch},
        {"no entries for one channel", nullptr, 1, 256, host.table()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        card->ClearRequests();
        EXPECT_EQ(driver->createBuffers(row.infos, row.count, row.frames, row.callbacks), ASE_InvalidParameter);
        EXPECT_TRUE(card->Requests().empty());
        EXPECT_EQ(one[0].buffers[0], nullptr);
        ExpectNoBuffers();
        EXPECT_TRUE(host.Messages().empty());
    }

    // Without entries to walk, a missing array is no fault.
    for (int32_t count : {0, -3}) {
        EXPECT_EQ(driver->createBuffers(nullptr, count, 256, host.table()), ASE_OK) << count;
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(DriverBuffers, NullMapEntryIsNeverClearedAndCountsAsNoChannel) {
    AddDoctoredCard();
    ASSERT_NE(OpenDriverOnCard(), nullptr);
    doctor->blankEntry = 3;

    // Asking for the channel without memory fails like an unknown channel;
    // with one address missing there is no complete map to give back.
    std::vector<ASIOBufferInfo> missing = Entries({{ASIOFalse, 0}, {ASIOFalse, 3}});
    card->ClearRequests();
    // Channel 3 has no address, so asking for it fails like an unknown channel.
    EXPECT_EQ(CreateBuffers(missing, 96), ASE_InvalidParameter);
    // No unmap follows, because an incomplete map cannot be handed back.
    EXPECT_EQ(Ids(*card), (IdList{kControl, kMapBuffers}));
    ExpectNoBuffers();

    // Other channels work; the missing one stays null and is not cleared.
    std::vector<ASIOBufferInfo> present = Entries({{ASIOFalse, 0}, {ASIOTrue, 1}});
    ASSERT_EQ(CreateBuffers(present, 96), ASE_OK);
    EXPECT_EQ(object().outputBuffers[3], nullptr);
    EXPECT_NE(object().outputBuffers[2], nullptr);
    // Sample 95 is the last of the second half of output 0's 96-frame buffer. It must be cleared
    // even though the doctor filled it.
    EXPECT_EQ(static_cast<int32_t*>(present[0].buffers[1])[95], 0);
    card->ClearRequests();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // The held map has a missing address, so dispose sends nothing to the card.
    EXPECT_TRUE(card->Requests().empty());
    ExpectNoBuffers();
}

TEST_F(DriverBuffers, AnswersToTheTimingQuestionsSetUpTheTimeRecord) {
    struct Row {
        int32_t timeInfo;
        int32_t timeCode;
    };
    // Only an answer of exactly 1 counts as support. 0, 2 and -1 all count as no.
    const Row rows[] = {{1, 1}, {1, 0}, {2, 1}, {0, 2}, {-1, -1}};
    ASSERT_NE(OpenDriver(), nullptr);
    constexpr uint8_t kOld = 0x5A;
    auto untouched = [&](const void* p, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] != kOld) return false;
        }
        return true;
    };
    auto zero = [](const void* p, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] != 0) return false;
        }
        return true;
    };

    for (const Row& row : rows) {
        SCOPED_TRACE("answers " + std::to_string(row.timeInfo) + ", " + std::to_string(row.timeCode));
        korvex::AsioDriver& o = object();
        // The whole time record is filled with kOld and the position is given a stamp, so the test
        // can tell written fields from untouched ones.
        memset(&o.asioTime, kOld, sizeof o.asioTime);
        o.position.Store(7, 0x1234'0000'5678);
        host.timeInfoAnswer = row.timeInfo;
        host.timeCodeAnswer = row.timeCode;
        std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 0}});
        ASSERT_EQ(CreateBuffers(infos, 256), ASE_OK);

        const AsioTimeInfo& info = o.asioTime.timeInfo;
        // Support for time info sets mode 1: speed and position are zeroed, the rate is 48000, and
        // three valid flags are set. systemTime and reserved are left as they were, and the stamp
        // is reset.
        EXPECT_EQ(o.timeInfoMode.load(), row.timeInfo == 1 ? 1 : 0);
        if (row.timeInfo == 1) {
            EXPECT_EQ(info.speed, 0.0);
            EXPECT_EQ(simtest::Words(info.samplePosition), 0u);
            EXPECT_EQ(info.sampleRate, 48000.0);
            EXPECT_EQ(info.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
            EXPECT_TRUE(untouched(&info.systemTime, sizeof info.systemTime));
            EXPECT_TRUE(untouched(info.reserved, sizeof info.reserved));
            EXPECT_EQ(o.position.Stamp(), 0u);
        } else {
            // Without time-info support, the whole time-info record is zeroed and the earlier
            // stamp is kept.
            EXPECT_TRUE(zero(&info, sizeof info));
            EXPECT_EQ(o.position.Stamp(), 0x1234'0000'5678u) << "the stamp stays";
        }
        // The sample position is zero after every create, whatever the host answered.
        EXPECT_EQ(o.position.Position(), 0u);

        const ASIOTimeCode& code = o.asioTime.timeCode;
        EXPECT_EQ(o.timeCodeSupported.load(), row.timeCode == 1 ? 1 : 0);
        if (row.timeCode == 1) {
            EXPECT_EQ(code.speed, 0.0);
            EXPECT_EQ(simtest::Words(code.timeCodeSamples), 0u);
            // Time-code support zeroes speed and samples, sets the valid and running flags, and
            // leaves future alone. An unsupported time code is zeroed entirely.
            EXPECT_EQ(code.flags, kTcValid | kTcRunning);
            EXPECT_TRUE(untouched(code.future, sizeof code.future));
        } else {
            EXPECT_TRUE(zero(&code, sizeof code));
        }
        // The record's own reserved bytes are never written.
        EXPECT_TRUE(untouched(o.asioTime.reserved, sizeof o.asioTime.reserved));
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(DriverBuffers, DisposeGivesTheMapBackOnceAndForgetsTheSelection) {
    ASSERT_NE(OpenDriver(), nullptr);
    card->ClearRequests();
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_TRUE(card->Requests().empty()) << "nothing to start or give back before createBuffers";

    std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 2}, {ASIOTrue, 1}});
    ASSERT_EQ(CreateBuffers(infos, 256), ASE_OK);
    const sim::devctl::BufferMap map = card->MappedBuffers();
    card->ClearRequests();

    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    const std::vector<sim::CardRequest> requests = card->Requests();
    // Dispose sends a single SET of kUnmapBuffers that carries the map it received.
    ASSERT_EQ(Ids(*card), (IdList{kUnmapBuffers}));
    EXPECT_TRUE(requests[0].IsSet());
    EXPECT_EQ(MapOf(requests[0]), map);
    EXPECT_EQ(card->Mappings(), 0);
    ExpectNoBuffers();
    // Dispose keeps the buffer size and time mode. Only the buffers, active flags and callbacks
    // are cleared.
    EXPECT_EQ(object().bufferSize.load(), 256) << "left as it was";
    EXPECT_EQ(object().timeInfoMode.load(), 1) << "left as it was";

    card->ClearRequests();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_TRUE(card->Requests().empty()) << "a second dispose has nothing to give back";
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_TRUE(card->Requests().empty());
}

TEST_F(DriverBuffers, SecondCreateGivesTheEarlierMapBackFirst) {
    ASSERT_NE(OpenDriver(), nullptr);
    std::vector<ASIOBufferInfo> first = Entries({{ASIOFalse, 0}, {ASIOTrue, 0}});
    ASSERT_EQ(CreateBuffers(first, 256), ASE_OK);
    const sim::devctl::BufferMap earlier = card->MappedBuffers();
    card->ClearRequests();

    std::vector<ASIOBufferInfo> second = Entries({{ASIOFalse, 5}});
    ASSERT_EQ(CreateBuffers(second, 128), ASE_OK);

    const std::vector<sim::CardRequest> requests = card->Requests();
    // The control write, then the unmap of the earlier map, then the new map. The card holds one
    // mapping afterwards.
    ASSERT_EQ(Ids(*card), (IdList{kControl, kUnmapBuffers, kMapBuffers}));
    EXPECT_EQ(MapOf(requests[1]), earlier);
    EXPECT_EQ(card->Mappings(), 1);
    const sim::devctl::BufferMap latest = card->MappedBuffers();
    ExpectHeld(latest);
    EXPECT_EQ(second[0].buffers[0], At(latest[5]));
    // At 128 frames, the halves are 128 × 4 = 512 bytes apart.
    EXPECT_EQ(static_cast<char*>(second[0].buffers[1]) - static_cast<char*>(second[0].buffers[0]), 512);
    EXPECT_EQ(Actives(), (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0})) << "the last request's channels only";
    EXPECT_EQ(object().callbacks.load(), host.table());

    card->ClearRequests();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(Ids(*card), (IdList{kUnmapBuffers}));
    EXPECT_EQ(MapOf(card->Requests()[0]), latest);
    EXPECT_EQ(card->Mappings(), 0);
}

// At 48000 Hz with 10 ms the driver offers 96 to 4800 samples; the card
// itself takes up to 65536.
TEST_F(DriverBuffers, SizeOutsideTheOfferOrRefusedByTheCardChangesNothing) {
    ASSERT_NE(OpenDriver(), nullptr);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    // The offer is checked before anything is created, because the rows below depend on 96 and
    // 4800.
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(minimum, 96);
    ASSERT_EQ(maximum, 4800);

    // The size the card kept from an earlier session must not be cleared
    // as if it were the new one.
    std::vector<ASIOBufferInfo> small = Entries({{ASIOFalse, 0}});
    // This create and dispose leave the buffer size and the control block's frame count at 96.
    // Those are the values the unheld rows must find unchanged.
    ASSERT_EQ(CreateBuffers(small, 96), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);

    struct Row {
        const char* what;
        int32_t frames;
        bool cardRefuses;
    };
    // Sizes outside 96 to 4800 are refused without any request, including 65536, which the card
    // itself would take. A size inside the offer that the card refuses costs one control request.
    const Row rows[] = {
        {"above the card's own limit", 70000, false},
        {"below the minimum", 8, false},
        {"one below the minimum", 95, false},
        {"one above the maximum", 4801, false},
        {"far above the maximum", 20000, false},
        {"the card's limit", 65536, false},
        {"offered, but the card refuses it", 512, true},
    };
    // The rows run twice, first with no buffers held and then with a 256-frame map held. Neither
    // pass may lose or replace what was there.
    for (const bool held : {false, true}) {
        std::vector<ASIOBufferInfo> earlier = Entries({{ASIOFalse, 1}, {ASIOTrue, 0}});
        if (held) {
            ASSERT_EQ(CreateBuffers(earlier, 256), ASE_OK);
        }
        // The map and active flags are captured after the optional create, so each row compares
        // against the state it started from.
        const sim::devctl::BufferMap map = card->MappedBuffers();
        const std::vector<int32_t> actives = Actives();
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (held ? ", buffers held" : ", no buffers"));
            if (row.cardRefuses) card->FailRequest(kControl, ERROR_INVALID_PARAMETER);
            card->ClearRequests();
            host.ClearMessages();
            std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 0}, {ASIOFalse, 1}});
            EXPECT_EQ(CreateBuffers(infos, row.frames), ASE_InvalidMode);
            EXPECT_EQ(Ids(*card), row.cardRefuses ? IdList{kControl} : IdList{});
            EXPECT_EQ(infos[0].buffers[0], nullptr);
            EXPECT_EQ(card->MappedBuffers(), map);
            EXPECT_EQ(card->Mappings(), held ? 1 : 0);
            EXPECT_EQ(Actives(), actives);
            EXPECT_EQ(object().callbacks.load(), held ? host.table() : nullptr);
            EXPECT_EQ(object().bufferSize.load(), held ? 256 : 96);
            EXPECT_EQ(object().control.bufferFrames, held ? 256 : 96);
            EXPECT_TRUE(host.Messages().empty());
        }
        // Both passes end with a dispose, so the second pass and the bounds check below start with
        // no buffers held.
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    }
    // The bounds themselves are taken.
    for (int32_t frames : {96, 4800}) {
        std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 0}});
        EXPECT_EQ(CreateBuffers(infos, frames), ASE_OK) << frames;
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(DriverBuffers, CreateWhileStreamingIsRefused) {
    ASSERT_NE(OpenDriver(), nullptr);
    // CreateStereo sets up 256-frame buffers, which are the map and size the refusal must leave
    // alone.
    CreateStereo(256);
    const sim::devctl::BufferMap map = card->MappedBuffers();
    ASSERT_EQ(driver->start(), ASE_OK);
    card->ClearRequests();
    std::vector<ASIOBufferInfo> infos = Entries({{ASIOFalse, 3}});
    // While streaming, the create is refused without any request to the card, and the new channel
    // is not flagged active.
    EXPECT_EQ(CreateBuffers(infos, 128), ASE_InvalidMode);
    EXPECT_TRUE(card->Requests().empty());
    EXPECT_EQ(card->MappedBuffers(), map);
    EXPECT_EQ(object().bufferSize.load(), 256);
    EXPECT_EQ(object().outputActive[3], 0);
    // One half is stepped on the stepped clock before the stream is stopped.
    ASSERT_TRUE(StepHalf());
    ASSERT_EQ(driver->stop(), ASE_OK);
    // Stopped, the same call is taken.
    EXPECT_EQ(CreateBuffers(infos, 128), ASE_OK);
}

}  // namespace
