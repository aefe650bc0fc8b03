// The airspeed chip models and the speed log talker against their
// datasheets and protocols: status and counts of the MS4525, the SDP3X
// words and checksums, the flow correction's inverse, and the NMEA
// sentences with their faults.
#include "sim/devices/airspeed/AnalogAirPins.hpp"
#include "sim/devices/airspeed/Ms4525Model.hpp"
#include "sim/devices/airspeed/Sdp3xModel.hpp"
#include "sim/devices/airspeed/WaterSpeedTalker.hpp"
#include "sim/devices/wind/WindVaneTalker.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <cmath>
#include <cstdlib>

namespace {

// Checks the airspeed and wind models in two ways. Static conversions are compared with values
// worked out by hand, from a plain number or from a GroundTruth filled in by the test. The chips
// and the speed talker run on a Bench, whose clock moves only when the test advances it; there a
// command is written first, the clock passes the conversion time, and then the bytes are read. The
// last test covers the option text that assigns analog sensors to pins, with its exact error
// messages.
TEST(Ms4525Model, CountsFollowThePlumbedTransferFunction)
{
    struct Case {
        double pressure_pa;
        uint16_t count;
    };
    // count = 1638.3 + (1 - P / 6894.757) x 6553.2.
    const Case CASES[] = {
        {0.0, 8192}, {6894.757, 1638}, {-6894.757, 14745}, {37.1, 8156}, {1e6, 0}, {-1e6, 16383},
    };
    // Higher pressure lowers the count. Still air gives 1638.3 + 6553.2 = 8191.5, rounded to 8192,
    // and 37.1 Pa gives 8156.2, so 8156. The two cases of a million pascal show the clamp to the
    // 14-bit range, 0 to 16383, instead of a wrap.
    for (const Case &c : CASES) {
        EXPECT_EQ(sim::Ms4525Model::pressure_count(c.pressure_pa), c.count) << c.pressure_pa;
    }
    // The 11-bit temperature runs from 0 at -50 °C to 2047 at 150 °C, rounded to the nearest
    // count.
    EXPECT_EQ(sim::Ms4525Model::temperature_count(-50.0), 0);
    EXPECT_EQ(sim::Ms4525Model::temperature_count(150.0), 2047);
    EXPECT_EQ(sim::Ms4525Model::temperature_count(25.0), 768); // 75 x 2047 / 200 = 767.6
}

TEST(Ms4525Model, FirstReadAfterAMeasurementIsNormalLaterOnesStale)
{
    devtest::Bench bench;
    sim::Ms4525Model chip(bench.clock, bench.history, 1);
    chip.set_ideal();
    const uint8_t cmd = 0;
    // This write starts the measurement; the read right after it must not yet count as fresh.
    ASSERT_TRUE(chip.i2c_write(&cmd, 1));
    uint8_t b[4];
    chip.i2c_read(b, 4); // before the measurement ends
    // The top two bits of the first byte are the status: 0x80 means stale, 0x00 normal.
    EXPECT_EQ(b[0] & 0xC0, 0x80);
    // A read at exactly the conversion time must already find the result.
    bench.advance_us(sim::Ms4525Model::CONVERSION_US);
    chip.i2c_read(b, 4);
    EXPECT_EQ(b[0] & 0xC0, 0x00);
    // The status bits have to be masked off before the two bytes are joined, or a stale 8192 would
    // read as 40960.
    const uint16_t dp = uint16_t(((b[0] & 0x3F) << 8) | b[1]);
    EXPECT_EQ(dp, 8192); // still air
    chip.i2c_read(b, 4);
    EXPECT_EQ(b[0] & 0xC0, 0x80);
    EXPECT_EQ(uint16_t(((b[0] & 0x3F) << 8) | b[1]), dp); // same data, stale
}

TEST(Sdp3xModel, WordsCarryTheirChecksumsAndTheScale)
{
    // Sensirion's example: 0xBEEF gives 0x92.
    EXPECT_EQ(sim::Sdp3xModel::crc8(0xBE, 0xEF), 0x92);
    // The scale differs between the parts, so a driver has to take it from the chip's answer
    // rather than assume one.
    const struct {
        sim::Sdp3xModel::Part part;
        uint16_t scale;
    } PARTS[] = {{sim::Sdp3xModel::Part::SDP31, 60},
                 {sim::Sdp3xModel::Part::SDP32, 240},
                 {sim::Sdp3xModel::Part::SDP33, 20}};
    for (const auto &p : PARTS) {
        devtest::Bench bench;
        sim::Sdp3xModel chip(p.part, bench.clock, bench.history, 1);
        const uint8_t start[2] = {0x36, 0x15};
        ASSERT_TRUE(chip.i2c_write(start, 2));
        bench.advance_us(sim::Sdp3xModel::FIRST_RESULT_US);
        uint8_t b[9];
        chip.i2c_read(b, 9);
        // Nine bytes are three words, each two data bytes followed by their checksum: for w = 2,
        // bytes 6 and 7 are checked by byte 8.
        for (int w = 0; w < 3; w++) {
            EXPECT_EQ(sim::Sdp3xModel::crc8(b[3 * w], b[3 * w + 1]), b[3 * w + 2]);
        }
        // The third word is the scale, high byte first.
        EXPECT_EQ(uint16_t((b[6] << 8) | b[7]), p.scale);
        const uint8_t bogus[2] = {0x12, 0x34};
        // An unknown command is refused even while the chip is measuring.
        EXPECT_FALSE(chip.i2c_write(bogus, 2));
    }
}

// Goes from true pressure to what the sensor reads and back through the correction. Both calls
// must get the same density and the same third argument, or the round trip does not close.
TEST(Sdp3xModel, SensorPressureInvertsTheCorrection)
{
    const double rho = 1.158;
    for (double q : {0.5, 5.0, 37.1, 150.0, 900.0, -37.1}) {
        const double p = sim::Sdp3xModel::sensor_pressure(q, rho, 2.0 / rho);
        EXPECT_LT(std::fabs(p), std::fabs(q)); // the sensor reads less
        // The correction is given the magnitude and the sign is put back afterwards, which the
        // -37.1 case needs. The tolerance scales with q, so the small pressures are held as
        // tightly as the large ones.
        EXPECT_NEAR(std::copysign(sim::Sdp3xModel::correction(std::fabs(p), rho, 2.0 / rho), p), q,
                    1e-6 * std::fabs(q));
    }
}

// The body is passed without frame. The function adds the dollar sign, the asterisk with two hex
// digits, which are the XOR of all body characters, and the line end.
TEST(WaterSpeedTalker, SentencesCarryTheirChecksums)
{
    const struct {
        const char *body;
        const char *sentence;
    } CASES[] = {
        {"VWVHW,,T,,M,5.00,N,9.26,K", "$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n"},
        {"YXMTW,18.5,C", "$YXMTW,18.5,C*1E\r\n"},
        {"WIMWV,270.0,R,10.0,N,A", "$WIMWV,270.0,R,10.0,N,A*17\r\n"},
    };
    for (const auto &c : CASES) {
        EXPECT_EQ(sim::WaterSpeedTalker::sentence(c.body), c.sentence);
    }
}

TEST(WaterSpeedTalker, HoldAndGarbleFaults)
{
    devtest::Bench bench;
    sim::WaterSpeedTalker talker(bench.clock, bench.history, 1);
    sim::DeviceFault hold;
    hold.device = "waterspeed";
    hold.kind = sim::DeviceFault::Kind::HOLD;
    // The held value is in km/h: 9.26 / 1.852 gives the 5.00 knots in the same sentence.
    hold.factor = 9.26;
    ASSERT_TRUE(talker.add_talker_fault(hold));
    std::string out = talker.output_at(bench.clock.now);
    // The speed sentence is 31 characters long; the 32nd is the start of the next one, which shows
    // that more than one sentence goes out.
    EXPECT_EQ(out.substr(0, 32), "$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n$");
    sim::DeviceFault garble;
    garble.device = "waterspeed";
    garble.kind = sim::DeviceFault::Kind::GARBLE;
    ASSERT_TRUE(talker.add_talker_fault(garble));
    out = talker.output_at(bench.clock.now);
    // Garbling leaves the body alone and changes only the checksum, 5C to 50, so a reader can
    // notice it only by checking the sum. The hold is still in force beside it.
    EXPECT_EQ(out.substr(0, 31), "$VWVHW,,T,,M,5.00,N,9.26,K*50\r\n");
    sim::DeviceFault other;
    other.device = "ms4525";
    // A fault for another device is turned down by its name, so the caller can offer it elsewhere.
    EXPECT_FALSE(talker.add_talker_fault(other));
}

} // namespace

namespace {

TEST(WindVaneTalker, ApparentWindRelativeToTheBow)
{
    struct Case {
        double yaw_deg;
        sim::Vec3 wind_ned, velocity_ned;
        double angle_deg, speed_m_s;
    };
    // Wind vectors are where the air moves to: from the west blows east.
    const Case CASES[] = {
        {0.0, {0.0, 5.1444, 0.0}, {0.0, 0.0, 0.0}, 270.0, 5.1444},
        {90.0, {0.0, 5.1444, 0.0}, {0.0, 0.0, 0.0}, 180.0, 5.1444},
        {0.0, {-3.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 3.0},
        {0.0, {0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, 0.0, 2.0}, // driving into still air
        {0.0, {0.0, 5.0, 0.0}, {2.0, 0.0, 0.0}, 291.80140948635, 5.385164807},
    };
    // The apparent wind is the air's motion less the vehicle's, and the angle is where it comes
    // from, relative to the bow. In the last case that motion is (-2, 5), so it comes from (2,
    // -5): -68.2°, or 291.8°, at the root of 29, 5.385 m/s.
    for (const Case &c : CASES) {
        sim::GroundTruth t;
        t.attitude = sim::Quat::from_euler(0.0, 0.0, c.yaw_deg * 0.017453292519943295);
        t.wind_ned_m_s = c.wind_ned;
        t.velocity_ned_m_s = c.velocity_ned;
        double angle = 0.0, speed = 0.0;
        sim::WindVaneTalker::apparent_wind(t, angle, speed);
        // Adding a turn before the remainder lets the model answer -68.2 or 291.8 alike.
        EXPECT_NEAR(std::fmod(angle + 360.0, 360.0), c.angle_deg, 1e-6) << c.yaw_deg;
        EXPECT_NEAR(speed, c.speed_m_s, 1e-6);
    }
}

} // namespace

namespace {

TEST(AnalogAirPins, PitotAndVaneVoltages)
{
    struct Case {
        double yaw_deg;
        sim::Vec3 wind_ned;
        double pitot_v, vane_v;
    };
    // Standard air at 580 m: p 94549 Pa, 11.23 °C, rho = p / (287.05 T).
    const double rho = 94549.0 / (287.05 * (11.23 + 273.15));
    // The pitot sits at 1.65 V and gains 1 V per 819 Pa along the bow: 8 m/s at 1.158 kg/m³ is
    // 37.06 Pa, or 45 mV. A tailwind lowers it and a crosswind leaves it alone. The vane spreads a
    // turn over 2.9 V above 0.2 V, so 270° gives 2.375 V.
    const Case CASES[] = {
        {0.0, {0.0, 0.0, 0.0}, 1.65, 0.2},                                   // calm
        {0.0, {-8.0, 0.0, 0.0}, 1.65 + 0.5 * rho * 64.0 / 819.0, 0.2},       // 8 m/s headwind
        {0.0, {8.0, 0.0, 0.0}, 1.65 - 0.5 * rho * 64.0 / 819.0, 0.2 + 1.45}, // tailwind, from 180°
        {0.0, {0.0, 5.0, 0.0}, 1.65, 0.2 + 2.9 * 0.75},                 // from the left (270°)
        {90.0, {0.0, -8.0, 0.0}, 1.65 + 0.5 * rho * 64.0 / 819.0, 0.2}, // facing east, from east
    };
    for (const Case &c : CASES) {
        sim::GroundTruth t;
        t.pressure_pa = 94549.0;
        t.temperature_c = 11.23;
        t.attitude = sim::Quat::from_euler(0.0, 0.0, c.yaw_deg * 0.017453292519943295);
        t.wind_ned_m_s = c.wind_ned;
        EXPECT_NEAR(sim::AnalogAirPins::pitot_volts(t), c.pitot_v, 1e-9) << c.wind_ned.x;
        // The remainder makes a full turn equal to none, so 3.1 V passes for 0.2 V when the wind
        // is dead ahead.
        EXPECT_NEAR(std::fmod(sim::AnalogAirPins::vane_volts(t) - 0.2, 2.9) + 0.2, c.vane_v, 1e-9)
            << c.wind_ned.x;
    }
}

TEST(AnalogAirPins, HotWireSignalsFollowWindAndTemperature)
{
    struct Case {
        sim::Vec3 wind_ned;
        double temperature_c;
        double wind_v, temp_v;
    };
    // The wind signal rises above its still-air 1.30 V by T^0.115157 x
    // (U / 24.254896)^(1 / 3.009364): at U = 24.254896 m/s the bracket is
    // 1, and at 1 °C so is the temperature's factor. Eight times less wind
    // halves the rise, nearly (8^(1/3.009364) = 1.99569). The temperature signal:
    // 0.4 V at 0 °C, 19.5 mV a degree.
    const Case CASES[] = {
        {{0.0, 0.0, 0.0}, 11.23, 1.30, 0.4 + 0.0195 * 11.23},             // calm
        {{-24.254896, 0.0, 0.0}, 1.0, 2.30, 0.4195},                      // the fit's unit point
        {{0.0, 24.254896 / 8.0, 0.0}, 1.0, 1.30 + 1.0 / 1.99569, 0.4195}, // from the side
        {{-24.254896, 0.0, 0.0}, 40.0, 1.30 + 1.52928, 0.4 + 0.78},       // 40^0.115157
    };
    for (const Case &c : CASES) {
        sim::GroundTruth t;
        t.temperature_c = c.temperature_c;
        t.wind_ned_m_s = c.wind_ned;
        // The wider tolerance allows for the expected values 1.99569 and 1.52928, which are
        // rounded to five decimals. The temperature signal is a straight line and is held to 1e-9.
        EXPECT_NEAR(sim::AnalogAirPins::hotwire_volts(t), c.wind_v, 1e-4) << c.wind_ned.x;
        EXPECT_NEAR(sim::AnalogAirPins::hotwire_temp_volts(t), c.temp_v, 1e-9);
    }
}

TEST(AnalogAirPins, ListsAndTheirErrors)
{
    std::vector<sim::AnalogAirSensor> s;
    std::string error;
    ASSERT_TRUE(sim::parse_analog_air_list("pitot@11,vane@12", s, error)) << error;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].kind, sim::AnalogAirSensor::Kind::PITOT);
    EXPECT_EQ(s[1].pin, 12);
    const struct {
        const char *list;
        const char *error;
    } BAD[] = {
        {"pitot@15", "bad value for --analog: 'pitot@15' (PIN 11 or 12)"},
        {"pitot", "bad value for --analog: 'pitot' (PIN 11 or 12)"},
        {"cup@11",
         "bad value for --analog: 'cup@11' (pitot@PIN, vane@PIN, hotwire@PIN or hwtemp@PIN)"},
        {"pitot@11,vane@11", "bad value for --analog: pin 11 given twice"},
    };
    // The list still holds the two good sensors when the first bad text arrives, so the empty
    // check proves that a refusal clears it. The last case also shows that a valid first entry is
    // not kept when a later one fails.
    for (const auto &b : BAD) {
        EXPECT_FALSE(sim::parse_analog_air_list(b.list, s, error)) << b.list;
        EXPECT_EQ(error, b.error);
        EXPECT_TRUE(s.empty());
    }
}

} // namespace
