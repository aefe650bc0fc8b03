// The LeddarOne's Modbus cycle on a fake clock: the request, a reply in
// one or two parts, and the replies and silences that restart the cycle.
// The reply's CRC is worked out bitwise here (reflected 0xA001 from
// 0xFFFF).

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "sensors/rangefinder/HK_RangeFinder_LeddarOne.hpp"

using namespace rangefinder_test;

namespace {

const std::vector<uint8_t> REQUEST = {0x01, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x30, 0x09};

// A reply of 25 bytes with detections distances in mm.
std::vector<uint8_t> reply(const std::vector<uint16_t> &mm, uint8_t detections)
{
    std::vector<uint8_t> f(23, 0);
    f[0] = 0x01;
    f[1] = 0x04;
    f[2] = 20;          // byte count
    f[10] = detections; // number of detections
    for (size_t k = 0; k < mm.size(); k++) {
        f[11 + 4 * k] = uint8_t(mm[k] >> 8);
        f[12 + 4 * k] = uint8_t(mm[k] & 0xFF);
    }
    uint16_t crc = 0xFFFF;
    for (uint8_t x : f) {
        crc ^= x;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    f.push_back(uint8_t(crc & 0xFF));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

} // namespace

class LeddarOneFixture : public RangeFinderFixture {
protected:
    HK_RangeFinder_LeddarOne *leddar = nullptr;
    void SetUp() override
    {
        RangeFinderFixture::SetUp();
        leddar = static_cast<HK_RangeFinder_LeddarOne *>(make_serial(12));
        ASSERT_NE(leddar, nullptr);
    }
    // One update 20 ms on.
    void step(const std::vector<uint8_t> &bytes = {})
    {
        advance_ms(20);
        feed(bytes);
    }
};

TEST_F(LeddarOneFixture, RequestThenReplyGivesTheMeanOfTheDetections)
{
    rf->update();
    EXPECT_EQ(port.tx, REQUEST);
    EXPECT_EQ(leddar->state(), HK_RangeFinder_LeddarOne::State::WAIT_RESPONSE);
    const std::vector<uint8_t> r = reply({2000, 3000}, 2);
    step(std::vector<uint8_t>(r.begin(), r.begin() + 10)); // the first part: no reading yet
    EXPECT_EQ(leddar->state(), HK_RangeFinder_LeddarOne::State::RESPONSE);
    step(std::vector<uint8_t>(r.begin() + 10, r.end()));
    EXPECT_NEAR(state(0).distance_m, 2.5f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    // The next call starts the next cycle.
    port.tx.clear();
    step();
    EXPECT_EQ(port.tx, REQUEST);
}

TEST_F(LeddarOneFixture, BadRepliesRestartTheCycle)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    auto bad_crc = reply({2000}, 1);
    bad_crc[24] ^= 1;
    auto bad_function = reply({2000}, 1);
    bad_function[1] = 0x03;
    auto long_reply = reply({2000}, 1);
    long_reply.push_back(0x00);
    const Case cases[] = {
        {"no detections", reply({}, 0)},
        {"four detections", reply({1000, 1000, 1000}, 4)},
        {"bad CRC", bad_crc},
        {"wrong function", bad_function},
        {"26 bytes", long_reply},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        rf->update();
        step({c.bytes.front()});
        step(std::vector<uint8_t>(c.bytes.begin() + 1, c.bytes.end()));
        EXPECT_EQ(state(0).status, RangeFinder::Status::NoData) << c.what;
        // A restart asks again within the next calls.
        port.tx.clear();
        step();
        step();
        EXPECT_EQ(port.tx, REQUEST) << c.what;
    }
}

TEST_F(LeddarOneFixture, SilenceAsksAgainAfter200ms)
{
    rf->update();
    port.tx.clear();
    for (int i = 0; i < 10; i++) {
        step(); // 200 ms
    }
    EXPECT_TRUE(port.tx.empty());
    step(); // more than 200 ms: the cycle goes back to its request
    step();
    EXPECT_EQ(port.tx, REQUEST);
}

TEST_F(LeddarOneFixture, AReplyThatStopsHalfwayIsDropped)
{
    rf->update();
    const std::vector<uint8_t> r = reply({1500}, 1);
    step(std::vector<uint8_t>(r.begin(), r.begin() + 12)); // bytes arrive
    step();                                                // the first part is collected
    step(); // no bytes while the reply is short: start over
    port.tx.clear();
    step(std::vector<uint8_t>(r.begin() + 12, r.end())); // flushed; the request goes out
    EXPECT_EQ(port.tx, REQUEST);
    EXPECT_TRUE(port.rx.empty());
    EXPECT_NE(state(0).status, RangeFinder::Status::Good);
    // A whole reply after the new request is read.
    step(r);
    step();
    EXPECT_NEAR(state(0).distance_m, 1.5f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
}
