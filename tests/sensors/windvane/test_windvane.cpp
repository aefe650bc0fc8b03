// The wind vane: the MWV parser's sentence vectors, the apparent and true
// wind worked out by hand for a vehicle at rest and in motion, the
// filters, the sensors' conversions and calibrations, and the front end's
// set-up rules.
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/AnalogSource.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/windvane/HK_MWVParser.hpp"
#include "sensors/windvane/HK_WindVane.hpp"
#include "sensors/windvane/HK_WindVane_Analog.hpp"
#include "sensors/windvane/HK_WindVane_Backend.hpp"
#include "sensors/windvane/HK_WindVane_ModernDevice.hpp"
#include "sensors/windvane/HK_WindVane_NMEA.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float DEG = 0.017453292f;

std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}

int parse_all(HK_MWVParser &p, const std::string &s)
{
    int good = 0;
    for (char c : s) {
        good += p.decode(c) ? 1 : 0;
    }
    return good;
}

TEST(MWVParser, SentenceVectors)
{
    struct Case {
        const char *text;
        bool good;
        float angle_deg, speed_m_s;
    };
    const Case CASES[] = {
        {"$WIMWV,270.0,R,10.0,N,A*17\r\n", true, 270.0f, 5.144445f},
        {"$WIMWV,270.0,T,10.0,N,A*11\r\n", false, 0, 0}, // true, not relative
        {"$WIMWV,270.0,R,10.0,N,V*00\r\n", false, 0, 0}, // data not valid
        {"$WIMWV,270.0,R,10.0,N,A*18\r\n", false, 0, 0}, // bad checksum
        {"$WIMWV,360.0,R,18.0,K,A*1A\r\n", true, 360.0f, 5.0f},
        {"$WIMWV,360.5,R,18.0,K,A*1F\r\n", false, 0, 0},
        {"$IIMWV,45.5,R,3.25,M,A*3E\r\n", true, 45.5f, 3.25f}, // other unit: m/s
        {"$WIMWV,45.5,R,101,M,A*0A\r\n", false, 0, 0},         // above 100 m/s
        {"$WIMWV,-1,R,3,M,A*0F\r\n", false, 0, 0},             // negative angle
        {"$WIMWV*52\r\n", false, 0, 0},                        // no terms at all
        {"$WIMWV,90.0,R*17\r\n", false, 0, 0},                 // speed missing
        {"$WIMWV,90.0,R,,N,A*34\r\n", false, 0, 0},            // empty speed
        {"$wiMWV,270.0,R,10.0,N,A*17\r\n", false, 0, 0},       // lower-case talker
        {"$WIVHW,270.0,R,10.0,N,A*12\r\n", false, 0, 0},       // another sentence
    };
    for (const Case &c : CASES) {
        HK_MWVParser p;
        EXPECT_EQ(parse_all(p, c.text) == 1, c.good) << c.text;
        if (c.good) {
            EXPECT_NEAR(p.angle_deg(), c.angle_deg, 1e-4f) << c.text;
            EXPECT_NEAR(p.speed_m_s(), c.speed_m_s, 1e-4f) << c.text;
        }
    }
}

// A port whose received bytes the test queues.
class QueueUART : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    void push(const std::string &s) { rx.insert(rx.end(), s.begin(), s.end()); }

protected:
    uint32_t _available() override { return uint32_t(rx.size()); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        uint16_t k = 0;
        while (k < n && !rx.empty()) {
            buf[k++] = rx.front();
            rx.pop_front();
        }
        return k;
    }
};

class FakeSource : public HK_HAL::AnalogSource {
public:
    float v = 0.0f;
    float read_average() override { return 0.0f; }
    float read_latest() override { return 0.0f; }
    bool set_pin(uint8_t p) override { return p != 255; }
    float voltage_average() override { return v; }
    float voltage_latest() override { return v; }
    float voltage_average_ratiometric() override { return v; }
};

class FakeAnalogIn : public HK_HAL::AnalogIn {
public:
    FakeSource sources[2];
    int next = 0;
    void init() override {}
    HK_HAL::AnalogSource *channel(int16_t) override { return &sources[next++ % 2]; }
    float board_voltage() override { return 5.0f; }
    float servorail_voltage() override { return 0.0f; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() const override { return 0; }
};

// A sensor whose raw apparent wind the test sets.
class FakeSensor : public HK_WindVane_Backend {
public:
    using HK_WindVane_Backend::HK_WindVane_Backend;
    float dir_rad = 0.0f, speed_m_s = 0.0f;
    void update_direction() override { _frontend.set_raw_direction_rad(dir_rad); }
    void update_speed() override { _frontend.set_raw_speed_m_s(speed_m_s); }
};

class TestNeighbours : public HK_WindVaneNeighbours {
public:
    float yaw = 0.0f;
    bool have_velocity = false;
    float vn = 0.0f, ve = 0.0f;
    bool is_armed = false;
    float yaw_rad() const override { return yaw; }
    bool velocity_ne(float &n, float &e) const override
    {
        n = vn;
        e = ve;
        return have_velocity;
    }
    bool armed() const override { return is_armed; }
};

class WindVane : public ::testing::Test {
protected:
    std::unique_ptr<HK_WindVane> vane;
    std::unique_ptr<mainloop_test::ParamStore> store;
    TestNeighbours neighbours;
    FakeAnalogIn analog;
    HK_HAL::AnalogIn *saved_analog = nullptr;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        saved_analog = HK_HAL::get_HAL_mutable().analogin;
        HK_HAL::get_HAL_mutable().analogin = &analog;
        texts().clear();
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { texts().push_back(t); });
        vane.reset(new HK_WindVane());
        vane->set_neighbours(&neighbours);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("WNDVN_", vane.get(), HK_WindVane::var_info, 31);
        store->start();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        vane.reset();
        HK_HAL::get_HAL_mutable().analogin = saved_analog;
    }
    // A fake sensor for both roles, filters off.
    FakeSensor &fake(bool filters = false)
    {
        vane->_direction_type.set(HK_WindVane::WINDVANE_NMEA);
        vane->_speed_sensor_type.set(HK_WindVane::WINDSPEED_NMEA);
        if (!filters) {
            vane->_dir_filt_hz.set(0.0f);
            vane->_speed_filt_hz.set(0.0f);
            vane->_true_filt_hz.set(0.0f);
        }
        FakeSensor *s = new FakeSensor(*vane);
        vane->set_backends(s, s);
        return *s;
    }
    void step(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            hal_test::set_time_us(hal_test::now_us() + 50000);
            vane->update();
        }
    }
    bool sent(const std::string &t) const
    {
        for (const std::string &x : texts()) {
            if (x == t) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(WindVane, NmeaSensorGivesBothValuesFromOnePort)
{
    vane->_direction_type.set(HK_WindVane::WINDVANE_NMEA);
    vane->_speed_sensor_type.set(HK_WindVane::WINDSPEED_NMEA);
    vane->_dir_filt_hz.set(0.0f);
    vane->_speed_filt_hz.set(0.0f);
    auto *nmea = new HK_WindVane_NMEA(*vane);
    QueueUART port;
    nmea->set_port(&port);
    vane->set_backends(nmea, nmea);
    port.push("$WIMWV,270.0,R,10.0,N,A*17\r\n");
    step(2); // the true wind uses the previous cycle's apparent speed
    EXPECT_NEAR(vane->get_apparent_wind_direction_rad(), -90.0f * DEG, 1e-5f);
    EXPECT_NEAR(vane->get_apparent_wind_speed(), 5.144445f, 1e-5f);
    // At rest facing north, without a velocity: the true wind is the
    // apparent one.
    EXPECT_NEAR(vane->get_true_wind_direction_rad(), -90.0f * DEG, 1e-3f);
    EXPECT_TRUE(port.rx.empty());
    // A bearing offset moves the direction.
    vane->_dir_analog_bearing_offset.set(10.0f);
    port.push("$WIMWV,270.0,R,10.0,N,A*17\r\n");
    step(1);
    EXPECT_NEAR(vane->get_apparent_wind_direction_rad(), -80.0f * DEG, 1e-5f);
}

TEST_F(WindVane, TrueWindFromApparentInMotionAndBack)
{
    // Moving north at 2 m/s, facing north, a 5 m/s wind from the west:
    // relative to the vehicle the air moves (-2, 5) north-east, so the
    // apparent wind comes from atan2(5, -2) + 180° = 291.8° (-68.2° off
    // the bow) at sqrt(29) m/s.
    FakeSensor &s = fake();
    neighbours.have_velocity = true;
    neighbours.vn = 2.0f;
    const float app_dir = std::atan2(5.0f, -2.0f) + 3.14159265f - 2.0f * 3.14159265f;
    s.dir_rad = app_dir;
    s.speed_m_s = std::sqrt(29.0f);
    step(2);
    EXPECT_NEAR(vane->get_true_wind_direction_rad(), -90.0f * DEG, 1e-4f);
    EXPECT_NEAR(vane->get_true_wind_speed(), 5.0f, 1e-4f);
    // Turned 30° right, same wind: the apparent direction measured 30° less
    // gives the same true wind.
    neighbours.yaw = 30.0f * DEG;
    neighbours.vn = 2.0f * std::cos(30.0f * DEG);
    neighbours.ve = 2.0f * std::sin(30.0f * DEG);
    const float rn = -neighbours.vn, re = 5.0f - neighbours.ve;
    s.dir_rad = std::atan2(re, rn) + 3.14159265f - 30.0f * DEG - 2.0f * 3.14159265f;
    s.speed_m_s = std::sqrt(rn * rn + re * re);
    step(2);
    EXPECT_NEAR(vane->get_true_wind_direction_rad(), -90.0f * DEG, 1e-4f);
    EXPECT_NEAR(vane->get_true_wind_speed(), 5.0f, 1e-4f);
    // Below SPEED_MIN the apparent wind follows the held true wind.
    vane->_dir_speed_cutoff.set(100.0f);
    s.dir_rad = 0.0f;
    s.speed_m_s = 0.0f;
    step(1);
    EXPECT_NEAR(vane->get_apparent_wind_speed(), std::sqrt(rn * rn + re * re), 1e-3f);
}

TEST_F(WindVane, DirectionFilterHandlesTheWrapAndCanBeOff)
{
    FakeSensor &s = fake(true);
    for (int i = 0; i < 40; i++) {
        s.dir_rad = (i & 1) ? 179.0f * DEG : -179.0f * DEG;
        step(1);
        EXPECT_GT(std::fabs(vane->get_apparent_wind_direction_rad()), 170.0f * DEG) << i;
    }
    vane->_dir_filt_hz.set(0.0f);
    s.dir_rad = 12.0f * DEG;
    step(1);
    EXPECT_FLOAT_EQ(vane->get_apparent_wind_direction_rad(), 12.0f * DEG);
}

TEST_F(WindVane, TackFollowsTheSlowDirection)
{
    FakeSensor &s = fake();
    s.dir_rad = 60.0f * DEG;
    step(200);
    EXPECT_TRUE(vane->get_current_tack());
    s.dir_rad = -60.0f * DEG;
    step(10); // 0.5 s: the 0.1 Hz filter has hardly moved
    EXPECT_TRUE(vane->get_current_tack());
    step(200);
    EXPECT_FALSE(vane->get_current_tack());
}

TEST_F(WindVane, InitMakesNothingWithoutADirectionType)
{
    vane->_speed_sensor_type.set(HK_WindVane::WINDSPEED_AIRSPEED);
    HK_SerialManager serial;
    vane->init(serial);
    step(1);
    EXPECT_FLOAT_EQ(vane->get_apparent_wind_speed(), 0.0f);
    EXPECT_FALSE(vane->enabled());
    EXPECT_TRUE(vane->wind_speed_enabled());
}

TEST_F(WindVane, CalibrationRequests)
{
    struct Case {
        int8_t cal;
        bool armed;
        const char *text;
    };
    const Case CASES[] = {
        {1, true, "WindVane: disarm for cal"},
        {1, false, "WindVane: No cal required"},
        {2, false, "WindVane: No cal required"},
        {3, false, "WindVane: driver not found"},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        fake();
        vane->_calibration.set(c.cal);
        neighbours.is_armed = c.armed;
        step(1);
        EXPECT_TRUE(sent(c.text)) << int(c.cal);
        EXPECT_EQ(vane->_calibration.get(), 0);
    }
    EXPECT_TRUE(vane->start_direction_calibration());
    EXPECT_FALSE(vane->start_speed_calibration()); // one is pending
}

TEST_F(WindVane, AnalogVaneAndItsCalibration)
{
    vane->_direction_type.set(HK_WindVane::WINDVANE_ANALOG_PIN);
    vane->_dir_analog_pin.set(11);
    vane->_dir_filt_hz.set(0.0f);
    auto *a = new HK_WindVane_Analog(*vane);
    vane->set_backends(a, nullptr);
    FakeSource &src = analog.sources[0];
    struct Row {
        float v, expected_deg;
    };
    // 0..3.3 V over 360°, wrapped to -180..180.
    const Row ROWS[] = {
        {0.0f, 0.0f}, {0.825f, 90.0f}, {2.475f, -90.0f}, {3.3f, 0.0f}, {4.0f, 0.0f}};
    for (const Row &r : ROWS) {
        src.v = r.v;
        step(1);
        EXPECT_NEAR(vane->get_apparent_wind_direction_rad(), r.expected_deg * DEG, 1e-4f) << r.v;
    }
    // A 360° turn over 0.2..3.0 V within the 30 s (the calibration starts
    // from the last reading).
    src.v = 1.6f;
    step(1);
    vane->_calibration.set(1);
    for (int i = 0; i <= 620; i++) {
        src.v = 1.6f + 1.4f * std::sin(float(i) * 0.02f);
        step(1);
    }
    EXPECT_TRUE(sent("WindVane: Calibration complete (volt min:0.2 max:3)"));
    EXPECT_NEAR(vane->_dir_analog_volt_min.get(), 0.2f, 0.01f);
    EXPECT_NEAR(vane->_dir_analog_volt_max.get(), 3.0f, 0.01f);
    // Too small a turn keeps the limits.
    vane->_calibration.set(1);
    for (int i = 0; i <= 620; i++) {
        src.v = 1.6f + 0.3f * std::sin(float(i) * 0.02f);
        step(1);
    }
    EXPECT_TRUE(sent("WindVane: Calibration failed (volt diff 0.6 below 1.0)"));
    EXPECT_NEAR(vane->_dir_analog_volt_max.get(), 3.0f, 0.01f);

    // Requested before the vane was ever read (pending at start-up): the
    // limits start from a cycle's reading, not from the 0 V of none.
    auto *fresh = new HK_WindVane_Analog(*vane);
    vane->set_backends(fresh, nullptr);
    delete a;
    FakeSource &fresh_src = analog.sources[1];
    vane->_calibration.set(1);
    for (int i = 0; i <= 620; i++) {
        fresh_src.v = 1.9f + 0.8f * std::sin(float(i) * 0.02f);
        step(1);
    }
    EXPECT_TRUE(sent("WindVane: Calibration complete (volt min:1.1 max:3)"));
    EXPECT_NEAR(vane->_dir_analog_volt_min.get(), 1.1f, 0.01f);
}

TEST_F(WindVane, HotWireSpeedAndZero)
{
    struct Case {
        float d_v, temperature_c;
    };
    const Case CASES[] = {
        {0.0f, 28.0f}, {0.2f, 28.0f}, {0.5f, 15.0f}, {1.0f, 40.0f}, {-0.3f, 20.0f}};
    for (const Case &c : CASES) {
        const double d = c.d_v > 0.0f ? double(c.d_v) : 0.0;
        const double ref =
            24.254896 * std::pow(d / std::pow(double(c.temperature_c), 0.115157), 3.009364);
        EXPECT_NEAR(double(HK_WindVane_ModernDevice::speed_of(c.d_v, c.temperature_c)), ref,
                    ref * 1e-5 + 1e-6)
            << c.d_v;
    }
    vane->_direction_type.set(HK_WindVane::WINDVANE_HOME_HEADING);
    vane->_speed_sensor_type.set(HK_WindVane::WINDSPEED_MODERN_DEVICE);
    vane->_speed_sensor_speed_pin.set(12);
    vane->_speed_filt_hz.set(0.0f);
    auto *md = new HK_WindVane_ModernDevice(*vane);
    vane->set_backends(nullptr, md);
    analog.sources[0].v = 1.5f; // wind signal
    step(2);                    // the pin read in an earlier cycle
    EXPECT_NEAR(vane->get_apparent_wind_speed(),
                HK_WindVane_ModernDevice::speed_of(1.5f - 1.346f, 28.0f), 1e-5f);
    vane->_calibration.set(2);
    step(1);
    EXPECT_TRUE(sent("WindVane: rev P. zero wind voltage offset set to 1.5"));
    EXPECT_FLOAT_EQ(vane->_speed_sensor_voltage_offset.get(), 1.5f);
    EXPECT_NEAR(vane->get_apparent_wind_speed(), 0.0f, 1e-6f);

    // Requested before the pin was ever read (pending at start-up): the
    // request waits for a cycle's reading rather than taking the 0 V of
    // none as the zero.
    auto *fresh = new HK_WindVane_ModernDevice(*vane);
    vane->set_backends(nullptr, fresh);
    delete md;
    analog.sources[0].v = 1.3f;
    vane->_calibration.set(2);
    step(2); // the first reading after the move is no conversion yet
    EXPECT_EQ(vane->_calibration.get(), 2) << "still pending";
    EXPECT_FLOAT_EQ(vane->_speed_sensor_voltage_offset.get(), 1.5f);
    step(1);
    EXPECT_TRUE(sent("WindVane: rev P. zero wind voltage offset set to 1.3"));
    EXPECT_FLOAT_EQ(vane->_speed_sensor_voltage_offset.get(), 1.3f);
}

} // namespace
