// CAN frames: construction, length codes, arbitration order, and the
// interface's frame callback with loop-back.

#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using HK_HAL::CANFrame;

// Each row builds a frame from the first len bytes of one shared array. The constructor has to
// reject a bad length or a null pointer by producing an empty frame, with no error to catch.
TEST(CANFrame, ConstructorCopiesOnlyValidLengths)
{
    // Nine readable bytes, one more than a frame holds, so the length-9 row fails on its length
    // alone and not because the source is too short.
    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        uint8_t len;
        uint8_t expected_dlc;
    };
    // Length 9 gives dlc 0, not 8: an overlong length empties the frame, it does not cut it to the
    // first eight bytes.
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {9, 0}};
    for (const Case &c : cases) {
        const CANFrame f(0x123, bytes, c.len);
        EXPECT_EQ(f.dlc, c.expected_dlc) << int(c.len);
        EXPECT_EQ(f.id, 0x123U);
        // All eight bytes are compared, so the bytes past dlc must be zero too. For length 3 the
        // data must read 1, 2, 3, 0, 0, 0, 0, 0.
        for (uint8_t i = 0; i < 8; i++) {
            EXPECT_EQ(f.data[i], i < c.expected_dlc ? bytes[i] : 0)
                << int(c.len) << " byte " << int(i);
        }
    }
    // A null source with a non-zero length must also give an empty frame and must not be read.
    const CANFrame none(0x1, nullptr, 4);
    EXPECT_EQ(none.dlc, 0);
    EXPECT_EQ(CANFrame(), CANFrame(0, nullptr, 0));
}

TEST(CANFrame, LengthCodes)
{
    struct Case {
        uint8_t len, dlc;
    };
    // Up to 8 the code is the length. Above that a length between two codes rounds up: 13 does not
    // fit code 9 (12 bytes), so it takes code 10 (16 bytes). The rows probe both sides of these
    // steps.
    const Case to_dlc[] = {{0, 0},   {8, 8},   {9, 9},   {12, 9},  {13, 10}, {16, 10}, {17, 11},
                           {24, 12}, {25, 13}, {32, 13}, {33, 14}, {48, 14}, {49, 15}, {64, 15}};
    for (const Case &c : to_dlc) {
        EXPECT_EQ(CANFrame::dataLengthToDlc(c.len), c.dlc) << int(c.len);
    }
    // The way back gives the full size of a code, so a length of 17 becomes code 11 and returns as
    // 20.
    const Case to_len[] = {{0, 0},   {8, 8},   {12, 9},  {16, 10}, {20, 11},
                           {24, 12}, {32, 13}, {48, 14}, {64, 15}};
    for (const Case &c : to_len) {
        EXPECT_EQ(CANFrame::dlcToDataLength(c.dlc), c.len) << int(c.dlc);
    }
}

TEST(CANFrame, PriorityFollowsArbitration)
{
    const uint32_t EFF = CANFrame::FLAG_EFF;
    const uint32_t RTR = CANFrame::FLAG_RTR;
    struct Case {
        const char *what;
        uint32_t a, b;
        bool a_wins;
    };
    // A standard id has 11 bits and an extended one 29, so the shift by 18 lines a standard id up
    // with the top bits of an extended id. That base is compared first: 0x122 beats 0x123 even in
    // an extended frame. On an equal base the standard frame wins, even if the low 18 bits are
    // zero.
    const Case cases[] = {
        {"lower standard id", 0x100, 0x101, true},
        {"higher standard id", 0x101, 0x100, false},
        {"data beats remote", 0x100, 0x100 | RTR, true},
        {"remote loses to data", 0x100 | RTR, 0x100, false},
        {"lower extended id", EFF | 0x1000, EFF | 0x1001, true},
        {"standard over extended, same base", 0x123, EFF | (0x123U << 18) | 0x5, true},
        {"extended under standard, same base", EFF | (0x123U << 18), 0x123, false},
        {"extended with lower base", EFF | (0x122U << 18), 0x123, true},
    };
    for (const Case &c : cases) {
        // No payload is given, so the result rests on the ids and their flag bits.
        const CANFrame a(c.a, nullptr, 0);
        const CANFrame b(c.b, nullptr, 0);
        EXPECT_EQ(a.priorityHigherThan(b), c.a_wins) << c.what;
    }
}

// An interface that keeps what the base class queues for reception.
class RecordingCAN : public HK_HAL::CANIface {
public:
    std::vector<CanRxItem> queued;
    bool init(const uint32_t, const OperatingMode) override { return true; }
    // Reports success without setting either readiness argument.
    bool select(bool &, bool &, const CANFrame *const, uint64_t) override { return true; }
    bool set_event_handle(HK_HAL::BinarySemaphore *) override { return true; }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    // Keeps a copy of the item, so the test can look at its timestamp, flags and frame after
    // send() has returned.
    bool add_to_rx_queue(const CanRxItem &item) override
    {
        queued.push_back(item);
        return true;
    }
};

class CANIfaceTest : public ::testing::Test {
public:
    void SetUp() override { hal_test::reset(); }
    // Stores a copy for each call, so seen.size() is the number of times the callback ran.
    void on_frame(uint8_t iface, const CANFrame &f)
    {
        (void)iface;
        seen.push_back(f);
    }
    RecordingCAN can;
    std::vector<CANFrame> seen;
};

TEST_F(CANIfaceTest, FrameCallbackSeesSendsAndReceivesButLoopbackIsQueued)
{
    const uint8_t d[2] = {7, 8};
    const CANFrame f(0x42, d, 2);
    EXPECT_EQ(can.send(f, 0, 0), 1) << "no callback: nothing else happens";
    // Registered only after the first send, so the count of 1 further down also shows that the
    // first send reported nothing.
    ASSERT_TRUE(can.register_frame_callback(
        HK_HAL::CANIface::FrameCb::bind<CANIfaceTest, &CANIfaceTest::on_frame>(this)));

    EXPECT_EQ(can.send(f, 0, 0), 1);
    ASSERT_EQ(seen.size(), 1U);
    // A distinct clock value, so the 5000 found in the queued item must be the time at which the
    // looped-back frame was sent.
    hal_test::set_time_us(5000);
    EXPECT_EQ(can.send(f, 0, HK_HAL::CANIface::Loopback), 1);
    EXPECT_EQ(seen.size(), 1U) << "loop-back frames are not passed on when sent";
    ASSERT_EQ(can.queued.size(), 1U);
    EXPECT_EQ(can.queued[0].timestamp_us, 5000U);
    EXPECT_EQ(can.queued[0].flags, HK_HAL::CANIface::Loopback);
    EXPECT_EQ(can.queued[0].frame, f);

    // RecordingCAN does not override receive(), so the inherited version runs on the frame and
    // flags prepared here. Its callback is skipped while the Loopback flag is set and runs once
    // the flag is cleared.
    CANFrame rx = f;
    uint64_t ts = 0;
    HK_HAL::CANIface::CanIOFlags flags = HK_HAL::CANIface::Loopback;
    EXPECT_EQ(can.receive(rx, ts, flags), 1);
    EXPECT_EQ(seen.size(), 1U) << "a looped-back frame is not reported twice";
    flags = 0;
    EXPECT_EQ(can.receive(rx, ts, flags), 1);
    EXPECT_EQ(seen.size(), 2U);
}

} // namespace
