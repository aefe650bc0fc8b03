// The CAN rangefinders fed frames by hand, as the CAN hub's thread hands
// them over: frame layouts from the makers' CAN protocol descriptions
// (US-D1 big-endian cm; Benewake little-endian cm and signal, the H30's
// extended frames big-endian; TOFSense-P 24-bit mm at id 0x200 + sensor
// id; NRA24 status 0x..A and target 0x..C frames).

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_CANHub.hpp"
#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include <string>

using namespace rangefinder_test;

namespace {

// Records what attaches to it.
class FakeHub : public HK_RangeFinder_CANHub {
public:
    // The backend pointer is borrowed and belongs to the front end. It dangles once TearDown()
    // resets the front end, so a test may compare it only while that front end lives. The name is
    // stored as a std::string, so later checks compare its text and not a pointer.
    struct Attached {
        HK_RangeFinder_Backend_CAN *backend;
        uint8_t protocol;
        std::string name;
    };
    std::vector<Attached> attached;
    bool attach(HK_RangeFinder_Backend_CAN &b, uint8_t protocol, const char *name) override
    {
        attached.push_back({&b, protocol, name});
        return true;
    }
};

// Builds a CAN frame from a plain id. An extended (29-bit) frame is marked by FLAG_EFF inside the
// id word itself, so 0x1F0301 needs extended = true, while ids such as 0x081 go in unchanged.
HK_HAL::CANFrame frame(uint32_t id, bool extended, std::vector<uint8_t> data)
{
    return HK_HAL::CANFrame(extended ? (id | HK_HAL::CANFrame::FLAG_EFF) : id, data.data(),
                            uint8_t(data.size()));
}

// The front end is given the address of the hub held here. TearDown() destroys the front end
// before this fixture's members go, so the hub outlives its user.
class CanFixture : public RangeFinderFixture {
protected:
    FakeHub hub;
    HK_RangeFinder_Backend_CAN *make(int8_t type, int32_t recv_id = 0, int32_t snr_min = 0)
    {
        // The hub has to be set before init(): with none, init() leaves the instance without a
        // backend.
        rf->set_can_hub(&hub);
        params(0).type.set(type);
        rf->init(ROTATION_PITCH_270);
        // The cast is unchecked, so the type passed in must be one of the CAN types. A null
        // backend is handed back for the test to assert on.
        auto *b = static_cast<HK_RangeFinder_Backend_CAN *>(rf->get_backend(0));
        if (b != nullptr) {
            // These two parameters live in the backend, so they can be set only after init() has
            // made it, and before the first frame is handled.
            b->receive_id.set(recv_id);
            b->snr_min.set(snr_min);
        }
        return b;
    }
};

} // namespace

TEST_F(CanFixture, EachCanTypeJoinsTheHubOfItsProtocol)
{
    struct Case {
        int8_t type;
        uint8_t protocol;
        const char *name;
    };
    const Case cases[] = {
        {33, 7, "usd1"}, {34, 11, "benewake"}, {38, 13, "tofsensep"}, {39, 14, "nra24"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        // SetUp() has already run for the test, so each case tears down first to keep the calls
        // paired and then starts on a new front end and a reset clock. The hub survives this,
        // which is why its list is cleared by hand.
        TearDown();
        SetUp();
        hub.attached.clear();
        auto *b = make(c.type);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(hub.attached.size(), 1U);
        EXPECT_EQ(hub.attached[0].backend, b);
        EXPECT_EQ(hub.attached[0].protocol, c.protocol);
        EXPECT_EQ(hub.attached[0].name, c.name);
        EXPECT_EQ(state(0).var_info, HK_RangeFinder_Backend_CAN::var_info); // RECV_ID, SNR_MIN
        EXPECT_EQ(b->get_mav_distance_sensor_type(), 3);                    // radar
    }
}

TEST_F(CanFixture, WithoutAHubACanTypeIsNotDetected)
{
    // Set up without make(), because make() would install the hub. Instance 0 appears as
    // "Rangefinder 1" in the message.
    params(0).type.set(33);
    rf->init(ROTATION_PITCH_270);
    EXPECT_EQ(rf->get_backend(0), nullptr);
    char msg[64] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: Not Detected");
}

TEST_F(CanFixture, FramesAreReadOrLeftForTheNextSensor)
{
    struct Case {
        const char *what;
        int8_t type;
        int32_t recv_id, snr_min;
        HK_HAL::CANFrame f;
        bool consumed;
        float expected_m; // < 0: no reading
    };
    // Big-endian 01 2C and little-endian 2C 01 are both 300 cm. TOFSense-P 10 27 00 is 0x002710 =
    // 10000 mm, and its strength 2B 01 is 299, just under the minimum of 300, where 2C 01 just
    // meets it. With a receive id of 0, frames from 0x081, 0x003 and 0x203 are all taken. A weak
    // Benewake frame is consumed without giving a reading, whereas weak TOFSense-P and NRA24
    // frames are left unconsumed.
    const Case cases[] = {
        {"US-D1 BE cm", 33, 0, 0, frame(0x081, false, {0x01, 0x2C}), true, 3.00f},
        {"US-D1 id match", 33, 0x81, 0, frame(0x081, false, {0x00, 0x64}), true, 1.00f},
        {"US-D1 other id", 33, 0x82, 0, frame(0x081, false, {0x00, 0x64}), false, -1.0f},
        {"Benewake LE cm", 34, 0, 0, frame(0x003, false, {0x2C, 0x01, 0x10, 0x00}), true, 3.00f},
        {"Benewake weak signal", 34, 0, 100, frame(0x003, false, {0x2C, 0x01, 99, 0}), true, -1.0f},
        {"Benewake signal at min", 34, 0, 100, frame(0x003, false, {0x2C, 0x01, 100, 0}), true,
         3.00f},
        {"Benewake other id", 34, 4, 0, frame(0x003, false, {0x2C, 0x01, 0x10, 0x00}), false,
         -1.0f},
        {"H30 BE cm", 34, 0, 0, frame(0x1F0301, true, {0x01, 0x2C}), true, 3.00f},
        {"H30 nothing seen", 34, 0, 0, frame(0x1F0301, true, {0x00, 0x00}), false, -1.0f},
        {"H30 29-bit id", 34, 0x1F0301, 0, frame(0x1F0301, true, {0x00, 0xC8}), true, 2.00f},
        {"TOFSense-P 24-bit mm", 38, 0, 0, frame(0x203, false, {0x10, 0x27, 0x00, 0, 0x20, 0}),
         true, 10.0f},
        {"TOFSense-P far", 38, 0, 0, frame(0x200, false, {0x40, 0x42, 0x0F, 0, 0x20, 0}), true,
         1000.0f},
        {"TOFSense-P sensor id", 38, 3, 0, frame(0x203, false, {0xE8, 0x03, 0, 0, 1, 0}), true,
         1.0f},
        {"TOFSense-P other id", 38, 4, 0, frame(0x203, false, {0xE8, 0x03, 0, 0, 1, 0}), false,
         -1.0f},
        {"TOFSense-P bad status", 38, 0, 0, frame(0x203, false, {0xE8, 0x03, 0, 1, 1, 0}), false,
         -1.0f},
        {"TOFSense-P weak", 38, 0, 300, frame(0x203, false, {0xE8, 0x03, 0, 0, 0x2B, 0x01}), false,
         -1.0f},
        {"TOFSense-P strong", 38, 0, 300, frame(0x203, false, {0xE8, 0x03, 0, 0, 0x2C, 0x01}), true,
         1.0f},
        {"TOFSense-P below base", 38, 0, 0, frame(0x1FF, false, {0xE8, 0x03, 0, 0, 1, 0}), false,
         -1.0f},
        // NRA24: SNR = data 7 - 128; 0x8A is SNR 10.
        {"NRA24 target", 39, 0, 0, frame(0x70C, false, {0, 0, 0x01, 0x2C, 0, 0, 0, 0x8A}), true,
         3.00f},
        {"NRA24 low SNR", 39, 0, 11, frame(0x70C, false, {0, 0, 0x01, 0x2C, 0, 0, 0, 0x8A}), false,
         -1.0f},
        {"NRA24 SNR at min", 39, 0, 10, frame(0x70C, false, {0, 0, 0x01, 0x2C, 0, 0, 0, 0x8A}),
         true, 3.00f},
        {"NRA24 sensor 1", 39, 1, 0, frame(0x71C, false, {0, 0, 0x00, 0x64, 0, 0, 0, 0x8A}), true,
         1.00f},
        {"NRA24 other sensor", 39, 2, 0, frame(0x71C, false, {0, 0, 0x00, 0x64, 0, 0, 0, 0x8A}),
         false, -1.0f},
        {"NRA24 status", 39, 0, 0, frame(0x60A, false, {0, 0, 0, 0, 0, 0, 0, 0}), true, -1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        auto *b = make(c.type, c.recv_id, c.snr_min);
        ASSERT_NE(b, nullptr);
        // The return value says whether the frame was claimed, not whether it held a reading; the
        // distance reaches the state only through the update() that follows.
        EXPECT_EQ(b->handle_frame(c.f), c.consumed);
        rf->update();
        if (c.expected_m >= 0.0f) {
            EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-3f);
            EXPECT_NE(state(0).status, RangeFinder::Status::NoData);
        } else {
            // Zero is the distance of the new front end, so it shows that the frame stored
            // nothing.
            EXPECT_EQ(state(0).distance_m, 0.0f);
        }
    }
}

TEST_F(CanFixture, ReadingsAreAveragedAndStaleAfter200Ms)
{
    auto *b = make(33);
    ASSERT_NE(b, nullptr);
    (void)b->handle_frame(frame(0x081, false, {0x00, 0x64}));
    (void)b->handle_frame(frame(0x081, false, {0x01, 0x2C}));
    // Both frames arrive before this single update, so they are averaged together.
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.00f, 1e-4f); // (100 + 300) / 2 cm
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    // No frame arrives from here on. The reading still holds at 199 ms and is stale at exactly 200
    // ms, and the updates in between do not renew its age.
    advance_ms(199);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    EXPECT_EQ(state(0).signal_quality_pct, -1);
}

TEST_F(CanFixture, Nra24IsAliveWhileItsStatusFramesCome)
{
    auto *b = make(39);
    ASSERT_NE(b, nullptr);
    const HK_HAL::CANFrame status = frame(0x60A, false, {0, 0, 0, 0, 0, 0, 0, 0});
    (void)b->handle_frame(frame(0x70C, false, {0, 0, 0x00, 0xC8, 0, 0, 0, 0x90}));
    // The target frame holds 0x00C8 = 200 cm with SNR 0x90 - 128 = 16.
    rf->update();
    ASSERT_EQ(state(0).status, RangeFinder::Status::Good);
    // Status frames every 50 ms, no target for 300 ms: no data, which the
    // pre-arm check accepts for this radar.
    for (int i = 0; i < 6; i++) {
        // Each status frame comes after the clock step and before the update, so at every update
        // the status is fresh while the target's age grows from 50 to 300 ms.
        advance_ms(50);
        (void)b->handle_frame(status);
        rf->update();
    }
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    char msg[64] = {};
    EXPECT_TRUE(rf->prearm_healthy(msg, sizeof(msg))) << msg;
    // Status frames stop too: not connected.
    advance_ms(200);
    // The last status frame is now 200 ms old and the target 500 ms.
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NotConnected);
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: Not Connected");
}

TEST_F(CanFixture, Nra24WithoutStatusFramesIsNotConnected)
{
    auto *b = make(39);
    ASSERT_NE(b, nullptr);
    (void)b->handle_frame(frame(0x70C, false, {0, 0, 0x00, 0xC8, 0, 0, 0, 0x90}));
    rf->update();
    // The target is as old as at the end of the status loop in the test above, but with no status
    // frame the result is NotConnected instead of NoData.
    advance_ms(300);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NotConnected);
}
