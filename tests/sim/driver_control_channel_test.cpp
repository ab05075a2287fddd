// The driver object's control channel to the card, as the card receives it:
// the request format, the control block that every sender sends whole, and
// what init, setSampleRate, createBuffers, start and stop send.
#include "tests/sim/driver_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace sim::devctl;
using IdList = std::vector<uint32_t>;

// A host that only answers: no time info, no time code.
ASIOCallbacks hostCallbacks{
    [](int32_t, ASIOBool) {},
    [](ASIOSampleRate) {},
    [](int32_t, int32_t, void*, double*) -> int32_t { return 0; },
    [](ASIOTime* time, int32_t, ASIOBool) { return time; },
};

// Reads a 32-bit field of the block at a byte offset in host byte order; memcpy copies the bytes
// out without treating the offset as aligned for int32_t.
int32_t Int32At(const ControlBlock& block, size_t offset) {
    int32_t value = 0;
    memcpy(&value, block.data() + offset, sizeof(value));
    return value;
}

// The fields of a control block, the reserved byte left out.
struct BlockFields {
    // The command byte the sender wrote at kCommandOffset, compared against constants such as
    // kCmdSampleRate or kCmdChannels.
    uint8_t command;
    std::vector<uint8_t> enables;  // outputs 0..7, inputs 0..1
    // Both are compared against Int32At reads at kRateOffset and kBufferFramesOffset, so they are
    // checked as whole signed 32-bit values.
    int32_t rateHz;
    int32_t bufferFrames;
};

// Each field group gets its own expectation, so a failure names the field that differs. The enable
// bytes are cut as kChannels bytes from kEnableOffset, so expected.enables must hold exactly
// kChannels entries or the vector comparison fails on its length alone.
void ExpectBlock(const ControlBlock& block, const BlockFields& expected) {
    EXPECT_EQ(block[kCommandOffset], expected.command);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + kEnableOffset, block.begin() + kEnableOffset + kChannels),
              expected.enables);
    EXPECT_EQ(Int32At(block, kRateOffset), expected.rateHz);
    EXPECT_EQ(Int32At(block, kBufferFramesOffset), expected.bufferFrames);
}

// The enable bytes expected whenever no stream runs: after stop, and for senders that follow a
// stop.
const std::vector<uint8_t> kAllOff(kChannels, 0);

// Adds one helper to the common fixture that brings a driver to the state most tests start from.
class DriverControlChannel : public simtest::DriverTest {
protected:
    // A driver object that claimed the card and was initialised; the card's
    // log starts empty.
    IASIO* ClaimedDriver(sim::Card& card) {
        // CreateDriver records the object with the fixture, so TearDown releases it even when a
        // later expectation in the test fails.
        IASIO* driver = CreateDriver();
        if (driver == nullptr) return nullptr;
        // Checked before init so that a card the driver did not find shows up here, not as a
        // failed init.
        EXPECT_FALSE(Object(driver).notPresent);
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        // The in-use query and the claim go out when the object is created and init sends the two
        // reads; clearing here leaves the log holding only what the test's own calls send.
        card.ClearRequests();
        return driver;
    }
};

// Every request of a whole life, on the selected card of two: one
// IOCTL_KS_PROPERTY with a 24-byte header of the set, the property's verb and
// a value of the property's length.
TEST_F(DriverControlChannel, EveryRequestIsOnePropertyOfTheSetOnTheSelectedCard) {
    sim::Card& card = machine->AddCard({.clock = sim::ClockMode::Stepped});
    sim::Card& other = machine->AddCard();
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    // Outputs 0 and 1 and input 1; isInput comes first in each record.
    ASIOBufferInfo infos[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 3, 256, &hostCallbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    Release(driver);

    // The log of the whole life, call by call. Creation sends kInUse and kClaim, and init sends
    // kSampleRate and kBufferMs. setSampleRate sends one kControl, and createBuffers sends
    // kControl then kMapBuffers. start sends kPosition, kEvents and kControl, and stop sends
    // kControl then kStop. disposeBuffers sends kUnmapBuffers. Release sends kControl, kStop and a
    // last kClaim.
    const IdList expectedIds = {kInUse, kClaim,          kSampleRate, kBufferMs, kControl,
                                kControl, kMapBuffers,   kPosition,   kEvents,   kControl,  kControl,
                                kStop,    kUnmapBuffers, kControl,    kStop,     kClaim};
    ASSERT_EQ(card.RequestIds(), expectedIds);
    // Across the whole life, not one request reaches the second card.
    EXPECT_EQ(other.RequestCount(), 0u);

    // The KS property verb and the value length that each property id must use.
    struct Shape {
        uint32_t flags;
        DWORD length;
    };
    // Every id in expectedIds has an entry here; the {0, 0} default is only reached by an id
    // outside that list.
    auto shapeOf = [](uint32_t id) -> Shape {
        switch (id) {
            // 20 bytes is the size that Block() requires of a control request's value, so the
            // control block always goes out whole.
            case kControl: return {KSPROPERTY_TYPE_SET, 20};
            case kInUse: return {KSPROPERTY_TYPE_GET, 1};
            case kClaim: return {KSPROPERTY_TYPE_SET, 1};
            case kSampleRate: return {KSPROPERTY_TYPE_GET, 4};
            case kBufferMs: return {KSPROPERTY_TYPE_GET, 4};
            case kMapBuffers: return {KSPROPERTY_TYPE_GET, 80};
            case kUnmapBuffers: return {KSPROPERTY_TYPE_SET, 80};
            case kEvents: return {KSPROPERTY_TYPE_SET, 32};
            case kStop: return {KSPROPERTY_TYPE_SET, 0};
            case kPosition: return {KSPROPERTY_TYPE_GET, 8};
            default: return {0, 0};
        }
    };
    // The header of DEVCTL_IN_USE, byte for byte: the set's GUID in memory
    // order, the property number, the GET flag.
    const std::vector<uint8_t> inUseHeader = {0xC2, 0x77, 0xEA, 0x62, 0x74, 0x83, 0x49, 0x4F, 0x9E, 0xE7, 0x5F, 0xCE,
                                              0x00, 0x36, 0x7B, 0x5E, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // requests[0] is the in-use query sent at creation; its header is checked byte for byte, and
    // its first 16 bytes then serve as the set that every later request must share.
    const std::vector<sim::CardRequest> requests = card.Requests();
    EXPECT_EQ(requests[0].header, inUseHeader);
    for (size_t i = 0; i < requests.size(); ++i) {
        const sim::CardRequest& request = requests[i];
        SCOPED_TRACE(testing::Message() << "request " << i << ", property " << request.id);
        const Shape shape = shapeOf(request.id);
        // Every request, whatever its property, uses the same device control code.
        EXPECT_EQ(request.code, 0x2F0003u);
        ASSERT_EQ(request.header.size(), 24u);
        // The first 16 header bytes, the property set, are identical in every request.
        EXPECT_TRUE(std::equal(inUseHeader.begin(), inUseHeader.begin() + 16, request.header.begin()));
        // Bytes 16..23 hold the property id, then the flags, each as a little-endian 32-bit value.
        // Only the low byte of each is filled in, so the upper three bytes of both must be zero.
        const uint8_t idAndFlags[8] = {static_cast<uint8_t>(request.id), 0, 0, 0,
                                       static_cast<uint8_t>(shape.flags), 0, 0, 0};
        EXPECT_EQ(memcmp(request.header.data() + 16, idAndFlags, 8), 0);
        EXPECT_EQ(request.flags, shape.flags);
        EXPECT_EQ(request.valueLength, shape.length);
        // The value pointer is null exactly when the length is 0, and only then.
        EXPECT_EQ(request.valueNull, shape.length == 0);
        // Every request goes through the same open file as the first one, for the driver's whole
        // life.
        EXPECT_EQ(request.fileId, requests[0].fileId);
        EXPECT_TRUE(request.Succeeded());
    }
}

// Each sender writes its own fields; the block keeps the others' fields.
TEST_F(DriverControlChannel, ControlBlockIsSentWholeWithTheOtherCommandsFieldsKept) {
    sim::Card& card = machine->AddCard({.clock = sim::ClockMode::Stepped});
    IASIO* driver = ClaimedDriver(card);
    ASSERT_NE(driver, nullptr);
    // Scans the log from its newest end for the last kControl request. When none was sent, it
    // records a failure and returns a zeroed block, so the field checks that follow fail rather
    // than read garbage.
    auto lastBlock = [&] {
        const std::vector<sim::CardRequest> requests = card.Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->id == kControl) return Block(*it);
        }
        ADD_FAILURE() << "no control block sent";
        return ControlBlock{};
    };

    // One control request carries the rate command and the rate; card.SampleRate() shows the card
    // applied it.
    ASSERT_EQ(driver->setSampleRate(192000.0), ASE_OK);
    ASSERT_EQ(card.RequestIds(), (IdList{kControl}));
    EXPECT_EQ(lastBlock()[kCommandOffset], kCmdSampleRate);
    EXPECT_EQ(Int32At(lastBlock(), kRateOffset), 192000);
    EXPECT_EQ(card.SampleRate(), 192000u);

    ASIOBufferInfo infos[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 3, {}}, {ASIOTrue, 1, {}}};
    card.ClearRequests();
    ASSERT_EQ(driver->createBuffers(infos, 3, 512, &hostCallbacks), ASE_OK);
    // The buffer-size command goes out before the buffers are mapped.
    ASSERT_EQ(card.RequestIds(), (IdList{kControl, kMapBuffers}));
    EXPECT_EQ(lastBlock()[kCommandOffset], kCmdBufferSize);
    EXPECT_EQ(Int32At(lastBlock(), kBufferFramesOffset), 512);
    // The buffer-size sender left the rate from the earlier setSampleRate in place rather than
    // zeroing it.
    EXPECT_EQ(Int32At(lastBlock(), kRateOffset), 192000);
    EXPECT_EQ(card.BufferFrames(), 512u);

    card.ClearRequests();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(card.RequestIds(), (IdList{kPosition, kEvents, kControl}));
    // Output 0 sits at index 0 and output 3 at index 3, and input 1 sits at 8 + 1 = 9, giving
    // {1,0,0,1,0,0,0,0,0,1}. The rate 192000 and the 512 frames are carried over from the earlier
    // senders.
    ExpectBlock(lastBlock(), {kCmdChannels, {1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 192000, 512});

    card.ClearRequests();
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(card.RequestIds(), (IdList{kControl, kStop}));
    // stop switches every enable byte off but keeps 192000 Hz and 512 frames.
    ExpectBlock(lastBlock(), {kCmdChannels, kAllOff, 192000, 512});

    // A fractional rate goes out with the fraction dropped.
    card.ClearRequests();
    // For example, 44100.75 Hz goes out as 44100, and the card then reports 44100.
    ASSERT_EQ(driver->setSampleRate(44100.75), ASE_OK);
    // The enable bytes are still off from the stop, and the frame count is still the 512 from
    // createBuffers.
    ExpectBlock(lastBlock(), {kCmdSampleRate, kAllOff, 44100, 512});
    EXPECT_EQ(card.SampleRate(), 44100u);

    // After disposeBuffers, a second createBuffers with 128 frames keeps the 44100 written by the
    // fractional rate set.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    card.ClearRequests();
    ASSERT_EQ(driver->createBuffers(infos, 3, 128, &hostCallbacks), ASE_OK);
    ExpectBlock(lastBlock(), {kCmdBufferSize, kAllOff, 44100, 128});
}

// stop sends the channels off and DEVCTL_STOP whether or not a stream ran,
// every time, and keeps the rate and buffer fields of the block.
TEST_F(DriverControlChannel, StopWithoutStartSendsChannelsOffAndStopEachTime) {
    sim::Card& card = machine->AddCard();
    IASIO* driver = ClaimedDriver(card);
    ASSERT_NE(driver, nullptr);
    // Sets a known rate so the stop blocks can show that the rate field survives them.
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    card.ClearRequests();

    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->stop(), ASE_OK);
    const std::vector<sim::CardRequest> requests = card.Requests();
    // Each stop sends the pair kControl, kStop, even though no stream was ever started.
    ASSERT_EQ(card.RequestIds(), (IdList{kControl, kStop, kControl, kStop}));
    // Indexes 0 and 2 are the two control requests; i + 1 is the kStop that follows each one.
    for (size_t i : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "stop " << i / 2);
        const ControlBlock block = Block(requests[i]);
        for (size_t b = 0; b <= 10; ++b) EXPECT_EQ(block[b], 0) << "byte " << b;
        // The rate from setSampleRate is still in the block after each stop.
        EXPECT_EQ(Int32At(block, kRateOffset), 96000);
        EXPECT_TRUE(requests[i + 1].valueNull);
        EXPECT_EQ(requests[i + 1].valueLength, 0u);
    }
    // Both stop blocks are byte-identical, so repeating stop changes nothing in what the card
    // receives.
    EXPECT_EQ(requests[0].value, requests[2].value);
    // Neither stop left a stream thread behind.
    EXPECT_EQ(Object(driver).streamThread, nullptr);
}

// A refused channel command is ignored; a refused DEVCTL_STOP is reported,
// after the channels were switched off.
TEST_F(DriverControlChannel, StopReportsOnlyAFailedStopRequest) {
    // When only the channel command is refused, stop still returns ASE_OK. When only kStop is
    // refused, it returns ASE_NoMemory.
    struct Case {
        uint32_t failing;
        ASIOError result;
    } cases[] = {
        {kControl, ASE_OK},
        {kStop, ASE_NoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "failing property " << c.failing);
        // Each case gets a fresh machine, so the refusal set on one case's card cannot affect the
        // next case.
        machine.emplace();
        sim::Card& card = machine->AddCard();
        IASIO* driver = ClaimedDriver(card);
        ASSERT_NE(driver, nullptr);
        // From now on, the card answers every request for this property with ERROR_GEN_FAILURE.
        card.FailRequest(c.failing, ERROR_GEN_FAILURE);
        EXPECT_EQ(driver->stop(), c.result);
        // Both requests are sent in both cases, so a refused control block does not keep kStop
        // from going out.
        ASSERT_EQ(card.RequestIds(), (IdList{kControl, kStop}));
        // Only the request for the property made to fail is recorded as failed.
        EXPECT_EQ(card.Requests()[0].Succeeded(), c.failing != kControl);
        EXPECT_EQ(card.Requests()[1].Succeeded(), c.failing != kStop);
        Release(driver);
    }
}

// init reads the rate, then the buffer length; the rate is unsigned.
TEST_F(DriverControlChannel, InitReadsTheRateAsUnsignedThenTheBufferLength) {
    // Each case gives the rate the card holds and an optional property to refuse, then what init
    // returns, which reads it sends, and the rate and buffer length left afterwards.
    struct Case {
        const char* name;
        uint32_t cardRate;
        uint32_t failing;  // 0: none
        ASIOBool result;
        IdList sent;
        double rate;  // sampleRate afterwards
        int32_t bufferMs;
    } cases[] = {
        {"48 kHz", 48000, 0, ASIOTrue, {kSampleRate, kBufferMs}, 48000.0, 7},
        {"top bit set", 0x80000000u, 0, ASIOTrue, {kSampleRate, kBufferMs}, 2147483648.0, 7},
        {"all bits set", 0xFFFFFFFFu, 0, ASIOTrue, {kSampleRate, kBufferMs}, 4294967295.0, 7},
        {"rate request fails", 48000, kSampleRate, ASIOFalse, {kSampleRate}, 0.0, 0},
        {"buffer request fails", 96000, kBufferMs, ASIOFalse, {kSampleRate, kBufferMs}, 96000.0, 0},
    };
    // 0x80000000 comes back as 2147483648.0 and 0xFFFFFFFF as 4294967295.0, not as negative
    // values, so the rate is widened as unsigned. A refused rate read stops init before the buffer
    // read, leaving rate 0 and length 0. A refused buffer read still stores the rate it read, e.g.
    // 96000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.emplace();
        // A buffer length of 7 ms makes the stored value observable; every successful case expects
        // 7.
        sim::Card& card = machine->AddCard({.bufferMs = 7});
        IASIO* driver = CreateDriver();
        ASSERT_NE(driver, nullptr);
        // The rate is set after creation and still reaches the driver, so only init reads it.
        card.SetSampleRate(c.cardRate);
        if (c.failing != 0) card.FailRequest(c.failing, ERROR_GEN_FAILURE);
        // Drops the in-use query and the claim sent at creation, so c.sent lists only init's
        // reads.
        card.ClearRequests();

        EXPECT_EQ(driver->init(nullptr), c.result);
        EXPECT_EQ(card.RequestIds(), c.sent);
        for (const sim::CardRequest& request : card.Requests()) {
            // Both reads, including a refused one, are GETs with a 4-byte value.
            EXPECT_EQ(request.flags, static_cast<uint32_t>(KSPROPERTY_TYPE_GET));
            EXPECT_EQ(request.valueLength, 4u);
        }
        // The -1.0 start value shows that getSampleRate wrote the result, which is 0.0 when no
        // rate was ever read.
        ASIOSampleRate rate = -1.0;
        ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(Object(driver).bufferMs, c.bufferMs);
        card.SetSampleRate(48000);
        Release(driver);
    }
}

}  // namespace
