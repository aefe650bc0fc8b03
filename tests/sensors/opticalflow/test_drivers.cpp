// The flow drivers, each against its input: serial frames on a queued
// port (CXOF, UPFLOW), OPTICAL_FLOW messages (MAV), the PX4Flow's integral
// frame on a fake I2C bus, and decoded DroneCAN measurements (HereFlow).
// Expected rates are worked out from each sensor's units by hand.
#include "hal/I2CDevice.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_CXOF.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_HereFlow.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_MAV.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_PX4Flow.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_UPFLOW.hpp"
#include "tests/sensors/opticalflow/FlowFixture.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

using flow_test::FlowFixture;
using flow_test::QueueUART;

namespace {

// Builds the nine bytes of a CXOF frame with both counts low byte first: -50 is 0xFFCE and goes
// out as 0xCE, 0xFF. There is no checksum, so the header and the closing 0xAA are what a test can
// spoil to make a frame invalid.
std::vector<uint8_t> cxof_frame(int16_t x, int16_t y, uint8_t q)
{
    return {0xFE,
            0x04,
            uint8_t(x & 0xFF),
            uint8_t((x >> 8) & 0xFF),
            uint8_t(y & 0xFF),
            uint8_t((y >> 8) & 0xFF),
            0x00,
            q,
            0xAA};
}

// Builds a 14-byte UPFLOW frame: header 0xFE, payload length 0x0A, ten payload bytes, their XOR
// and the end byte 0x55. The integration time is four bytes, low byte first, so 10000 us goes out
// as 0x10, 0x27, 0x00, 0x00.
std::vector<uint8_t> upflow_frame(int16_t x, int16_t y, uint32_t t_us, uint8_t q)
{
    std::vector<uint8_t> p = {uint8_t(x & 0xFF),
                              uint8_t((x >> 8) & 0xFF),
                              uint8_t(y & 0xFF),
                              uint8_t((y >> 8) & 0xFF),
                              uint8_t(t_us & 0xFF),
                              uint8_t((t_us >> 8) & 0xFF),
                              uint8_t((t_us >> 16) & 0xFF),
                              uint8_t((t_us >> 24) & 0xFF),
                              q,
                              0x00};
    // The check covers the ten payload bytes only, not the header or the length. For x 100, y 0,
    // 10000 us and quality 200 it is 0x64 ^ 0x10 ^ 0x27 ^ 0xC8 = 0x9B.
    uint8_t x_or = 0;
    for (uint8_t b : p) {
        x_or ^= b;
    }
    uint8_t f[14] = {0xFE, 0x0A};
    for (size_t i = 0; i < p.size(); i++) {
        f[2 + i] = p[i];
    }
    f[12] = x_or;
    f[13] = 0x55;
    return std::vector<uint8_t>(f, f + sizeof(f));
}

// ---- CXOF

class Cxof : public FlowFixture {
protected:
    QueueUART port;
    void SetUp() override
    {
        FlowFixture::SetUp();
        // The driver is built by hand on the queued port instead of being detected. The type still
        // has to be non-zero, because the front end runs no driver while it is 0.
        flow->_type.set(int8_t(HK_OpticalFlow::Type::CXOF));
        auto *d = new HK_OpticalFlow_CXOF(*flow, &port);
        flow->set_driver(d);
        // init() starts the clock for the first interval, so the first frame's rates are taken
        // over the time since this call.
        d->init();
    }
};

// Integer division drops the fraction: 71 gives 7 x 255 / 14 = 127.5, so 127, and 77 gives 236.8,
// so 236. Values outside 64 to 78 are clamped first; without that, 60 would fall below zero in
// unsigned arithmetic.
TEST(CxofQuality, RawMeanMapsOntoTheFullRange)
{
    struct Case {
        uint32_t raw;
        uint8_t expected;
    };
    // (clamp(raw, 64, 78) - 64) x 255 / 14, integer.
    const Case CASES[] = {{71, 127}, {60, 0}, {64, 0}, {65, 18}, {77, 236}, {78, 255}, {90, 255}};
    for (const Case &c : CASES) {
        EXPECT_EQ(HK_OpticalFlow_CXOF::scale_quality(c.raw), c.expected) << c.raw;
    }
}

TEST_F(Cxof, MeanMotionOverTheFrameIntervalWithAveragedBodyRates)
{
    // Two cycles without a frame collect body rates 0.1 and 0.3.
    ekf.gyro = Vector3<float>(0.1f, -0.1f, 0.0f);
    cycle(10000);
    ekf.gyro = Vector3<float>(0.3f, -0.3f, 0.0f);
    cycle(5000);
    EXPECT_TRUE(ekf.pushes.empty());
    // Both frames wait on the port when the cycle runs, so they must be merged into one delivery
    // and not pushed one by one. Motion and raw quality are averaged before scaling: (70 + 72) / 2
    // = 71.
    port.push(cxof_frame(100, -50, 70));
    port.push(cxof_frame(200, -150, 72));
    ekf.gyro = Vector3<float>(0.2f, -0.2f, 0.0f);
    cycle(5000);
    ASSERT_EQ(ekf.pushes.size(), 1U);
    const flow_test::Push &p = ekf.pushes[0];
    // 20 ms since init; mean X 150 counts, Y -100: x 0.00176 / 0.02.
    EXPECT_NEAR(p.flow.x, 150.0f * 0.00176f / 0.02f, 1e-4f);
    EXPECT_NEAR(p.flow.y, -100.0f * 0.00176f / 0.02f, 1e-4f);
    EXPECT_NEAR(p.body.x, 0.2f, 1e-6f);
    EXPECT_NEAR(p.body.y, -0.2f, 1e-6f);
    EXPECT_EQ(p.quality, 127); // raw mean 71
}

// The interval limit is exclusive: 299 ms still yields rates and 300 ms does not. A late frame is
// still delivered with its quality, so the estimator gets a measurement with zero flow and zero
// body rates rather than none.
TEST_F(Cxof, AGapOfPointThreeSecondsGivesZeroRates)
{
    struct Case {
        uint32_t gap_us;
        bool rates;
    };
    const Case CASES[] = {{20000, true}, {299000, true}, {300000, false}, {1000000, false}};
    // The cases share one driver, and each delivers once, so each gap is measured from the
    // delivery of the case before it. The first one runs from init().
    for (const Case &c : CASES) {
        ekf.pushes.clear();
        ekf.gyro = Vector3<float>(0.5f, 0.5f, 0.0f);
        port.push(cxof_frame(10, 10, 78));
        cycle(c.gap_us);
        ASSERT_EQ(ekf.pushes.size(), 1U) << c.gap_us;
        EXPECT_EQ(ekf.pushes[0].flow.x != 0.0f, c.rates) << c.gap_us;
        EXPECT_EQ(ekf.pushes[0].body.x != 0.0f, c.rates) << c.gap_us;
        EXPECT_EQ(ekf.pushes[0].quality, 255) << c.gap_us;
    }
}

TEST_F(Cxof, ScalersAndYawApplyToFlowOnly)
{
    // Scaling has to come before the rotation. The sensor's X motion takes X's factor, 8.8 x 1.25
    // = 11; rotated first, it would lie on Y and take 0.8, giving 7.04.
    flow->_flowScalerX.set(250);
    flow->_flowScalerY.set(-200);
    flow->_yawAngle_cd.set(9000);
    ekf.gyro = Vector3<float>(0.4f, 0.0f, 0.0f);
    port.push(cxof_frame(100, 0, 70));
    cycle(20000);
    ASSERT_EQ(ekf.pushes.size(), 1U);
    // X: 100 x 1.25 x 0.00176 / 0.02 = 11 rad/s, turned onto +Y.
    EXPECT_NEAR(ekf.pushes[0].flow.x, 0.0f, 1e-4f);
    EXPECT_NEAR(ekf.pushes[0].flow.y, 11.0f, 1e-4f);
    // The body rate comes from the vehicle's own gyro and is already in the vehicle's axes, so the
    // sensor's mounting yaw must leave it on X.
    EXPECT_NEAR(ekf.pushes[0].body.x, 0.4f, 1e-6f);
}

TEST_F(Cxof, ABadFrameDeliversNothing)
{
    std::vector<uint8_t> f = cxof_frame(10, 10, 70);
    // Only the end byte differs from a valid frame, so nothing else can be the cause of the
    // rejection.
    f[8] = 0xAB;
    port.push(f);
    cycle();
    EXPECT_TRUE(ekf.pushes.empty());
}

// ---- UPFLOW

class Upflow : public FlowFixture {
protected:
    QueueUART port;
    void SetUp() override
    {
        FlowFixture::SetUp();
        flow->_type.set(int8_t(HK_OpticalFlow::Type::UPFLOW));
        auto *d = new HK_OpticalFlow_UPFLOW(*flow, &port);
        flow->set_driver(d);
        d->init();
    }
};

// The rate uses the time carried in the frame, not the time between cycles, and the sign is
// inverted: 100 counts over 10 ms give -100 x 1e-4 / 0.01 = -1 rad/s. Quality passes through
// unscaled. A time of 0 must be caught before the division, and from 300 ms on the rates are zero,
// but in both cases a measurement is still delivered.
TEST_F(Upflow, FlowOverTheModulesOwnIntegrationTime)
{
    struct Case {
        int16_t x, y;
        uint32_t t_us;
        float fx, fy;
    };
    // -count x 1e-4 / t.
    const Case CASES[] = {
        {100, 0, 10000, -1.0f, 0.0f},
        {-50, 200, 20000, 0.25f, -1.0f},
        {100, 100, 299000, -100e-4f / 0.299f, -100e-4f / 0.299f},
        {100, 100, 300000, 0.0f, 0.0f}, // too long: zero rates
        {100, 100, 0, 0.0f, 0.0f},      // no time: zero rates
    };
    for (const Case &c : CASES) {
        ekf.pushes.clear();
        port.push(upflow_frame(c.x, c.y, c.t_us, 200));
        cycle();
        ASSERT_EQ(ekf.pushes.size(), 1U) << c.t_us;
        EXPECT_NEAR(ekf.pushes[0].flow.x, c.fx, 1e-5f) << c.t_us;
        EXPECT_NEAR(ekf.pushes[0].flow.y, c.fy, 1e-5f) << c.t_us;
        EXPECT_EQ(ekf.pushes[0].quality, 200) << c.t_us;
    }
}

TEST_F(Upflow, AFrameCutByTheCycleDeliversOnTheNext)
{
    const std::vector<uint8_t> f = upflow_frame(100, 0, 10000, 9);
    // The first six bytes hold the header, the length and both counts; the time, quality, check
    // and end byte follow later. The framer has to keep its state between updates, since starting
    // afresh in each cycle would lose any frame that straddles two.
    port.push(std::vector<uint8_t>(f.begin(), f.begin() + 6));
    cycle();
    EXPECT_TRUE(ekf.pushes.empty());
    port.push(std::vector<uint8_t>(f.begin() + 6, f.end()));
    cycle();
    ASSERT_EQ(ekf.pushes.size(), 1U);
    EXPECT_NEAR(ekf.pushes[0].flow.x, -1.0f, 1e-6f);
}

// ---- MAV

class Mav : public FlowFixture {
protected:
    void SetUp() override
    {
        FlowFixture::SetUp();
        flow->_type.set(int8_t(HK_OpticalFlow::Type::MAVLINK));
        // This driver has no port. Its input arrives through handle_msg() on the front end, which
        // send() calls, and a later cycle turns what has been collected into one delivery.
        flow->set_driver(HK_OpticalFlow_MAV::detect(*flow));
    }
    // An OPTICAL_FLOW message of len payload bytes.
    void send(int16_t fx, int16_t fy, uint8_t quality, uint8_t len = 34, uint32_t id = 100)
    {
        mavlink_message_t m = {};
        m.msgid = id;
        m.len = len;
        uint8_t p[34] = {};
        memcpy(&p[20], &fx, 2);
        memcpy(&p[22], &fy, 2);
        p[24] = 3;
        p[25] = quality;
        // All 34 bytes are copied whatever len says. With a short len the bytes beyond it still
        // hold real values, so a driver that reads the buffer without looking at len gets caught.
        memcpy(m.payload, p, 34);
        flow->handle_msg(m);
    }
};

TEST_F(Mav, MeanCountsTimesTheTimeBetweenDeliveries)
{
    // This message only sets the time base; the next delivery measures its interval from it.
    send(0, 0, 0);
    cycle(0); // first delivery: no interval yet, zero rates
    ASSERT_EQ(ekf.pushes.size(), 1U);
    EXPECT_EQ(ekf.pushes[0].flow.x, 0.0f);
    // The sums must be cleared at each delivery. The two new messages average (5 + 7) / 2 = 6
    // counts; with the first message still counted, the mean would be 12 / 3 = 4.
    hal_test::set_time_us(hal_test::now_us() + 50000);
    send(5, -2, 100);
    hal_test::set_time_us(hal_test::now_us() + 50000);
    send(7, -4, 200);
    cycle(0);
    ASSERT_EQ(ekf.pushes.size(), 2U);
    // The latest message came 0.1 s after the previous delivery's latest.
    EXPECT_NEAR(ekf.pushes[1].flow.x, 6.0f * 0.1f, 1e-5f);
    EXPECT_NEAR(ekf.pushes[1].flow.y, -3.0f * 0.1f, 1e-5f);
    EXPECT_EQ(ekf.pushes[1].quality, 150);
    cycle(); // no message since: nothing
    EXPECT_EQ(ekf.pushes.size(), 2U);
}

TEST_F(Mav, ShortPayloadsReadAsZeroAndOtherMessagesAreIgnored)
{
    send(0, 0, 0);
    cycle(0);
    hal_test::set_time_us(hal_test::now_us() + 100000);
    // A length of 22 ends just after flow X at bytes 20 and 21. Y is 20 in the buffer but must
    // read as zero, and so must the quality of 50.
    send(10, 20, 50, 22); // Y, sensor id and quality cut off
    // The id 101 differs from the expected one. Had this message been counted, mean X would be (10
    // + 99) / 2 = 54.5 instead of 10, and the rate 5.45 instead of 1.
    send(99, 99, 99, 34, 101);
    cycle(0);
    ASSERT_EQ(ekf.pushes.size(), 2U);
    EXPECT_NEAR(ekf.pushes[1].flow.x, 1.0f, 1e-5f);
    EXPECT_EQ(ekf.pushes[1].flow.y, 0.0f);
    EXPECT_EQ(ekf.pushes[1].quality, 0);
}

// ---- PX4Flow

// A PX4Flow on a fake bus: answers register 0x16 with the frame set.
class FakePx4Flow : public HK_HAL::I2CDevice {
public:
    FakePx4Flow(uint8_t bus, uint8_t address, const uint8_t *frame) : _frame(frame)
    {
        _bus_id = make_bus_id(BUS_TYPE_I2C, bus, address, 0);
    }
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    // Keeps the callback instead of starting a thread, so a test plays the bus thread by calling
    // it. The returned handle only has to be non-null.
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb cb) override
    {
        callback = cb;
        period = period_us;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // Only the exact exchange is answered: one byte out, register 0x16, and 25 bytes back. Any
        // other request fails in the same way as an absent sensor.
        if (fail || send_len != 1 || send[0] != 0x16 || recv_len != 25) {
            return false;
        }
        memcpy(recv, _frame, 25);
        return true;
    }
    PeriodicCb callback;
    uint32_t period = 0;
    bool fail = false;

private:
    // Not owned: it points into FakeI2C::frame, so a frame changed after detection shows up in the
    // next read.
    const uint8_t *_frame;
};

class FakeI2C : public HK_HAL::I2CDeviceManager {
public:
    // Only the key counts; get_device() checks that the pair is in the map and does not look at
    // the value.
    std::map<std::pair<uint8_t, uint8_t>, bool> present;
    std::vector<std::pair<uint8_t, uint8_t>> requests;
    uint8_t frame[25] = {};
    // The last device that was present, not owned. The OwnPtr handed out by get_device() owns it,
    // so this pointer dangles once the driver holding the device is deleted.
    FakePx4Flow *last = nullptr;
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t, bool,
                                                 uint32_t) override
    {
        requests.push_back({bus, address});
        // A device is returned even when nothing is present at the address; it then fails its
        // transfers. Detection must therefore rely on a successful read and not on getting a
        // device.
        auto *d = new FakePx4Flow(bus, address, frame);
        d->fail = present.count({bus, address}) == 0;
        if (!d->fail) {
            last = d;
        }
        return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(d);
    }
    // Bits are bus numbers: 0x7 is buses 0 to 2, of which 0 is internal and 1 and 2 are external.
    uint32_t get_bus_mask() const override { return 0x7; }
    uint32_t get_bus_mask_external() const override { return 0x6; }
    uint32_t get_bus_mask_internal() const override { return 0x1; }
};

class Px4Flow : public FlowFixture {
protected:
    FakeI2C i2c;
    HK_HAL::I2CDeviceManager *saved_i2c = nullptr;
    void SetUp() override
    {
        FlowFixture::SetUp();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        saved_i2c = h.i2c_mgr;
        h.i2c_mgr = &i2c;
        flow->_type.set(int8_t(HK_OpticalFlow::Type::PX4FLOW));
    }
    void TearDown() override
    {
        // The driver goes first, while the fake bus its device came from is still installed. The
        // saved manager is then put back, because the global HAL would otherwise keep a pointer to
        // a member of this fixture after the fixture is gone.
        flow->set_driver(nullptr);
        HK_HAL::get_HAL_mutable().i2c_mgr = saved_i2c;
        FlowFixture::TearDown();
    }
    void set_frame(int16_t fx, int16_t fy, int16_t gx, int16_t gy, uint32_t t_us, uint8_t q)
    {
        // Fields sit at fixed offsets of the 25-byte integral frame: flow at 2 and 4, gyro at 6
        // and 8, the integration time at 12 and quality at 24. Bytes not set here stay zero.
        memcpy(&i2c.frame[2], &fx, 2);
        memcpy(&i2c.frame[4], &fy, 2);
        memcpy(&i2c.frame[6], &gx, 2);
        memcpy(&i2c.frame[8], &gy, 2);
        memcpy(&i2c.frame[12], &t_us, 4);
        i2c.frame[24] = q;
    }
};

TEST_F(Px4Flow, AddressIsBasePlusFlowAddrOnTheExternalBuses)
{
    struct Case {
        int8_t addr;
        uint8_t bus, expected_address;
    };
    // The parameter is a signed offset from 0x42, so -2 gives 0x40. In the second case the sensor
    // sits on bus 2, so detection has to carry on after bus 1 fails.
    const Case CASES[] = {{0, 1, 0x42}, {1, 2, 0x43}, {-2, 1, 0x40}};
    for (const Case &c : CASES) {
        i2c.present.clear();
        i2c.requests.clear();
        flow->_address.set(c.addr);
        i2c.present[{c.bus, c.expected_address}] = true;
        HK_OpticalFlow_PX4Flow *d = HK_OpticalFlow_PX4Flow::detect(*flow);
        ASSERT_NE(d, nullptr) << int(c.addr);
        EXPECT_EQ(i2c.last->period, 100000U);
        for (const auto &r : i2c.requests) {
            EXPECT_NE(r.first, 0) << "internal bus probed";
            EXPECT_EQ(r.second, c.expected_address);
        }
        // detect() hands the driver to the caller. It is not given to the front end here, so the
        // test deletes it itself, after the last use of i2c.last.
        delete d;
    }
}

TEST_F(Px4Flow, NoSensorAfterTenPasses)
{
    EXPECT_EQ(HK_OpticalFlow_PX4Flow::detect(*flow), nullptr);
    EXPECT_EQ(i2c.requests.size(), 20U); // 10 passes over buses 1 and 2
}

TEST_F(Px4Flow, TheBusThreadStoresAndTheMainThreadDelivers)
{
    i2c.present[{1, 0x42}] = true;
    flow->set_driver(HK_OpticalFlow_PX4Flow::detect(*flow));
    ASSERT_NE(flow->driver(), nullptr);
    struct Case {
        int16_t fx, fy, gx, gy;
        uint32_t t_us;
        uint8_t q;
        float rfx, rfy, rgx, rgy;
        uint8_t rq;
    };
    // count x 1e-4 x 1e6 / t.
    const Case CASES[] = {
        {500, -250, -200, 100, 100000, 180, 0.5f, -0.25f, -0.2f, 0.1f, 180},
        {100, 0, 0, 0, 20000, 50, 0.5f, 0.0f, 0.0f, 0.0f, 50},
        {500, 500, 500, 500, 0, 180, 0.0f, 0.0f, 0.0f, 0.0f, 0}, // no time: zero, quality 0
    };
    for (const Case &c : CASES) {
        ekf.pushes.clear();
        set_frame(c.fx, c.fy, c.gx, c.gy, c.t_us, c.q);
        // Runs the periodic read as the bus thread would. It may only store the result; the push
        // has to wait for the front end's update in cycle().
        i2c.last->callback();
        EXPECT_TRUE(ekf.pushes.empty()) << "delivered from the bus thread";
        cycle();
        ASSERT_EQ(ekf.pushes.size(), 1U) << c.t_us;
        EXPECT_NEAR(ekf.pushes[0].flow.x, c.rfx, 1e-5f);
        EXPECT_NEAR(ekf.pushes[0].flow.y, c.rfy, 1e-5f);
        EXPECT_NEAR(ekf.pushes[0].body.x, c.rgx, 1e-5f);
        EXPECT_NEAR(ekf.pushes[0].body.y, c.rgy, 1e-5f);
        EXPECT_EQ(ekf.pushes[0].quality, c.rq);
        cycle(); // delivered once
        EXPECT_EQ(ekf.pushes.size(), 1U);
    }
    // The last case left one push in the list, so a count still at 1 means the failed read added
    // nothing.
    i2c.last->fail = true;
    i2c.last->callback();
    cycle();
    EXPECT_EQ(ekf.pushes.size(), 1U) << "a failed read delivers nothing";
}

TEST_F(Px4Flow, YawTurnsFlowAndBodyRates)
{
    i2c.present[{1, 0x42}] = true;
    flow->set_driver(HK_OpticalFlow_PX4Flow::detect(*flow));
    flow->_yawAngle_cd.set(-9000);
    // Over 0.1 s, 1000 counts are 1 rad/s of flow and 2000 are 2 rad/s of body rate; a yaw of -90
    // degrees turns both from +X onto -Y. Unlike with CXOF, the body rates come from the sensor's
    // own gyro, so they need the same rotation as the flow.
    set_frame(1000, 0, 2000, 0, 100000, 1);
    i2c.last->callback();
    cycle();
    ASSERT_EQ(ekf.pushes.size(), 1U);
    EXPECT_NEAR(ekf.pushes[0].flow.y, -1.0f, 1e-5f);
    EXPECT_NEAR(ekf.pushes[0].body.y, -2.0f, 1e-5f);
}

// ---- HereFlow

class HereFlow : public FlowFixture {
protected:
    // Two integers serve only as distinct addresses to tell one CAN driver from another. No
    // interface object lies behind the casts, so the code under test must not call through these
    // pointers.
    int node_a = 0, node_b = 0;
    HK_DroneCANNodeIface *a() { return reinterpret_cast<HK_DroneCANNodeIface *>(&node_a); }
    HK_DroneCANNodeIface *b() { return reinterpret_cast<HK_DroneCANNodeIface *>(&node_b); }
    void SetUp() override
    {
        FlowFixture::SetUp();
        flow->_type.set(int8_t(HK_OpticalFlow::Type::UAVCAN));
        // init() creates the driver from the type, so the type must be set first.
        // handle_measurement() is static and takes no driver, so one has to exist before send() is
        // used.
        flow->init(UINT32_MAX);
        ASSERT_NE(flow->driver(), nullptr);
    }
    void send(HK_DroneCANNodeIface *node, uint8_t node_id, float interval_s, float flow_x,
              float gyro_x, uint8_t quality = 77)
    {
        Canard::RxTransfer t{};
        t.source_node_id = node_id;
        HK_OpticalFlow_HereFlow::Measurement m{};
        m.integration_interval = interval_s;
        m.flow_integral[0] = flow_x;
        // Y is the negative of X, so swapped axes or a lost sign show up.
        m.flow_integral[1] = -flow_x;
        m.rate_gyro_integral[0] = gyro_x;
        m.rate_gyro_integral[1] = 0.0f;
        m.quality = quality;
        HK_OpticalFlow_HereFlow::handle_measurement(node, t, m);
    }
};

TEST_F(HereFlow, IntegralsOverTheIntervalAreDeliveredOnTheMainThread)
{
    // The message carries integrals, and dividing by the interval gives rates: 0.05 / 0.1 = 0.5
    // and 0.02 / 0.1 = 0.2 rad/s. As with the PX4Flow, the handler stores and the update delivers,
    // once per measurement.
    send(a(), 10, 0.1f, 0.05f, 0.02f);
    EXPECT_TRUE(ekf.pushes.empty());
    cycle();
    ASSERT_EQ(ekf.pushes.size(), 1U);
    EXPECT_NEAR(ekf.pushes[0].flow.x, 0.5f, 1e-6f);
    EXPECT_NEAR(ekf.pushes[0].flow.y, -0.5f, 1e-6f);
    EXPECT_NEAR(ekf.pushes[0].body.x, 0.2f, 1e-6f);
    EXPECT_EQ(ekf.pushes[0].quality, 77);
    cycle();
    EXPECT_EQ(ekf.pushes.size(), 1U);
}

TEST_F(HereFlow, OnlyTheFirstNodeAndAUsableIntervalCount)
{
    // The first usable measurement binds the driver to this CAN driver and node id together; both
    // must match from then on.
    send(a(), 10, 0.1f, 0.01f, 0.0f);
    cycle();
    struct Case {
        const char *what;
        bool use_b;
        uint8_t node_id;
        float interval_s;
        bool delivered;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN compares false with everything, so a plain test for interval <= 0 would let it through.
    // An infinite interval would pass as a plausible zero rate, since 0.01 / infinity is 0. The
    // last row shows that rejected messages neither release the bound node nor block it: 0.01 /
    // 0.05 = 0.2.
    const Case CASES[] = {
        {"another node id", false, 11, 0.1f, false},
        {"the same id on another driver", true, 10, 0.1f, false},
        {"interval 0", false, 10, 0.0f, false},
        {"negative interval", false, 10, -0.1f, false},
        {"NaN interval", false, 10, nan, false},
        {"infinite interval", false, 10, inf, false},
        {"the first node again", false, 10, 0.05f, true},
    };
    for (const Case &c : CASES) {
        ekf.pushes.clear();
        send(c.use_b ? b() : a(), c.node_id, c.interval_s, 0.01f, 0.0f);
        cycle();
        EXPECT_EQ(ekf.pushes.size(), c.delivered ? 1U : 0U) << c.what;
        if (c.delivered) {
            EXPECT_TRUE(std::isfinite(ekf.pushes[0].flow.x));
            EXPECT_NEAR(ekf.pushes[0].flow.x, 0.2f, 1e-6f);
        }
    }
}

} // namespace
