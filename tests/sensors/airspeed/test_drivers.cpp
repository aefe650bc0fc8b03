// The I2C and analog airspeed drivers: their conversions against values
// worked out by hand from the chips' transfer functions, their edge
// rules, and each driver with the front end against the simulator's chip
// model in still air and in a headwind.
#include "sensors/airspeed/HK_Airspeed_ASP5033.hpp"
#include "sensors/airspeed/HK_Airspeed_MS4525.hpp"
#include "sensors/airspeed/HK_Airspeed_MS5525.hpp"
#include "sensors/airspeed/HK_Airspeed_SDP3X.hpp"
#include "sim/devices/airspeed/Asp5033Model.hpp"
#include "sim/devices/airspeed/Ms4525Model.hpp"
#include "sim/devices/airspeed/Ms5525Model.hpp"
#include "sim/devices/airspeed/Sdp3xModel.hpp"
#include "tests/sensors/airspeed/AirspeedFixture.hpp"

#include <cmath>

using airspeed_test::AirspeedFixture;
using airspeed_test::count_text;

namespace {

// The World's airflow now.
sim::Airflow flow_now(devtest::Bench &bench)
{
    // A snapshot: take it after set_headwind(), since it does not follow later changes of the
    // wind.
    return sim::airflow_of(bench.world.world.truth());
}

// The pressure falls as the count rises, and mid-scale is 8191.5. Count 1638 lies 0.3 below the
// low end of the span, which gives 1.0000458 psi or 6895.07 Pa; count 8192 is half a count above
// the middle and gives -0.53 Pa.
TEST(MS4525Conversion, TransferFunctionAtOnePsi)
{
    struct Case {
        uint16_t dp;
        float expected_pa; // -((dp - 1638.3) x 2 / 13106.4 - 1) x 6894.757
    };
    const Case CASES[] = {
        {1638, 6895.0726f},
        {8192, -0.5263f},
        {14745, -6895.0726f},
        {4915, 3447.2733f},
    };
    for (const Case &c : CASES) {
        // The table is checked in double precision first, so a typing error in it is not mistaken
        // for an error in the driver.
        const double ref = -((double(c.dp) - 1638.3) * 2.0 / 13106.4 - 1.0) * 6894.757;
        EXPECT_NEAR(ref, double(c.expected_pa), 0.01) << c.dp; // the table itself
        EXPECT_NEAR(HK_Airspeed_MS4525::pressure_pa(c.dp, 1.0f), c.expected_pa, 0.02f) << c.dp;
    }
    // Twice the range doubles every pressure about mid-scale.
    // At 2 psi: -((1638 - 1638.3) x 4 / 13106.4 - 2) psi.
    EXPECT_NEAR(HK_Airspeed_MS4525::pressure_pa(1638, 2.0f), 2.0000916f * 6894.757f, 0.05f);
    // The 11-bit count spans 200 degrees from -50: 716 x 200 / 2047 is 69.96, so that count reads
    // 19.96 degrees.
    EXPECT_NEAR(HK_Airspeed_MS4525::temperature_c(0), -50.0f, 1e-4f);
    EXPECT_NEAR(HK_Airspeed_MS4525::temperature_c(2047), 150.0f, 1e-3f);
    EXPECT_NEAR(HK_Airspeed_MS4525::temperature_c(716), 716.0f * 200.0f / 2047.0f - 50.0f, 1e-4f);
}

// The correction is 65 Pa and 0.887 degrees for each volt the supply lies below 5 V, and negative
// above it. At 5.2 V that is -0.2 x 65 = -13 Pa. Zero and negative readings must not reach the
// limiter, or a board without a monitor would get the full 45.5 Pa.
TEST(MS4525Conversion, SupplyCorrectionSkipsABoardWithoutVoltage)
{
    struct Case {
        float board_v;
        float dp_pa, dt_c; // added to pressure and temperature
    };
    const Case CASES[] = {
        {0.0f, 0.0f, 0.0f},       // no supply monitor: left alone
        {-1.0f, 0.0f, 0.0f},      // nonsense reading: left alone
        {4.3f, 45.5f, 0.6209f},   // -0.7 V: the lower limit
        {4.0f, 45.5f, 0.6209f},   // below: limited to -0.7 V
        {5.0f, 0.0f, 0.0f},       // nominal
        {5.2f, -13.0f, -0.1774f}, // +0.2 V
        {5.9f, -32.5f, -0.4435f}, // limited to +0.5 V
    };
    for (const Case &c : CASES) {
        float p = 100.0f, t = 20.0f;
        HK_Airspeed_MS4525::supply_correction(c.board_v, p, t);
        EXPECT_NEAR(p, 100.0f + c.dp_pa, 1e-3f) << c.board_v;
        EXPECT_NEAR(t, 20.0f + c.dt_c, 1e-4f) << c.board_v;
    }
}

TEST(MS4525Conversion, PairRules)
{
    // Sample bytes of dp and dT (status bits clear).
    auto make = [](uint16_t dp, uint16_t dt, uint8_t status, uint8_t out[4]) {
        // Packs a sample as the chip sends it: two status bits above 14 bits of pressure, then 11
        // bits of temperature aligned to the left. Pressure 8000 and temperature 700 with status 0
        // become 0x1F 0x40 0x57 0x80.
        out[0] = uint8_t((status << 6) | ((dp >> 8) & 0x3F));
        out[1] = uint8_t(dp & 0xFF);
        out[2] = uint8_t(dt >> 3);
        out[3] = uint8_t((dt & 7) << 5);
    };
    struct Case {
        uint16_t dp1, dt1;
        uint8_t status1;
        uint16_t dp2, dt2;
        uint8_t status2;
        bool ok;
    };
    // Both fields share one limit: up to 255 counts between the samples is accepted, 256 is not. A
    // count at either end of its range, 0 or 0x3FFF for pressure and 0 or 2047 for temperature, is
    // refused even when both samples agree.
    const Case CASES[] = {
        {8000, 700, 0, 8000, 700, 0, true},
        {8000, 700, 0, 8255, 700, 0, true},  // 255 apart
        {8000, 700, 0, 8256, 700, 0, false}, // 256 apart
        {8000, 700, 0, 8000, 955, 0, true},
        {8000, 700, 0, 8000, 956, 0, false},
        {8000, 700, 2, 8000, 700, 0, false}, // first sample stale
        {8000, 700, 0, 8000, 700, 2, true},  // second's status not examined
        {0, 700, 0, 0, 700, 0, false},       // pressure rail
        {0x3FFF, 700, 0, 0x3FFF, 700, 0, false},
        {8000, 0, 0, 8000, 0, 0, false}, // temperature rail
        {8000, 2047, 0, 8000, 2047, 0, false},
        {8000, 700, 0, 0x3FFF, 700, 0, false}, // second at a rail
    };
    for (const Case &c : CASES) {
        uint8_t a[4], b[4];
        make(c.dp1, c.dt1, c.status1, a);
        make(c.dp2, c.dt2, c.status2, b);
        EXPECT_EQ(HK_Airspeed_MS4525::pair_ok(a, b), c.ok) << c.dp1 << " " << c.dp2;
        // Decoding must mask the status bits. With status 2 the first two bytes are 0x9F 0x40,
        // which have to give 8000 and not 40768.
        const HK_Airspeed_MS4525::Counts k = HK_Airspeed_MS4525::decode(a);
        EXPECT_EQ(k.dp, c.dp1);
        EXPECT_EQ(k.dt, c.dt1);
    }
}

// Pressure is a signed 24-bit number in 1/128 Pa and temperature a signed 16-bit number in 1/256
// degree. 0xFFFF80 is -128, so -1 Pa, and 0x1900 is 6400, so 25 degrees. The last two rows hold
// the extremes, where a missing sign extension would show.
TEST(ASP5033Conversion, SignedFields)
{
    struct Case {
        uint8_t b[5];
        float pressure_pa, temperature_c;
    };
    const Case CASES[] = {
        {{0xFF, 0xFF, 0x80, 0x00, 0x00}, -1.0f, 0.0f},
        {{0x00, 0x00, 0x80, 0x19, 0x00}, 1.0f, 25.0f},
        {{0x80, 0x00, 0x00, 0xFF, 0x00}, -65536.0f, -1.0f},
        {{0x7F, 0xFF, 0xFF, 0x80, 0x00}, 8388607.0f / 128.0f, -128.0f},
    };
    for (const Case &c : CASES) {
        float p = 0.0f, t = 0.0f;
        HK_Airspeed_ASP5033::decode(c.b, p, t);
        EXPECT_FLOAT_EQ(p, c.pressure_pa);
        EXPECT_FLOAT_EQ(t, c.temperature_c);
    }
}

TEST(SDP3XConversion, ModelLettersAndChecksum)
{
    // Scales of 100 and 0 belong to none of the three known models and must give X instead of the
    // nearest match.
    const struct {
        uint16_t scale;
        char letter;
    } LETTERS[] = {{60, '1'}, {240, '2'}, {20, '3'}, {100, 'X'}, {0, 'X'}};
    for (const auto &c : LETTERS) {
        EXPECT_EQ(HK_Airspeed_SDP3X::model_letter(c.scale), c.letter) << c.scale;
    }
    // The maker's example: 0xBEEF gives 0x92.
    const uint8_t beef[2] = {0xBE, 0xEF};
    EXPECT_EQ(HK_Airspeed_SDP3X::crc(beef), 0x92);
}

TEST(SDP3XConversion, CorrectionBySignAndAgainstADoublePrecisionReference)
{
    // The density the driver should derive from the same pressure and temperature, about 1.183
    // kg/m3. The reference takes it directly, so an error in the driver's gas law shows up as a
    // difference.
    const float rho = 101325.0f / ((25.0f + 273.15f) * 287.26f);
    struct Case {
        float p;
        int8_t tube_order;
        float sign; // 0: the result is 0
    };
    // Tube order 0 accepts only positive pressure, 1 only negative, and 2 both. A pressure of the
    // unaccepted sign gives 0, while an accepted negative one keeps its sign: -40 Pa with order 2
    // gives minus the correction for 40 Pa.
    const Case CASES[] = {
        {40.0f, 0, 1.0f}, {-40.0f, 0, 0.0f},  {-40.0f, 2, -1.0f}, {40.0f, 2, 1.0f},
        {40.0f, 1, 0.0f}, {-40.0f, 1, -1.0f}, {0.0f, 2, 0.0f},    {400.0f, 0, 1.0f},
    };
    for (const Case &c : CASES) {
        const float got = HK_Airspeed_SDP3X::correction(c.p, 101325.0f, 25.0f, c.tube_order, 2.0f);
        const double ref = sim::Sdp3xModel::correction(std::fabs(double(c.p)), double(rho), 2.0);
        // The fixed 1e-4 is needed beside the relative part: where the reference itself is 0, a
        // relative tolerance alone would allow no rounding at all.
        EXPECT_NEAR(double(got), double(c.sign) * ref, std::fabs(ref) * 1e-4 + 1e-4)
            << c.p << " " << int(c.tube_order);
    }
    // A ratio of 0 is taken as 2.
    EXPECT_FLOAT_EQ(HK_Airspeed_SDP3X::correction(40.0f, 101325.0f, 25.0f, 0, 0.0f),
                    HK_Airspeed_SDP3X::correction(40.0f, 101325.0f, 25.0f, 0, 2.0f));
}

TEST(MS5525Conversion, MatchesTheModelsDoublePrecisionCompensation)
{
    uint16_t prom[8] = {};
    // The six coefficients go into words 1 to 6. Words 0 and 7 stay 0, since only the arithmetic
    // is tested here.
    for (int k = 0; k < 6; k++) {
        prom[k + 1] = sim::Ms5525Model::PART_C[k];
    }
    struct Case {
        double pressure_pa, temperature_c;
    };
    const Case CASES[] = {{0.0, 20.0}, {37.1, 15.0}, {-500.0, -10.0}, {6000.0, 60.0}};
    for (const Case &c : CASES) {
        // The model's formulas run backwards, from temperature and pressure to raw counts, and the
        // driver must bring them forwards again. D2 comes first because the raw pressure depends
        // on it. Rounding gives whole counts, as a chip would deliver.
        const double d2 = sim::Ms5525Model::raw_d2(sim::Ms5525Model::PART_C, c.temperature_c);
        const double d1 = sim::Ms5525Model::raw_d1(sim::Ms5525Model::PART_C, c.pressure_pa, d2);
        float p = 0.0f, t = 0.0f;
        HK_Airspeed_MS5525::calculate(prom, uint32_t(std::lround(d1)), uint32_t(std::lround(d2)), p,
                                      t);
        // One D1 count is about 0.1 Pa; single precision adds a little.
        EXPECT_NEAR(p, c.pressure_pa, 1.0) << c.pressure_pa;
        EXPECT_NEAR(t, c.temperature_c, 0.01) << c.temperature_c;
    }
}

// The chip models share the bench's clock and history, which the base class has built before them.
// They are on no bus until a test enters one in i2c.chips, so each test decides which chips exist.
class Drivers : public AirspeedFixture {
protected:
    sim::Ms4525Model ms4525{bench.clock, bench.history, 1};
    sim::Ms5525Model ms5525{bench.clock, bench.history, 1};
    sim::Sdp3xModel sdp31{sim::Sdp3xModel::Part::SDP31, bench.clock, bench.history, 1};
    sim::Asp5033Model asp5033{bench.clock, bench.history, 1};

    // Configures sensor 1 of type on BUS 0, creates its driver and
    // calibrates as the vehicle does at start-up.
    void start(int8_t type, bool set_bus = true)
    {
        // The parameters must be in place before init(), which picks and probes the driver from
        // them. calibrate() only begins the zeroing; it finishes during later update() calls,
        // hence settle().
        airspeed->_enable.set(1);
        p1().type.set(type);
        p1().use.set(1);
        // With set_bus false the bus parameter is left untouched, and the MS4525 driver then scans
        // the external bus before the internal one.
        if (set_bus) {
            p1().bus.set_and_save(0);
        }
        airspeed->init();
        airspeed->calibrate(true);
    }
    // Runs until the calibration ends (at most 3 s).
    void settle()
    {
        // The loop gives up after 30 steps of 100 ms without failing, so a test that depends on
        // the outcome has to check the state or the offset itself. The five further steps bring in
        // readings taken after the zero was stored.
        for (int i = 0; i < 30 && airspeed->get_calibration_state() ==
                                      HK_Airspeed::CalibrationState::IN_PROGRESS;
             i++) {
            step(1);
        }
        step(5);
    }
};

TEST_F(Drivers, Ms4525FoundByScanCalibratesItsZeroAndReadsTheHeadwind)
{
    i2c.chips[{0, 0x28}] = &ms4525;
    analog.board_v = 0.0f; // the board has no supply monitor
    start(HK_Airspeed::TYPE_I2C_MS4525, false);
    // External bus 1 first, then the internal bus 0.
    ASSERT_GE(i2c.requests.size(), 4u);
    EXPECT_EQ(i2c.requests[0], std::make_pair(uint8_t(1), uint8_t(0x28)));
    EXPECT_EQ(count_text("MS4525[0]: Found bus 0 addr 0x28"), 1);
    EXPECT_EQ(p1().bus_id.get(), 141313);
    const uint64_t cal_start_us = hal_test::now_us();
    int reads = 0;
    // The final text marks the end of the calibration. The limit of 30 steps turns a calibration
    // that never ends into a failed count instead of an endless loop.
    while (count_text("Airspeed 1 calibrated") == 0 && reads < 30) {
        step(1);
        reads++;
    }
    // 17 steps of 100 ms are the 1.7 s checked next. The count is exact because only step() moves
    // the clock here.
    EXPECT_EQ(reads, 17);
    EXPECT_NEAR(double(hal_test::now_us() - cal_start_us) * 1e-6, 1.7, 0.1);
    // The zero is the chip's own, without the 45.5 Pa of an uncorrected
    // supply of 0 V.
    EXPECT_NEAR(p1().offset.get(), ms4525.zero_offset_pa(), 1.1);
    step(5);
    EXPECT_TRUE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_differential_pressure(0), 0.0f, 2.1f);
    set_headwind(8.0);
    step(10);
    const sim::Airflow a = flow_now(bench);
    // Confirms the World's side first: 64 is the square of 8 m/s. At a density of 1.225 kg/m3, for
    // example, q would be 39.2 Pa. If this fails, the wind is wrong and not the driver.
    EXPECT_NEAR(a.q_pa, 0.5 * a.rho_kg_m3 * 64.0, 1e-6);
    EXPECT_NEAR(airspeed->get_differential_pressure(0), a.q_pa, 2.1);
    // At ARSPD_RATIO 2 / rho the speed is the flow's.
    p1().ratio.set(float(2.0 / a.rho_kg_m3));
    step(10);
    // Ratio times pressure is 2 / rho x 0.5 x rho x 64 = 64, and its root is 8. The speed follows
    // half the relative pressure error, so 2.1 Pa in about 39 Pa shifts it by roughly 0.21 m/s,
    // inside the tolerance.
    EXPECT_NEAR(airspeed->get_airspeed(0), 8.0f, 0.25f);
    float t = 0.0f;
    ASSERT_TRUE(airspeed->get_temperature(0, t));
    EXPECT_NEAR(t, bench.world.world.truth().temperature_c, 0.2);
}

TEST_F(Drivers, Ms4525OnAConfiguredBusProbesOnlyThatBus)
{
    i2c.chips[{1, 0x36}] = &ms4525;
    airspeed->_enable.set(1);
    p1().type.set(HK_Airspeed::TYPE_I2C_MS4525);
    p1().bus.set_and_save(1);
    airspeed->init();
    EXPECT_EQ(count_text("MS4525[0]: Found bus 1 addr 0x36"), 1);
    // Finding the chip is not proof enough: a scan that also asked bus 0 would find it too. The
    // list of requests shows that no other bus was touched.
    for (const auto &r : i2c.requests) {
        EXPECT_EQ(r.first, 1);
    }
}

TEST_F(Drivers, Ms4525GoesUnhealthyWhenTheChipStops)
{
    i2c.chips[{0, 0x28}] = &ms4525;
    start(HK_Airspeed::TYPE_I2C_MS4525);
    settle();
    ASSERT_TRUE(airspeed->healthy(0));
    for (auto *d : i2c.devices) {
        // The sensor was healthy just before, so the change must come from the failing transfers.
        // The two steps that follow last 200 ms, twice the time a sample stays usable.
        d->fail_all = true;
    }
    // Samples stay usable for 100 ms, then the sensor is unhealthy.
    step(2);
    EXPECT_FALSE(airspeed->healthy(0));
}

TEST_F(Drivers, Ms5525FindsItsChipChecksThePromAndReadsTheHeadwind)
{
    i2c.chips[{0, 0x76}] = &ms5525;
    start(HK_Airspeed::TYPE_I2C_MS5525);
    EXPECT_EQ(count_text("MS5525[0]: Found on bus 0 addr 0x76"), 1);
    EXPECT_EQ(p1().bus_id.get(), 226817);
    settle();
    // settle() also returns when its time runs out, so success is checked before the offset is
    // compared.
    EXPECT_EQ(airspeed->get_calibration_state(), HK_Airspeed::CalibrationState::SUCCESS);
    EXPECT_NEAR(p1().offset.get(), ms5525.zero_offset_pa(), 1.1);
    set_headwind(8.0);
    step(10);
    // Resolution 0.69 Pa, noise 1 Pa over about 8 samples per read.
    EXPECT_NEAR(airspeed->get_differential_pressure(0), flow_now(bench).q_pa, 1.8);
    float t = 0.0f;
    ASSERT_TRUE(airspeed->get_temperature(0, t));
    EXPECT_NEAR(t, bench.world.world.truth().temperature_c, 0.05);
}

TEST_F(Drivers, Ms5525RefusesABadPromAndHonoursItsAddressChoice)
{
    struct Case {
        const char *what;
        int8_t type;
        uint8_t chip_address;
        bool corrupt;
        bool found;
    };
    const Case CASES[] = {
        {"auto finds 0x77", HK_Airspeed::TYPE_I2C_MS5525, 0x77, false, true},
        {"first only", HK_Airspeed::TYPE_I2C_MS5525_ADDRESS_1, 0x77, false, false},
        {"second only", HK_Airspeed::TYPE_I2C_MS5525_ADDRESS_2, 0x77, false, true},
        {"a changed word", HK_Airspeed::TYPE_I2C_MS5525, 0x76, true, false},
    };
    for (const Case &c : CASES) {
        // Each case needs a new front end and an empty text list, or the driver and messages of
        // the case before would count in this one. The model is made after SetUp, when the bench
        // clock has been set back.
        TearDown();
        SetUp();
        sim::Ms5525Model chip(bench.clock, bench.history, 1);
        if (c.corrupt) {
            // One flipped bit leaves the chip answering normally, so only the checksum over the
            // PROM can reveal it.
            chip.set_prom_word(3, uint16_t(chip.prom_word(3) ^ 0x0100));
        }
        i2c.chips[{0, c.chip_address}] = &chip;
        start(c.type);
        EXPECT_EQ(airspeed->driver(0) != nullptr, c.found) << c.what;
        if (!c.found) {
            EXPECT_EQ(count_text("MS5525[0]: no sensor found"), 1) << c.what;
        }
        if (c.corrupt) {
            // The reason for the refusal goes to the console, not to the ground station, so
            // count_text() could not find it.
            EXPECT_NE(hal_test::drivers().console.text.find("MS5525: CRC mismatch"),
                      std::string::npos);
        }
    }
}

TEST_F(Drivers, Ms5525DropsTheFirstResultAndTheOneAfterAZero)
{
    i2c.chips[{0, 0x76}] = &ms5525;
    start(HK_Airspeed::TYPE_I2C_MS5525);
    // A single live device makes index 0 surely the one the driver uses, and the reference below
    // stays valid as long as that driver lives.
    ASSERT_EQ(i2c.devices.size(), 1u);
    airspeed_test::ModelI2CDevice &dev = *i2c.devices[0];
    // A period of 0 makes run_to() return at once, so advancing the clock no longer runs the
    // driver's callback. Otherwise the clock hook and the test would both call timer() and the
    // order of commands could not be followed.
    dev.period = 0; // the test runs the cycle itself
    auto *ms = static_cast<HK_Airspeed_MS5525 *>(airspeed->driver(0));
    auto run = [&](uint32_t us) {
        sched.advance_us(us);
        ms->timer();
    };
    float p = 0.0f;
    // The start-up temperature conversion is read but not used; the next
    // is the cycle's first D2.
    run(12500);
    // Each timer() call that reads a result also starts the next conversion, so the last byte sent
    // shows what the following call will read.
    EXPECT_EQ(dev.sent_first_bytes.back(), HK_Airspeed_MS5525::CMD_CONVERT_D2_OSR1024);
    run(12500);
    EXPECT_EQ(dev.sent_first_bytes.back(), HK_Airspeed_MS5525::CMD_CONVERT_D1_OSR1024);
    // So far only temperature conversions have been read, so no pressure sample exists yet.
    EXPECT_FALSE(ms->get_differential_pressure(p));
    run(12500); // first D1: a sample
    EXPECT_TRUE(ms->get_differential_pressure(p));
    // A read too early is refused by the driver's own wait ...
    const size_t sent = dev.sent_first_bytes.size();
    run(2000);
    // An unchanged count shows that the early call neither read nor started a conversion. Sending
    // a command now would disturb the one still running.
    EXPECT_EQ(dev.sent_first_bytes.size(), sent);
    // ... and a result of 0 (read twice) repeats the command and drops the
    // next result.
    ms->timer(); // reads the pending result
    sched.advance_us(10000);
    const size_t before = dev.sent_first_bytes.size();
    ms->timer();
    ms->timer(); // same result again: 0
    EXPECT_EQ(dev.sent_first_bytes.back(), HK_Airspeed_MS5525::CMD_CONVERT_D1_OSR1024);
    EXPECT_GT(dev.sent_first_bytes.size(), before);
}

TEST_F(Drivers, Sdp31NeedsNoZeroAndItsCorrectionGivesTheFlowSpeed)
{
    i2c.chips[{0, 0x21}] = &sdp31;
    start(HK_Airspeed::TYPE_I2C_SDP3X);
    EXPECT_EQ(count_text("SDP31[0]: Found bus 0 addr 0x21 scale=60"), 1);
    EXPECT_EQ(p1().bus_id.get(), 401665);
    // start() did ask for a calibration, so the missing text shows that the driver's skip_cal
    // setting held it back.
    EXPECT_EQ(count_text("Airspeed 1 calibration started"), 0);
    EXPECT_EQ(p1().skip_cal.get(), 1);
    // Saves are queued, so the queue is emptied first; otherwise a save still waiting would look
    // like none. The driver sets skip_cal for this run only and must not change the stored
    // setting.
    mainloop_test::ParamStore::drain();
    EXPECT_FALSE(mainloop_test::ParamStore::saved(p1().skip_cal));
    set_headwind(8.0);
    const sim::Airflow a = flow_now(bench);
    // The correction works out the air density from static pressure, so the driver is given the
    // World's value to agree with the density used for the reference.
    neighbours.static_pa = float(a.static_pa); // the barometer's
    p1().ratio.set(float(2.0 / a.rho_kg_m3));
    step(10);
    EXPECT_TRUE(airspeed->healthy(0));
    // One count is 1/60 Pa; the correction amplifies it a little.
    EXPECT_NEAR(airspeed->get_differential_pressure(0), a.q_pa, 0.5);
    EXPECT_NEAR(airspeed->get_airspeed(0), 8.0f, 0.1f);
}

TEST_F(Drivers, Sdp3xWithoutAChipFailsInit)
{
    start(HK_Airspeed::TYPE_I2C_SDP3X);
    EXPECT_EQ(airspeed->driver(0), nullptr);
    EXPECT_EQ(count_text("Airspeed 1 init failed"), 1);
    // An address without a chip still yields a device, so this counts probes: three are made, each
    // fails, and the driver is then dropped instead of being kept without a sensor.
    EXPECT_EQ(i2c.requests.size(), 3u);
}

TEST_F(Drivers, Asp5033ConfirmsThePartAndReadsTheHeadwind)
{
    i2c.chips[{0, 0x6C}] = &asp5033;
    start(HK_Airspeed::TYPE_I2C_ASP5033);
    EXPECT_EQ(p1().bus_id.get(), 683009);
    settle();
    // The stored offset must be the chip's own zero error. It is taken off later readings, which
    // is why the pressure in the wind can be compared with q alone.
    EXPECT_NEAR(p1().offset.get(), asp5033.zero_offset_pa(), 1.0);
    set_headwind(8.0);
    step(10);
    EXPECT_NEAR(airspeed->get_differential_pressure(0), flow_now(bench).q_pa, 1.5);
}

TEST_F(Drivers, AnalogScalesTheRatiometricVoltage)
{
    struct Case {
        float volts, psi_range, expected_pa;
    };
    // The expected pressure is volts x 819 / psi_range: 0.5 V at a range of 2 gives 204.75 Pa, and
    // 2.5 V at 0.5 gives 4095 Pa.
    const Case CASES[] = {
        {0.0f, 1.0f, 0.0f},
        {1.0f, 1.0f, 819.0f},
        {0.5f, 2.0f, 204.75f},
        {2.5f, 0.5f, 4095.0f},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        airspeed->_enable.set(1);
        p1().type.set(HK_Airspeed::TYPE_ANALOG);
        // No zero is taken and the tube order accepts positive pressure only, so the result
        // depends on the voltage and the range alone.
        p1().skip_cal.set(1);
        p1().tube_order.set(0);
        p1().psi_range.set(c.psi_range);
        analog.source.ratiometric_v = c.volts;
        airspeed->init();
        ASSERT_NE(airspeed->driver(0), nullptr);
        EXPECT_EQ(analog.opened.back(), 15); // sensor 1's default pin
        step(1);
        EXPECT_NEAR(airspeed->get_differential_pressure(0), c.expected_pa, 1e-3f) << c.volts;
        float t = 0.0f;
        // An analog sensor delivers only a voltage, so the front end has to report that there is
        // no temperature instead of a made-up value.
        EXPECT_FALSE(airspeed->get_temperature(0, t));
    }
}

TEST_F(Drivers, AnalogWithoutAChannelFailsAndARefusedPinReadsNothing)
{
    analog.no_channels = true;
    airspeed->_enable.set(1);
    p1().type.set(HK_Airspeed::TYPE_ANALOG);
    airspeed->init();
    // Without a channel the driver has nothing to read, so init() must fail and say so exactly
    // once.
    EXPECT_EQ(count_text("Airspeed 1 init failed"), 1);
    TearDown();
    SetUp();
    analog.source.refuse_pin = true;
    airspeed->_enable.set(1);
    p1().type.set(HK_Airspeed::TYPE_ANALOG);
    p1().skip_cal.set(1);
    airspeed->init();
    step(1);
    EXPECT_FALSE(airspeed->healthy(0));
}

} // namespace
