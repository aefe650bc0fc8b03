// The board's magnetometer drivers against the simulator's chip models:
// identification, registration, the published field, faults and the
// chips' own corrections.
#include "sensors/compass/HK_Compass_AK09916.hpp"
#include "sensors/compass/HK_Compass_BMM150.hpp"
#include "sensors/compass/HK_Compass_HMC5843.hpp"
#include "sensors/compass/HK_Compass_IST8308.hpp"
#include "sensors/compass/HK_Compass_IST8310.hpp"
#include "sensors/compass/HK_Compass_LIS3MDL.hpp"
#include "sensors/compass/HK_Compass_MMC3416.hpp"
#include "sensors/compass/HK_Compass_QMC5883L.hpp"
#include "sensors/compass/HK_Compass_RM3100.hpp"
#include "tests/sensors/compass/ModelBench.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace compass_test;

namespace {

// Index 0 gives x and 1 gives y, while every other index falls through to z without an error. The
// callers therefore keep their loops to 0, 1 and 2.
float axis_of(const Vector3<float> &v, int axis)
{
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

enum class Chip { LIS3MDL, BMM150 };

// Fixture shared by the tests below. A driver made by probe() has to reach the front end through
// _add_backend before run(), get_field() or _state[0] can say anything about it.
class Drivers : public ModelBench {
protected:
    // Probes driver chip against model (at the driver's address); keeps a
    // found driver in the front end.
    HK_Compass_Backend *probe(Chip chip, sim::I2cDeviceModel &model)
    {
        // The address follows the driver under test and not the model. A model of the wrong chip
        // is thus put where the driver looks, and the driver has to turn it down by its identity
        // instead of by silence on the bus.
        const uint8_t address =
            chip == Chip::LIS3MDL ? Compass::LIS3MDL_ADDRESS : Compass::BMM150_ADDRESS;
        HK_HAL::OwnPtr<HK_HAL::Device> dev = device(model, address);
        // Ownership of dev moves into the driver's probe below, so the raw pointer is taken first.
        // It serves only to find the entry again in devices.
        I2cModelDevice *raw = devices.back();
        HK_Compass_Backend *b =
            chip == Chip::LIS3MDL
                ? HK_Compass_LIS3MDL::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                            false, ROTATION_NONE)
                : HK_Compass_BMM150::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                           false, ROTATION_NONE);
        if (b == nullptr) {
            // A failed probe leaves no driver to use the device, so its entry is taken out of the
            // bench's list. The entry is certain to be found, since raw was the last element just
            // before the probe.
            devices.erase(std::find(devices.begin(), devices.end(), raw));
        } else {
            // EXPECT and not ASSERT, because the fatal googletest assertions return without a
            // value and so do not compile in a function that returns a pointer.
            EXPECT_TRUE(compass->_add_backend(b));
        }
        return b;
    }
    // Both branches are cast to the common base because the conditional operator needs one type.
    // The reference is to a fixture member and stays valid for the whole test.
    sim::MagModel &model_of(Chip chip)
    {
        return chip == Chip::LIS3MDL ? static_cast<sim::MagModel &>(lis3mdl)
                                     : static_cast<sim::MagModel &>(bmm150);
    }
    std::string console() const { return hal_test::drivers().console.text; }
};

} // namespace

struct PublishCase {
    Chip chip;
    // The packed id: bus type in the low bits, bus number from bit 3, address from bit 8, device
    // type from bit 16. 531457 is 0x81C01, so I2C, bus 0, address 0x1C, type 8; 331777 is 0x51001,
    // so address 0x10 and type 5.
    uint32_t dev_id;
    float lsb_mg; // one count, as the driver converts it
    // May be null, in which case the console is not checked for that chip.
    const char *found_text;
};
const PublishCase PUBLISH_CASES[] = {
    {Chip::LIS3MDL, 531457, 0.14615609f, "Found a LIS3MDL on 0x81c01 as compass 0\n"},
    // BMM150: about 0.2 µT (3 mG) per count at the model's trims.
    {Chip::BMM150, 331777, 3.3f, nullptr},
};

class Publish : public Drivers, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(Publish, EachBoardChipRegistersAndPublishesTheField)
{
    const PublishCase &c = GetParam();
    ASSERT_NE(probe(c.chip, model_of(c.chip)), nullptr);
    EXPECT_EQ(compass->get_dev_id(0), c.dev_id);
    if (c.found_text != nullptr) {
        EXPECT_NE(console().find(c.found_text), std::string::npos) << console();
    }
    // run() counts in steps of 100 ms, so this is half a second of simulated time, enough for
    // samples to arrive and for the health check to pass.
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    // The tolerance is one percent of the true value plus two counts. For 200 mG on the LIS3MDL
    // that is 2.0 + 2 x 0.146, about 2.3 mG. The count term keeps an axis near zero from being
    // held to almost nothing.
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * c.lsb_mg)
            << "axis " << axis;
    }
}
INSTANTIATE_TEST_SUITE_P(BoardChips, Publish, ::testing::ValuesIn(PUBLISH_CASES));

TEST_F(Drivers, AProbeOfTheWrongChipFindsNothing)
{
    EXPECT_EQ(probe(Chip::LIS3MDL, bmm150), nullptr);
    // This chip model sits at the BMM150's address and returns 0x00 for the identity register,
    // which gives the exact text looked for below.
    EXPECT_EQ(probe(Chip::BMM150, lis3mdl), nullptr);
    EXPECT_NE(console().find("BMM150: Wrong chip ID 0x00 should be 0x32\n"), std::string::npos)
        << console();
    // The helper registers a driver only if its probe succeeded, so two refusals must leave the
    // front end empty.
    EXPECT_EQ(compass->get_count(), 0);
}

TEST_F(Drivers, AStoppedLis3mdlTurnsUnhealthyAndRecovers)
{
    sim::DeviceFault stop;
    stop.device = "lis3mdl";
    stop.kind = sim::DeviceFault::Kind::STOP;
    // The fault is set up ahead of the probe but begins one second later, so that identification
    // and start-up meet a working chip. It then lasts from 1 s to 3 s.
    stop.start_us = hal_test::now_us() + 1000000;
    stop.duration_us = 2000000;
    ASSERT_TRUE(lis3mdl.add_fault(stop));
    ASSERT_NE(probe(Chip::LIS3MDL, lis3mdl), nullptr);
    // 0.9 s, which ends shortly before the fault sets in, so the driver must still be healthy
    // here.
    run(9);
    EXPECT_TRUE(compass->healthy(0));
    const uint32_t last_ms = compass->last_update_ms(0);
    while (compass->healthy(0)) {
        run(1);
    }
    // last_ms dates from about 0.9 s and the chip runs on until 1 s. The 600 ms therefore cover up
    // to 100 ms of good samples as well as the time health takes to lapse, seen in steps of 100
    // ms.
    EXPECT_LE(HK_HAL::millis() - last_ms, 600u);
    // Health was lost at about 1.5 s at the latest, so another 2.5 s lead to about 4 s, well past
    // the end of the fault at 3 s.
    run(25);
    EXPECT_TRUE(compass->healthy(0));
}

struct CorruptCase {
    Chip chip;
    // The fault writes value into reg behind the driver's back; restored is what the driver must
    // have put back by the time the test looks.
    uint8_t reg, value, restored;
};
const CorruptCase CORRUPT_CASES[] = {
    // LIS3MDL CTRL_REG3 0x03: power-down.
    {Chip::LIS3MDL, sim::Lis3mdlModel::CTRL_REG3, 0x03, 0x00},
    // BMM150 operation mode 0x06: sleep.
    {Chip::BMM150, sim::Bmm150Model::OP_MODE, 0x06, 0x38},
};

class Corrupt : public Drivers, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(Corrupt, ALostConfigurationIsRewrittenByTheRegisterCheck)
{
    const CorruptCase &c = GetParam();
    sim::MagModel &model = model_of(c.chip);
    sim::DeviceFault corrupt;
    // The name comes from the model itself, so the same fault code fits whichever chip the case
    // selects.
    corrupt.device = model.device_name();
    corrupt.kind = sim::DeviceFault::Kind::REG;
    corrupt.reg = c.reg;
    corrupt.value = c.value;
    corrupt.start_us = hal_test::now_us() + 1000000;
    ASSERT_TRUE(model.add_fault(corrupt));
    ASSERT_NE(probe(c.chip, model), nullptr);
    // Three seconds: one until the register is overwritten, then about two for the driver's
    // periodic check to come round to it and write the right value.
    run(30);
    EXPECT_EQ(model.reg(c.reg), c.restored);
    // A restored register does not yet prove that measurements flow again. The time of the last
    // update must also move forward during the next half second.
    const uint32_t before_ms = compass->last_update_ms(0);
    run(5);
    EXPECT_TRUE(compass->healthy(0));
    EXPECT_GT(compass->last_update_ms(0), before_ms);
}
INSTANTIATE_TEST_SUITE_P(BoardChips, Corrupt, ::testing::ValuesIn(CORRUPT_CASES));

TEST_F(Drivers, Bmm150IntegerCompensationMatchesTheMakersFloatingPoint)
{
    ASSERT_NE(probe(Chip::BMM150, bmm150), nullptr);
    // The downcast holds because the only driver registered in this test is the BMM150 probed on
    // the line before.
    HK_Compass_BMM150 *drv = static_cast<HK_Compass_BMM150 *>(compass->driver(0));
    // The trims the driver read are the model's.
    const sim::Bmm150Model::Trim &t = sim::Bmm150Model::TRIM;
    // The calls below pass in the X and Y trims, dig_x1 to dig_y2, as arguments. These four are
    // not passed, so the driver's own copies have to equal the model's before the two results can
    // be compared.
    EXPECT_EQ(drv->trim().dig_z1, t.dig_z1);
    EXPECT_EQ(drv->trim().dig_xyz1, t.dig_xyz1);
    EXPECT_EQ(drv->trim().dig_z3, t.dig_z3);
    EXPECT_EQ(drv->trim().dig_xy2, t.dig_xy2);
    for (uint32_t r : {6000u, 6800u, 7600u}) {
        for (int raw : {-4000, -1000, -150, 0, 1, 160, 2500, 4095}) {
            // The driver's integers carry sixteen times the model's unit, hence the factor. The
            // 1.5 allowed below is one and a half of those integer steps and leaves room for
            // rounding inside the integer arithmetic.
            const double x = sim::Bmm150Model::compensate_x(t, raw, r) * 16.0;
            const double y = sim::Bmm150Model::compensate_y(t, raw, r) * 16.0;
            EXPECT_NEAR(drv->_compensate_xy(int16_t(raw), r, t.dig_x1, t.dig_x2), x, 1.5)
                << "x raw " << raw << " r " << r;
            EXPECT_NEAR(drv->_compensate_xy(int16_t(raw), r, t.dig_y1, t.dig_y2), y, 1.5)
                << "y raw " << raw << " r " << r;
        }
        // The last two leave the int16 range and are limited.
        for (int raw : {-5000, -500, 0, 140, 5000, 9000, -16000}) {
            double z = sim::Bmm150Model::compensate_z(t, raw, r) * 16.0;
            // The reference is limited in the same way as the driver's 16-bit result; otherwise
            // the largest inputs would compare a clamped value with an unclamped one.
            z = z > 32767.0 ? 32767.0 : (z < -32768.0 ? -32768.0 : z);
            // The integer divisor (about 5700 here) is a whole number: up to
            // one part in it besides the LSB.
            EXPECT_NEAR(drv->_compensate_z(int16_t(raw), r), z, 1.5 + fabs(z) / 5000.0)
                << "z raw " << raw;
        }
    }
}

TEST_F(Drivers, HardIronAppearsAsAnOffsetOfTheBoardFrame)
{
    sim::MagErrors e;
    // The simulated disturbance is added to the true field at the sensor, and the offset set below
    // is its exact negative. On X, 150 - 150 leaves the truth, so a wrong sign or a swapped axis
    // would show as an error of tens of mG or more.
    e.hard_iron_mg = sim::Vec3(150.0, -80.0, 40.0);
    lis3mdl.set_errors(e);
    ASSERT_NE(probe(Chip::LIS3MDL, lis3mdl), nullptr);
    compass->_state[0].offset.set(Vector3<float>(-150.0f, 80.0f, -40.0f));
    run(5);
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        // A fixed 0.5 mG, about three counts of this chip, is enough here because the large
        // disturbance should cancel completely.
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis), 0.5f) << axis;
    }
}

// ---------------------------------------------------------------- QMC5883L

TEST_F(Drivers, Qmc5883lOnAnExternalBusPublishesTheField)
{
    // The last argument is the bus number. Bus 1 shows up again in the device id and in the
    // console text checked below.
    HK_HAL::OwnPtr<HK_HAL::Device> dev = device(qmc5883l, Compass::QMC5883L_ADDRESS, 1);
    HK_Compass_Backend *b = HK_Compass_QMC5883L::probe(
        static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), true, ROTATION_ROLL_180);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    // I2C, bus 1, 0x0D, type 13.
    EXPECT_EQ(compass->get_dev_id(0), 1u | (1u << 3) | (0x0Du << 8) | (13u << 16));
    EXPECT_TRUE(compass->is_external(0));
    // The id in the text is the same packed value in decimal: 13 x 65536 + 13 x 256 + 9 = 855305,
    // where the 9 is I2C (1) plus bus 1 shifted up by three (8).
    EXPECT_NE(console().find("QMC5883L found on bus 1 id 855305 address 0x0d\n"), std::string::npos)
        << console();
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * 0.33333334f)
            << "axis " << axis;
    }
}

TEST_F(Drivers, Qmc5883lReadsOnDataReadyOrASkippedResult)
{
    struct Case {
        uint8_t status;
        bool sample;
        const char *why;
    };
    const Case cases[] = {
        {0x00, false, "nothing new"},
        {0x01, true, "DRDY"},
        {0x04, true, "DOR: a result was skipped unread"},
        {0x05, true, "both"},
        {0x02, false, "overflow alone"},
    };
    // This array stands for the chip's registers. The device only holds a pointer to it, so what
    // the driver writes can be read here, and what the test writes is seen by the next transfer.
    uint8_t regs[256] = {};
    regs[HK_Compass_QMC5883L::REG_ID_0C] = 0x01;
    regs[HK_Compass_QMC5883L::REG_ID] = 0xFF;
    // Raw (100, 0, 0).
    regs[0] = 100;
    RegisterDevice *dev = new RegisterDevice(Compass::QMC5883L_ADDRESS);
    dev->regs = &regs;
    // The OwnPtr takes the device over; the test keeps no duty to delete it. The registers have to
    // be filled in before this call, because the probe already reads the identity.
    HK_Compass_Backend *b =
        HK_Compass_QMC5883L::probe(HK_HAL::OwnPtr<HK_HAL::Device>(dev), true, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    EXPECT_EQ(regs[HK_Compass_QMC5883L::REG_CONF1], 0x19);
    HK_Compass_QMC5883L *qmc = static_cast<HK_Compass_QMC5883L *>(b);
    for (const Case &c : cases) {
        regs[HK_Compass_QMC5883L::REG_STATUS] = c.status;
        // The callback is called by hand and not through run(), so that each status value is
        // looked at exactly once and at most one sample can be added.
        qmc->timer();
        EXPECT_EQ(compass->_state[0].accum_count, c.sample ? 1u : 0u) << c.why;
        if (c.sample) {
            // (-X, Y, -Z) / 3, then yaw 90 for an external compass.
            qmc->read();
            // Traced for raw (100, 0, 0): the sign change and the division give (-33.33, 0, 0),
            // and yaw 90 turns (x, y) into (-y, x), which leaves (0, -33.33, 0).
            EXPECT_NEAR(compass->_state[0].field.x, 0.0f, 1e-4f) << c.why;
            EXPECT_NEAR(compass->_state[0].field.y, -33.333334f, 1e-4f) << c.why;
            EXPECT_NEAR(compass->_state[0].field.z, 0.0f, 1e-4f) << c.why;
        }
    }
}

// ---------------------------------------------------------------- RM3100

TEST_F(Drivers, Rm3100PublishesTheFieldAndKeepsItsCycleCounts)
{
    HK_HAL::OwnPtr<HK_HAL::Device> dev = device(rm3100, Compass::RM3100_ADDRESS, 1);
    HK_Compass_Backend *b = HK_Compass_RM3100::probe(
        static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), true, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    // I2C, bus 1, 0x20, type 17.
    EXPECT_EQ(compass->get_dev_id(0), 1u | (1u << 3) | (0x20u << 8) | (17u << 16));
    EXPECT_NE(console().find("RM3100: Found at address 0x20 as compass 0\n"), std::string::npos)
        << console();
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        // One count is 1/7.5 mG here, so the two counts add only about 0.27 mG to the one percent.
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * 0.13333334f)
            << "axis " << axis;
    }
}

TEST_F(Drivers, Rm3100ResultsAreSigned24BitBigEndian)
{
    struct Case {
        // The bytes in bus order, most significant first. 0x000EA6 is 14 x 256 + 166 = 3750, while
        // 0x800000 has its sign bit in bit 23 and must come out as -8388608, which needs sign
        // extension from 24 bits.
        uint8_t b0, b1, b2;
        float expected_mg;
    };
    const Case cases[] = {
        {0xFF, 0xFF, 0xFF, -0.13333334f},              // -1
        {0x00, 0x01, 0x00, 256.0f * 0.13333334f},      // 256
        {0x80, 0x00, 0x00, -8388608.0f * 0.13333334f}, // the most negative
        {0x00, 0x0E, 0xA6, 3750.0f * 0.13333334f},     // 3750 = 500 mG at 200 cycles
    };
    uint8_t regs[256] = {};
    for (uint8_t axis = 0; axis < 3; axis++) {
        // The low byte of each axis' two-byte cycle count; the high byte stays zero. 0xC8 is 200,
        // the count on which the scale of the expected values rests.
        regs[HK_Compass_RM3100::REG_CCX_MSB + 2 * axis + 1] = 0xC8;
    }
    RegisterDevice *dev = new RegisterDevice(Compass::RM3100_ADDRESS);
    dev->regs = &regs;
    HK_Compass_Backend *b =
        HK_Compass_RM3100::probe(HK_HAL::OwnPtr<HK_HAL::Device>(dev), false, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    EXPECT_EQ(regs[HK_Compass_RM3100::REG_CMM], 0x71);
    EXPECT_EQ(regs[HK_Compass_RM3100::REG_TMRC], 0x94);
    HK_Compass_RM3100 *rm = static_cast<HK_Compass_RM3100 *>(b);
    for (const Case &c : cases) {
        regs[HK_Compass_RM3100::REG_STATUS] = 0x80;
        regs[HK_Compass_RM3100::REG_MX] = c.b0;
        regs[HK_Compass_RM3100::REG_MX + 1] = c.b1;
        regs[HK_Compass_RM3100::REG_MX + 2] = c.b2;
        rm->timer();
        // Publishes the one sample and empties the accumulator, so no case is averaged with the
        // one before. The check after the loop relies on this too: it expects a count of zero.
        rm->read();
        EXPECT_FLOAT_EQ(compass->_state[0].field.x, c.expected_mg);
    }
    // Without DRDY nothing is read.
    regs[HK_Compass_RM3100::REG_STATUS] = 0x00;
    rm->timer();
    EXPECT_EQ(compass->_state[0].accum_count, 0u);
}

// ---------------------------------------------------------------- IST8310, IST8308

struct IstCase {
    // Also becomes the suffix of the test's name, so it has to be unique and limited to letters,
    // digits and underscores, as googletest demands.
    const char *name;
    uint8_t address;
    uint32_t dev_id;
    // In mG, with 1 µT = 10 mG: 0.3 µT makes 3 mG, and 10 / 6.6 makes 1.515 mG.
    float lsb_mg;
    const char *found_text;
};
const IstCase IST_CASES[] = {
    // I2C, bus 1, 0x0E, type 10; 0.3 µT a count.
    {"ist8310", 0x0E, 1u | (1u << 3) | (0x0Eu << 8) | (10u << 16), 3.0f,
     "IST8310 found on bus 1 id 658953 address 0x0e\n"},
    // I2C, bus 1, 0x0C, type 16; 6.6 counts a µT.
    {"ist8308", 0x0C, 1u | (1u << 3) | (0x0Cu << 8) | (16u << 16), 1.515f,
     "IST8308 found on bus 1 id 1051657 address 0x0c\n"},
};

class Ist : public Drivers, public ::testing::WithParamInterface<IstCase> {};

TEST_P(Ist, OnAnExternalBusPublishesTheField)
{
    const IstCase &c = GetParam();
    // The address alone decides which model and which driver the rest of the test uses, so the two
    // rows of the table must keep different addresses.
    const bool is_8310 = c.address == 0x0E;
    HK_HAL::OwnPtr<HK_HAL::Device> dev =
        device(is_8310 ? static_cast<sim::MagModel &>(ist8310) : ist8308, c.address, 1);
    HK_Compass_Backend *b =
        is_8310 ? HK_Compass_IST8310::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                            true, ROTATION_PITCH_180)
                : HK_Compass_IST8308::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                            true, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    EXPECT_EQ(compass->get_dev_id(0), c.dev_id);
    EXPECT_TRUE(compass->is_external(0));
    EXPECT_NE(console().find(c.found_text), std::string::npos) << console();
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * c.lsb_mg)
            << "axis " << axis;
    }
    // run(5) lasts 500 ms, and one start every 10 ms makes 50. The margin of three covers start-up
    // and the edges of the interval, yet a driver starting twice per callback would come to about
    // 100.
    if (is_8310) {
        // One single measurement started every 10 ms callback.
        EXPECT_NEAR(double(ist8310.conversions_started()), 50.0, 3.0);
    }
}
INSTANTIATE_TEST_SUITE_P(Chips, Ist, ::testing::ValuesIn(IST_CASES),
                         [](const ::testing::TestParamInfo<IstCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Drivers, IstProbesFindOnlyTheirOwnChip)
{
    // Each answers at 0x0C; the ids (0x10, 0x08) tell them apart.
    HK_HAL::OwnPtr<HK_HAL::Device> a = device(ist8308, 0x0C, 1);
    EXPECT_EQ(HK_Compass_IST8310::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(a), true,
                                        ROTATION_PITCH_180),
              nullptr);
    HK_HAL::OwnPtr<HK_HAL::Device> b = device(ist8310, 0x0C, 1);
    EXPECT_EQ(HK_Compass_IST8308::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(b), true,
                                        ROTATION_NONE),
              nullptr);
    // Neither probe left a driver, so the bench must not go on listing the devices that were
    // handed to them.
    devices.clear();
    EXPECT_EQ(compass->get_count(), 0);
}

namespace {
// An IST8310 as a register file: its soft-reset bit reads clear once
// written, and the start of a measurement can be made to fail once.
class Ist8310Registers : public RegisterDevice {
public:
    Ist8310Registers() : RegisterDevice(0x0E) {}
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // Only a two-byte send to this register counts as a start. The counter goes up before the
        // failure is decided, so failed starts are counted as well.
        if (send_len == 2 && send[0] == HK_Compass_IST8310::REG_CNTL1) {
            starts++;
            if (fail_next_start) {
                // The flag clears itself, so exactly one start fails. The early return also skips
                // the base class, which leaves the register file as it was, just as if the write
                // had never reached the chip.
                fail_next_start = false;
                return false;
            }
        }
        // The access itself is done first and the reset bit cleared afterwards, so a driver that
        // waits for the bit finds the reset finished at its next read. regs must be set before the
        // first transfer, since it is dereferenced here.
        const bool ok = RegisterDevice::transfer(send, send_len, recv, recv_len);
        (*regs)[HK_Compass_IST8310::REG_CNTL2] &= uint8_t(~HK_Compass_IST8310::CNTL2_SRST);
        return ok;
    }
    bool fail_next_start = false;
    unsigned starts = 0;
};
} // namespace

TEST_F(Drivers, Ist8310DropsResultsOutsideItsRangeAndRestartsAfterAFailedStart)
{
    struct Case {
        int16_t x, y, z;
        bool used;
    };
    // X and Y to ±5334 counts, Z to ±8334.
    const Case cases[] = {
        {5334, 0, 0, true},  {5335, 0, 0, false}, {-5335, 0, 0, false}, {0, -5334, 0, true},
        {0, 5335, 0, false}, {0, 0, 8334, true},  {0, 0, 8335, false},  {0, 0, -8335, false},
    };
    uint8_t regs[256] = {};
    regs[HK_Compass_IST8310::REG_WAI] = 0x10;
    Ist8310Registers *dev = new Ist8310Registers();
    dev->regs = &regs;
    HK_Compass_Backend *b =
        HK_Compass_IST8310::probe(HK_HAL::OwnPtr<HK_HAL::Device>(dev), false, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    EXPECT_EQ(regs[0x41], 0x24);
    EXPECT_EQ(regs[0x42], 0xC0);
    HK_Compass_IST8310 *ist = static_cast<HK_Compass_IST8310 *>(b);
    for (const Case &c : cases) {
        const int16_t v[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; i++) {
            // Low byte first. The cast to unsigned makes the split well defined for negative
            // values: -5335 is 0xEB29, stored as 0x29 and then 0xEB.
            regs[0x03 + 2 * i] = uint8_t(uint16_t(v[i]) & 0xFF);
            regs[0x04 + 2 * i] = uint8_t(uint16_t(v[i]) >> 8);
        }
        ist->timer();
        EXPECT_EQ(compass->_state[0].accum_count, c.used ? 1u : 0u)
            << c.x << " " << c.y << " " << c.z;
        if (c.used) {
            // (X, Y, -Z) x 3 mG.
            ist->read();
            // At the limits this gives 3 x 5334 = 16002 mG on X and, with the sign of Z turned, -3
            // x 8334 = -25002 mG. Exact float comparison works because these are whole numbers a
            // float can hold.
            EXPECT_FLOAT_EQ(compass->_state[0].field.x, 3.0f * float(c.x));
            EXPECT_FLOAT_EQ(compass->_state[0].field.y, 3.0f * float(c.y));
            EXPECT_FLOAT_EQ(compass->_state[0].field.z, -3.0f * float(c.z));
        }
    }
    // A start that fails: the next callback reads nothing and only starts.
    memset(&regs[0x03], 0, 6);
    // The six data bytes had to be cleared first: the last case left Z at -8335, which would have
    // this sample dropped as well. Now it is (100, 0, 0).
    regs[0x03] = 100;
    dev->fail_next_start = true;
    // This callback still reads the result already waiting, which makes the count 1, and only then
    // does its start fail. Since read() is not called from here on, the count keeps adding up.
    ist->timer();
    EXPECT_EQ(compass->_state[0].accum_count, 1u);
    // Taken after the failed start, which is already in the number, so the next callback must add
    // exactly one.
    const unsigned starts = dev->starts;
    ist->timer();
    EXPECT_EQ(compass->_state[0].accum_count, 1u) << "no read after a failed start";
    EXPECT_EQ(dev->starts, starts + 1);
    // The start in the callback before succeeded, so this one reads again and the count reaches 2.
    ist->timer();
    EXPECT_EQ(compass->_state[0].accum_count, 2u);
}

// ---------------------------------------------------------------- HMC5883L

struct HmcCase {
    const char *what;
    bool external;
    // A fraction, not a percentage: 0.10 makes the chip read 1.1 times the field, and the
    // self-test must answer with a scaling of 1 / 1.1, about 0.909.
    double scale_error; // the chip's gain error
};
const HmcCase HMC_CASES[] = {
    {"external", true, 0.0},
    {"internal", false, 0.0},
    // 10 % high: the self-test reads 10 % high too, and its scaling takes
    // the error back out of the published field.
    {"external_10_percent_high", true, 0.10},
};

class Hmc : public Drivers, public ::testing::WithParamInterface<HmcCase> {};

TEST_P(Hmc, SelfTestScalesAndThePublishedFieldIsTheTruth)
{
    const HmcCase &c = GetParam();
    sim::Hmc5883Model &model = c.external ? hmc5883_external : hmc5883_internal;
    sim::MagErrors e;
    e.scale_error = c.scale_error;
    // Must come before the probe, because the self-test runs inside it and has to see the same
    // gain error as the later measurements.
    model.set_errors(e);
    const uint8_t bus = c.external ? 1 : 0;
    HK_HAL::OwnPtr<HK_HAL::Device> dev = device(model, Compass::HMC5843_ADDRESS, bus);
    // Kept so that the bus semaphore can still be looked at once the driver owns the device.
    I2cModelDevice *raw = devices.back();
    HK_Compass_Backend *b =
        HK_Compass_HMC5843::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), c.external,
                                  c.external ? ROTATION_ROLL_180 : ROTATION_YAW_270);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    EXPECT_FALSE(raw->semaphore.held) << "the bus is released after start-up";
    // I2C, the bus, 0x1E, type 7.
    const uint32_t id = 1u | (uint32_t(bus) << 3) | (0x1Eu << 8) | (7u << 16);
    EXPECT_EQ(compass->get_dev_id(0), id);
    char text[48];
    snprintf(text, sizeof(text), "HMC5843 found on bus 0x%x\n", unsigned(id));
    EXPECT_NE(console().find(text), std::string::npos) << console();
    const Vector3<float> &k = static_cast<HK_Compass_HMC5843 *>(b)->self_test_scaling();
    const float want_k = float(1.0 / (1.0 + c.scale_error));
    EXPECT_NEAR(k.x, want_k, 0.002f);
    EXPECT_NEAR(k.y, want_k, 0.002f);
    EXPECT_NEAR(k.z, want_k, 0.002f);
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        // One count is 1000 / 1090, about 0.917 mG. With the 10 percent case an unscaled field
        // would miss the one percent bound on any axis of more than about 20 mG.
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * 0.9174312f)
            << "axis " << axis;
    }
}
INSTANTIATE_TEST_SUITE_P(Mountings, Hmc, ::testing::ValuesIn(HMC_CASES),
                         [](const ::testing::TestParamInfo<HmcCase> &i) {
                             return std::string(i.param.what);
                         });

TEST_F(Drivers, HmcSelfTestAcceptsOnlyWholeSamplesInsideItsWindow)
{
    struct Case {
        const char *what;
        int16_t x, y, z; // counts the chip reports under the bias (X, Y, Z)
        bool found;
        // Applies to a sample as a whole. In the window case Y and Z match their expected 648 and
        // 696, yet all three factors stay 1, because one bad axis discards the sample.
        float kx, ky, kz; // the scaling, |expected / measured| or 1
    };
    const Case cases[] = {
        // 10 % low: 696 / 633, 648 / 589, 696 / 633.
        {"low gain", 633, 589, 633, true, 1.0995261f, 1.1001698f, 1.0995261f},
        // A zero axis gives no ratio: no valid sample, unit scaling, and the
        // start-up goes on on the strength of the good reads.
        {"zero axis", 0, 648, 696, true, 1.0f, 1.0f, 1.0f},
        // 696 / 497 = 1.40 lies outside (0.7, 1.35).
        {"outside the window", 497, 648, 696, true, 1.0f, 1.0f, 1.0f},
        // An overflowing axis refuses every read: not one good read.
        {"overflow", -4096, 648, 696, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t regs[256] = {};
        regs[0x0A] = 'H';
        regs[0x0B] = '4';
        regs[0x0C] = '3';
        // Y and Z trade places here because the chip stores them in that order. The case with 589
        // on Y alone would give the wrong factors if the driver mixed the two up.
        const int16_t v[3] = {c.x, c.z, c.y}; // register order X, Z, Y
        for (int i = 0; i < 3; i++) {
            // High byte first, the reverse of the IST8310 test above.
            regs[0x03 + 2 * i] = uint8_t(uint16_t(v[i]) >> 8);
            regs[0x04 + 2 * i] = uint8_t(uint16_t(v[i]) & 0xFF);
        }
        // Emptied for each case, so that the failure message can only come from the probe that
        // follows.
        hal_test::drivers().console.text.clear();
        RegisterDevice *dev = new RegisterDevice(Compass::HMC5843_ADDRESS);
        dev->regs = &regs;
        HK_Compass_Backend *b =
            HK_Compass_HMC5843::probe(HK_HAL::OwnPtr<HK_HAL::Device>(dev), false, ROTATION_NONE);
        EXPECT_EQ(b != nullptr, c.found) << c.what;
        if (b == nullptr) {
            EXPECT_NE(console().find("HMC5843: Could not calibrate sensor\n"), std::string::npos)
                << c.what;
            continue;
        }
        const Vector3<float> &k = static_cast<HK_Compass_HMC5843 *>(b)->self_test_scaling();
        EXPECT_NEAR(k.x, c.kx, 1e-5f) << c.what;
        EXPECT_NEAR(k.y, c.ky, 1e-5f) << c.what;
        EXPECT_NEAR(k.z, c.kz, 1e-5f) << c.what;
        // The normal configuration is back: 8 averaged at 75 Hz, 1.3 gauss.
        EXPECT_EQ(regs[0x00], 0x98) << c.what;
        EXPECT_EQ(regs[0x01], 0x20) << c.what;
        // The driver was never handed to the front end, so the test has to delete it. This must
        // happen inside the loop body, as the register array its device points to ends with each
        // pass.
        delete b;
    }
}

// ---------------------------------------------------------------- MMC3416

TEST_F(Drivers, Mmc3416CancelsItsChipOffsetBySetAndReset)
{
    // A chip offset of its own that does not flip with SET and RESET, and
    // a hard iron (which does, being a field): the published field carries
    // the hard iron, never the chip's offset.
    sim::MagErrors e;
    // No offset is set in the front end, so this disturbance has to remain in the published field
    // and is added to the truth in the expected value below.
    e.hard_iron_mg = sim::Vec3(30.0, -20.0, 10.0);
    mmc3416.set_errors(e);
    HK_HAL::OwnPtr<HK_HAL::Device> dev = device(mmc3416, Compass::MMC3416_ADDRESS, 1);
    HK_Compass_Backend *b = HK_Compass_MMC3416::probe(
        static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), true, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    // I2C, bus 1, 0x30, type 12.
    const uint32_t id = 1u | (1u << 3) | (0x30u << 8) | (12u << 16);
    EXPECT_EQ(compass->get_dev_id(0), id);
    char text[48];
    snprintf(text, sizeof(text), "Found a MMC3416 on 0x%x as compass 0\n", unsigned(id));
    EXPECT_NE(console().find(text), std::string::npos) << console();
    // Two seconds: two SET/RESET cycles, each followed by 50 plain
    // measurements.
    run(20);
    ASSERT_TRUE(compass->healthy(0));
    EXPECT_GE(mmc3416.set_pulses(), 2u);
    // Equal counts show that the pulses come in whole pairs. A run that ended between a SET and
    // its RESET would leave them one apart.
    EXPECT_EQ(mmc3416.set_pulses(), mmc3416.reset_pulses());
    // The offset estimate is the chip's, in its own axes, to a count.
    const sim::Vec3 &chip = sim::Mmc3416Model::DEFAULT_CHIP_OFFSET_MG;
    const Vector3<float> &ofs = static_cast<HK_Compass_MMC3416 *>(b)->offset_mg();
    // The field changes sign between the two pulses and the chip's offset does not, so half their
    // sum is the offset. With a field of 200 and an offset of 30, the readings 230 and -170 give
    // 30, and half their difference gives the 200 back.
    EXPECT_NEAR(ofs.x, float(chip.x), 0.5f);
    EXPECT_NEAR(ofs.y, float(chip.y), 0.5f);
    EXPECT_NEAR(ofs.z, float(chip.z), 0.5f);
    const Vector3<float> want =
        truth_mg() +
        Vector3<float>(float(e.hard_iron_mg.x), float(e.hard_iron_mg.y), float(e.hard_iron_mg.z));
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * 0.48828125f)
            << "axis " << axis;
    }
}

TEST_F(Drivers, Mmc3416ThatStopsAnsweringStartsItsCycleAgain)
{
    HK_HAL::OwnPtr<HK_HAL::Device> dev = device(mmc3416, Compass::MMC3416_ADDRESS, 1);
    HK_Compass_Backend *b = HK_Compass_MMC3416::probe(
        static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), true, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    // A full second of normal running first, so that the loss of health further down can only come
    // from the fault.
    run(10);
    ASSERT_TRUE(compass->healthy(0));
    sim::DeviceFault stop;
    stop.device = "mmc3416";
    stop.kind = sim::DeviceFault::Kind::STOP;
    stop.start_us = hal_test::now_us();
    stop.duration_us = 1000000;
    ASSERT_TRUE(mmc3416.add_fault(stop));
    // Noted as the fault begins. The comparison at the end then asks for at least one further SET
    // pulse.
    const uint32_t sets = mmc3416.set_pulses();
    // Lasts exactly as long as the fault, so health is judged after a whole second without an
    // answer from the chip.
    run(10);
    EXPECT_FALSE(compass->healthy(0));
    // Back: more than 500 ms without a sample restarts the cycle with a
    // fresh SET/RESET pair, and the field comes back.
    run(10);
    EXPECT_TRUE(compass->healthy(0));
    EXPECT_GT(mmc3416.set_pulses(), sets);
}

// ---------------------------------------------------------------- AK0991x

struct AkCase {
    const char *what;
    uint8_t wia2;
    bool in_icm20948;
    bool external;
    uint8_t device_type;
};
const AkCase AK_CASES[] = {
    {"ak09916_external", sim::Ak09916Model::WIA2_AK09916, false, true, 9},
    {"ak09918_internal", sim::Ak09916Model::WIA2_AK09918, false, false, 20},
    {"ak09915_external", sim::Ak09916Model::WIA2_AK09915, false, true, 21},
    {"ak09916_in_icm20948", sim::Ak09916Model::WIA2_AK09916, true, true, 9},
};

class Ak : public Drivers, public ::testing::WithParamInterface<AkCase> {};

TEST_P(Ak, RegistersWithItsTypeAndPublishesTheField)
{
    const AkCase &c = GetParam();
    const uint8_t bus = c.external ? 1 : 0;
    // Built inside the test, unlike the fixture's models, because the identity and the axis layout
    // differ from case to case.
    sim::Ak09916Model ak("ak09916", bench.clock, bench.history, 1, c.wia2,
                         c.in_icm20948 ? sim::Ak09916Model::AXES_IN_ICM20948
                         : c.external  ? sim::Ak09916Model::AXES_EXTERNAL
                                       : sim::Ak09916Model::AXES_INTERNAL);
    sim::Icm20948Model icm;
    HK_Compass_Backend *b = nullptr;
    if (c.in_icm20948) {
        // The magnetometer answers only while the gate is open. A driver that did not switch the
        // bypass on would find nothing at the address, so success here depends on the order of its
        // steps.
        ak.set_gate([&icm] { return icm.bypass_on(); });
        HK_HAL::OwnPtr<HK_HAL::Device> mag = device(ak, Compass::AK09916_ADDRESS, bus);
        HK_HAL::OwnPtr<HK_HAL::Device> icm_dev = device(icm, Compass::ICM20948_ADDRESS, bus);
        I2cModelDevice *icm_raw = devices.back();
        b = HK_Compass_AK09916::probe_ICM20948(
            static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(mag),
            static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(icm_dev), c.external,
            ROTATION_PITCH_180_YAW_90);
        // The ICM-20948's device is only needed for the probe.
        devices.erase(std::find(devices.begin(), devices.end(), icm_raw));
        // The bypass must outlast the probe: the magnetometer is read directly later on and would
        // fall silent if it were switched off again.
        EXPECT_TRUE(icm.bypass_on());
        EXPECT_EQ(icm.reg(0, HK_Compass_AK09916::ICM_REG_PWR_MGMT_1) & 0x40, 0) << "awake";
    } else {
        HK_HAL::OwnPtr<HK_HAL::Device> mag = device(ak, Compass::AK09916_ADDRESS, bus);
        b = HK_Compass_AK09916::probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(mag),
                                      c.external, c.external ? ROTATION_YAW_270 : ROTATION_NONE);
    }
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    // For the external AK09916 this is 0x90C09, and for the internal AK09918, type 20 on bus 0, it
    // is 0x140C01.
    EXPECT_EQ(compass->get_dev_id(0),
              1u | (uint32_t(bus) << 3) | (0x0Cu << 8) | (uint32_t(c.device_type) << 16));
    EXPECT_EQ(ak.reg(0x31), 0x08) << "continuous at 100 Hz";
    run(5);
    ASSERT_TRUE(compass->healthy(0));
    const Vector3<float> want = truth_mg();
    const Vector3<float> got = compass->get_field(0);
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(axis_of(got, axis), axis_of(want, axis),
                    0.01f * fabsf(axis_of(want, axis)) + 2.0f * 1.5f)
            << "axis " << axis;
    }
    devices.clear(); // the models here die with the test body
}
INSTANTIATE_TEST_SUITE_P(Chips, Ak, ::testing::ValuesIn(AK_CASES),
                         [](const ::testing::TestParamInfo<AkCase> &i) {
                             return std::string(i.param.what);
                         });

TEST_F(Drivers, Icm20948WithAnotherChipAtTheMagnetometersAddressIsAConflict)
{
    // An IST8308 answers at 0x0C while the ICM-20948's bypass is off.
    sim::Icm20948Model icm;
    HK_HAL::OwnPtr<HK_HAL::Device> mag = device(ist8308, Compass::AK09916_ADDRESS, 1);
    HK_HAL::OwnPtr<HK_HAL::Device> icm_dev = device(icm, Compass::ICM20948_ADDRESS, 1);
    EXPECT_EQ(
        HK_Compass_AK09916::probe_ICM20948(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(mag),
                                           static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(icm_dev),
                                           true, ROTATION_PITCH_180_YAW_90),
        nullptr);
    EXPECT_NE(console().find("ICM20948: AK09916 bus conflict\n"), std::string::npos) << console();
    // The bypass has to be off after the refusal as well, so a failed probe leaves the ICM-20948
    // as it was found.
    EXPECT_FALSE(icm.bypass_on());
    EXPECT_EQ(compass->get_count(), 0);
    // The ICM-20948 model is local to this test, so the bench must drop its devices before the
    // model goes out of scope.
    devices.clear();
}

namespace {
// An AK09916 as a register file that records the writes it is given.
class AkRegisters : public RegisterDevice {
public:
    AkRegisters() : RegisterDevice(0x0C) {}
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // A register write is sent as two bytes, register and value. Sends of any other length
        // pass through unrecorded, so the list holds register writes in the order they were made.
        if (send_len == 2) {
            writes.push_back({send[0], send[1]});
        }
        return RegisterDevice::transfer(send, send_len, recv, recv_len);
    }
    std::vector<std::pair<uint8_t, uint8_t>> writes;
};
} // namespace

TEST_F(Drivers, Ak09916DropsBadSamplesAndResetsAfterFiveMisses)
{
    uint8_t regs[256] = {};
    regs[0x01] = 0x09;
    AkRegisters *dev = new AkRegisters();
    dev->regs = &regs;
    HK_Compass_Backend *b =
        HK_Compass_AK09916::probe(HK_HAL::OwnPtr<HK_HAL::Device>(dev), false, ROTATION_NONE);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(compass->_add_backend(b));
    HK_Compass_AK09916 *ak = static_cast<HK_Compass_AK09916 *>(b);
    struct Case {
        const char *what;
        uint8_t st1, st2;
        // Only X varies, with Y and Z left at zero. X = 0 therefore makes the all-zero sample that
        // must be dropped even though the chip reports data ready.
        int16_t x;
        bool used;
    };
    // The order matters for the part after the loop. The overflowing and the all-zero sample are
    // dropped without counting as misses, so only the last row leaves the driver with one.
    const Case cases[] = {
        {"data ready", 0x01, 0x00, 200, true},
        {"overflow", 0x01, 0x08, 200, false},
        {"all zero", 0x01, 0x00, 0, false},
        {"not ready", 0x00, 0x00, 200, false},
    };
    for (const Case &c : cases) {
        regs[0x10] = c.st1;
        regs[0x11] = uint8_t(uint16_t(c.x) & 0xFF);
        regs[0x12] = uint8_t(uint16_t(c.x) >> 8);
        regs[0x18] = c.st2;
        ak->timer();
        EXPECT_EQ(compass->_state[0].accum_count, c.used ? 1u : 0u) << c.what;
        if (c.used) {
            ak->read();
            EXPECT_FLOAT_EQ(compass->_state[0].field.x, 300.0f) << "200 counts of 1.5 mG";
        }
    }
    // One miss so far; four more reset the chip and set its mode again.
    dev->writes.clear();
    regs[0x10] = 0x00;
    // One miss from the table plus these three make four, still one short of the limit, so nothing
    // may be written yet. The call after the check is the fifth.
    for (int i = 0; i < 3; i++) {
        ak->timer();
    }
    EXPECT_TRUE(dev->writes.empty());
    ak->timer();
    // Fatal on purpose, since the next two lines index into the list.
    ASSERT_GE(dev->writes.size(), 2u);
    // The reset has to come before the mode. In the other order the reset would undo the mode just
    // set and the chip would stop measuring.
    EXPECT_EQ(dev->writes[0], std::make_pair(uint8_t(0x32), uint8_t(0x01)));
    EXPECT_EQ(dev->writes[1], std::make_pair(uint8_t(0x31), uint8_t(0x08)));
}
