// The compass front end: binding devices to states and priorities,
// extra compasses, health, heading, consistency, calibration checks,
// declination, and the conversions of older settings.
#include "core/mainloop/HK_CustomRotations.hpp"
#include "sim/world/WmmField.hpp"
#include "tests/core/param/OldRecord.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"

#include <cmath>
#include <cstring>

using namespace compass_test;

namespace {

const int32_t A = i2c_id(0, 0x1C, 8); // 531457, a LIS3MDL on bus 0
const int32_t B = i2c_id(0, 0x10, 5); // 331777, a BMM150 on bus 0
// Bus 1 adds 8 to the id: 1 + 8 + 3072 + 589824 = 592905.
const int32_t C = i2c_id(1, 0x0C, 9);
// The vector's length is exactly 450 mG, since 200² + 50² + 400² = 202500.
const Vector3<float> FIELD(200.0f, -50.0f, 400.0f);

// DroneCAN device ids: bus type 3, node id n, sensor 0 (type 1).
int32_t can_id(uint8_t node)
{
    // Node 10 gives 3 + 2560 + 65536 = 68099. Ids differ only in the address byte, so each node
    // counts as a device of its own.
    return int32_t(3u | (uint32_t(node) << 8) | (1u << 16));
}

} // namespace

TEST_F(CompassFixture, DeviceIdsOfTheBoardChipsDecodeAsDocumented)
{
    // Bits 0-2 bus type, 3-7 bus, 8-15 address, 16-23 type.
    EXPECT_EQ(A, 531457);
    EXPECT_EQ(B, 331777);
}

TEST_F(CompassFixture, AFreshBoardFillsThePriorityIdsInDetectionOrderInRamOnly)
{
    // Nothing is loaded into the store beforehand, so the order of this list alone decides the
    // priorities.
    boot({A, B});
    EXPECT_EQ(compass->get_count(), 2);
    EXPECT_EQ(compass->_state[0].dev_id.get(), A);
    EXPECT_EQ(compass->_state[1].dev_id.get(), B);
    EXPECT_EQ(compass->_priority_did_stored_list[0].get(), A);
    EXPECT_EQ(compass->_priority_did_stored_list[1].get(), B);
    // The ids are set in RAM but not saved: on the next boot of an unconfigured board, detection
    // order would decide again.
    EXPECT_FALSE(store->saved(compass->_priority_did_stored_list[0]));
    EXPECT_FALSE(store->saved(compass->_priority_did_stored_list[1]));
    EXPECT_FALSE(store->saved(compass->_state[0].dev_id));
    EXPECT_EQ(compass->get_dev_id(0), uint32_t(A));
    // A position without a device reports id 0, not an error.
    EXPECT_EQ(compass->get_dev_id(2), 0u);
}

TEST_F(CompassFixture, APriorityGapClosesAtBootAndIsSaved)
{
    // Only the second priority is stored and the first is left at 0. Booting has to move A up and
    // write both entries, the emptied one as 0.
    store->load(compass->_priority_did_stored_list[1], A);
    boot({A});
    EXPECT_EQ(store->stored(compass->_priority_did_stored_list[0]), A);
    EXPECT_EQ(store->stored(compass->_priority_did_stored_list[1]), 0);
    EXPECT_EQ(compass->get_dev_id(0), uint32_t(A));
}

TEST_F(CompassFixture, SwappedDeviceIdsKeepEachDevicesCalibration)
{
    // State 0 holds B's calibration and state 1 A's, but A is wanted first.
    store->load(compass->_priority_did_stored_list[0], A);
    // The priority list says A, B while the states hold B, A. Position 0 must therefore end with
    // A's offsets (4, 5, 6) and position 1 with B's (1, 2, 3).
    store->load(compass->_priority_did_stored_list[1], B);
    store->load(compass->_state[0].dev_id, B);
    store->load(compass->_state[1].dev_id, A);
    store->load(compass->_state[0].offset, Vector3<float>(1, 2, 3));
    store->load(compass->_state[1].offset, Vector3<float>(4, 5, 6));
    store->load(compass->_state[0].diagonals, Vector3<float>(1.1f, 1.1f, 1.1f));
    store->load(compass->_state[1].orientation, int8_t(ROTATION_YAW_90));
    store->load(compass->_state[1].motor_compensation, Vector3<float>(7, 8, 9));
    // B is detected first, so the stored priorities have to win over detection order for A to land
    // in position 0.
    boot({B, A});
    EXPECT_EQ(compass->get_dev_id(0), uint32_t(A));
    EXPECT_EQ(compass->get_dev_id(1), uint32_t(B));
    EXPECT_EQ(compass->get_offsets(0), Vector3<float>(4, 5, 6));
    EXPECT_EQ(compass->get_offsets(1), Vector3<float>(1, 2, 3));
    // Orientation, motor compensation and diagonals have to travel with the offsets. A field left
    // behind would apply one device's calibration to the other.
    EXPECT_EQ(compass->_state[0].orientation.get(), int8_t(ROTATION_YAW_90));
    EXPECT_EQ(compass->_state[0].motor_compensation.get(), Vector3<float>(7, 8, 9));
    EXPECT_EQ(compass->_state[1].diagonals.get(), Vector3<float>(1.1f, 1.1f, 1.1f));
    // The swap is stored, so the next boot starts from it.
    EXPECT_EQ(store->stored(compass->_state[0].dev_id), A);
    EXPECT_EQ(store->stored(compass->_state[0].offset), Vector3<float>(4, 5, 6));
}

TEST_F(CompassFixture, AnAbsentPrioritisedCompassLeavesItsPositionEmpty)
{
    // C has the first priority but is not on the bus. Position 0 stays reserved for it and A is
    // placed in position 1 instead of moving up.
    store->load(compass->_priority_did_stored_list[0], C);
    boot({A});
    step(FIELD, 3);
    EXPECT_FALSE(compass->healthy(0));
    EXPECT_TRUE(compass->healthy(1));
    // read() returns false although compass 1 is healthy, so its result can't be taken to mean
    // that no compass works.
    EXPECT_FALSE(compass->read());
    char msg[50];
    EXPECT_FALSE(compass->configured(msg, sizeof(msg)));
    // The message counts from one: position 0 is reported as compass 1.
    EXPECT_STREQ(msg, "Compass 1 not found");
}

TEST_F(CompassFixture, PreArmChecksNameTheFirstProblem)
{
    boot({A, B});
    step(FIELD, 2);
    char msg[50] = {};
    // The form with an index checks a single compass; the form with a buffer goes over the whole
    // set-up and writes the reason for a refusal.
    EXPECT_FALSE(compass->configured(0));
    EXPECT_FALSE(compass->configured(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Compass not calibrated");

    // Both compasses need offsets, since one left uncalibrated would still fail the overall check.
    // Non-zero values are used to make them differ from the fresh state.
    compass->set_and_save_offsets(0, Vector3<float>(10, 0, 0));
    compass->set_and_save_offsets(1, Vector3<float>(0, 10, 0));
    store->drain(); // the saves reach storage
    EXPECT_TRUE(compass->configured(0));
    EXPECT_TRUE(compass->configured(msg, sizeof(msg)));

    // A changed stored order takes effect at the next boot only.
    compass->_priority_did_stored_list[0].set_and_save(B);
    EXPECT_FALSE(compass->configured(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Compass order change requires reboot");
}

TEST_F(CompassFixture, ADeviceIdChangedInRamOnlyIsNotCalibrated)
{
    boot({A});
    compass->set_and_save_offsets(0, Vector3<float>(10, 0, 0));
    // Without the drain the id might not have reached storage yet, and the check compares against
    // what is stored.
    store->drain();
    ASSERT_TRUE(compass->configured(0));
    // set() changes RAM without saving, so the id in use is B while storage still holds A. The
    // check must read storage without overwriting the RAM value, which the last line confirms.
    compass->_state[0].dev_id.set(B);
    EXPECT_FALSE(compass->configured(0));
    EXPECT_EQ(compass->_state[0].dev_id.get(), B); // the RAM value stays
}

TEST_F(CompassFixture, HealthFollowsTheDataWithinHalfASecond)
{
    boot({A});
    step(FIELD);
    EXPECT_TRUE(compass->healthy(0));
    EXPECT_EQ(compass->get_field(0), FIELD);
    // The time of the last good sample is the start for both limits below.
    const uint64_t last_us = hal_test::now_us();
    for (FakeCompassBackend *d : neighbours.drivers) {
        d->registered = false; // silent
    }
    // Time moves in 100 ms steps. Health must not drop before 500 ms, and the 700 ms assertion
    // fails the test instead of letting it loop for ever if health never drops.
    while (compass->healthy(0)) {
        sched.advance_us(100000);
        (void)compass->read();
        ASSERT_LT(hal_test::now_us() - last_us, 700000u);
    }
    EXPECT_GE(hal_test::now_us() - last_us, 500000u);
}

TEST_F(CompassFixture, NineCompassesRecordFiveExtrasAndReportTheSixthOnce)
{
    std::vector<int32_t> ids;
    // Nodes 10 to 18 make nine ids: the first three fill the positions, the next five (nodes 13 to
    // 17) the extras, and node 18 finds no room.
    for (uint8_t n = 10; n < 19; n++) {
        ids.push_back(can_id(n));
    }
    boot(ids);
    EXPECT_TRUE(compass->available());
    EXPECT_EQ(compass->get_count(), 3);
    for (uint8_t j = 0; j < Compass::COMPASS_MAX_UNREG_DEV; j++) {
        // Extras are recorded in the order they were offered, starting after the three registered
        // devices, so entry 0 is ids[3].
        EXPECT_EQ(compass->unreg_dev_id(j), uint32_t(ids[3 + j])) << "entry " << int(j);
    }
    EXPECT_EQ(count_text("Too many compass instances"), 1u);
    // Disarmed, the refused modules are offered again every second.
    const uint32_t probes = neighbours.probes;
    step(FIELD, 50);
    EXPECT_GE(neighbours.probes - probes, 4u);
    EXPECT_EQ(count_text("Too many compass instances"), 1u);
    EXPECT_TRUE(compass->healthy(0));
    EXPECT_EQ(compass->unreg_count(), Compass::COMPASS_MAX_UNREG_DEV);
}

TEST_F(CompassFixture, ANewExtraIdTakesTheFreeEntryAfterARemoval)
{
    // A, B and C occupy all three positions, which forces nodes 20 and 21 into extra entries 0 and
    // 1.
    boot({A, B, C, can_id(20), can_id(21)});
    ASSERT_EQ(compass->unreg_dev_id(0), uint32_t(can_id(20)));
    ASSERT_EQ(compass->unreg_dev_id(1), uint32_t(can_id(21)));
    ASSERT_TRUE(compass->remove_unreg_dev_id(uint32_t(can_id(20))));
    uint8_t instance = 0;
    // The call returns false for a device that is only recorded as an extra. The instance it gives
    // is 3 plus the entry, here 3 + 0 for the entry just freed.
    EXPECT_FALSE(compass->register_compass(can_id(22), instance));
    EXPECT_EQ(instance, 3);
    EXPECT_EQ(compass->unreg_dev_id(0), uint32_t(can_id(22)));
    EXPECT_EQ(compass->unreg_dev_id(1), uint32_t(can_id(21))); // not overwritten
    // A known extra keeps its entry.
    EXPECT_FALSE(compass->register_compass(can_id(21), instance));
    // Node 21 is found in entry 1, so the instance is 3 + 1 = 4 and no second entry is used for
    // it.
    EXPECT_EQ(instance, 4);
}

TEST_F(CompassFixture, LearningInMotionStopsEveryCompassFromYaw)
{
    // The value 3 makes use_for_yaw() refuse both for one index and for the whole set, even though
    // the compasses are present and have just been fed a field.
    compass->_learn.set(3);
    boot({A, B});
    step(FIELD);
    EXPECT_FALSE(compass->use_for_yaw(0));
    EXPECT_FALSE(compass->use_for_yaw());
    EXPECT_EQ(compass->get_num_enabled(), 0);
    compass->_learn.set(0);
    // Only two devices were booted, yet the count is 3: it follows the settings of the positions,
    // not the devices found.
    EXPECT_EQ(compass->get_num_enabled(), 3);
    EXPECT_TRUE(compass->use_for_yaw());
}

TEST_F(CompassFixture, FirstUsableFollowsTheUseFlags)
{
    // The flag is cleared for position 0 only. A is still registered there and read, but the
    // search must pass over it and return index 1, which is B.
    compass->_use_for_yaw[0].set(0);
    boot({A, B});
    step(FIELD);
    EXPECT_EQ(compass->get_first_usable(), 1);
    EXPECT_EQ(compass->get_dev_id(compass->get_first_usable()), uint32_t(B));
}

// ---------------------------------------------------------------- heading

namespace {
// Body-to-earth rotation (z-y-x Euler), double precision.
void dcm_from_euler(double roll, double pitch, double yaw, double m[3][3])
{
    const double cr = cos(roll), sr = sin(roll), cp = cos(pitch), sp = sin(pitch);
    const double cy = cos(yaw), sy = sin(yaw);
    const double r[3][3] = {{cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
                            {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
                            {-sp, sr * cp, cr * cp}};
    // The size comes from r because the parameter m is really a pointer to rows; sizeof(m) would
    // give the size of a pointer and copy too little.
    memcpy(m, r, sizeof(r));
}
} // namespace

TEST_F(CompassFixture, HeadingMatchesYawAtTiltsUpTo30Degrees)
{
    boot({A});
    // An earth field of 200 mG north, 30 east, 450 down.
    const double earth[3] = {200.0, 30.0, 450.0};
    const double field_declination = atan2(earth[1], earth[0]);
    // The field's own declination is atan2(30, 200) = 0.149 rad. With it set, the calculated
    // heading should equal the true yaw instead of the magnetic one.
    compass->set_declination(float(field_declination), false);
    for (double roll_deg : {-30.0, 0.0, 20.0, 30.0}) {
        for (double pitch_deg : {-30.0, 0.0, 15.0, 30.0}) {
            // The step of 22.5° is exact in binary, so the loop makes 16 clean yaw values, and 256
            // attitudes in all with the roll and pitch lists.
            for (double yaw_deg = 0.0; yaw_deg < 360.0; yaw_deg += 22.5) {
                double m[3][3];
                dcm_from_euler(roll_deg * M_PI / 180.0, pitch_deg * M_PI / 180.0,
                               yaw_deg * M_PI / 180.0, m);
                // Body field = R^T earth.
                Vector3<float> body;
                // The first index runs over the earth axes, which applies the transpose. Level at
                // yaw 90° the body field is (30, -200, 450); atan2(200, 30) = 1.422, plus 0.149,
                // gives 1.571 rad, a heading of 90°.
                body.x = float(m[0][0] * earth[0] + m[1][0] * earth[1] + m[2][0] * earth[2]);
                body.y = float(m[0][1] * earth[0] + m[1][1] * earth[1] + m[2][1] * earth[2]);
                body.z = float(m[0][2] * earth[0] + m[1][2] * earth[1] + m[2][2] * earth[2]);
                // The published field is written directly, so no sample, offset or matrix takes
                // part and only the heading calculation is tested.
                compass->_state[0].field = body;
                const Matrix3<float> dcm{float(m[0][0]), float(m[0][1]), float(m[0][2]),
                                         float(m[1][0]), float(m[1][1]), float(m[1][2]),
                                         float(m[2][0]), float(m[2][1]), float(m[2][2])};
                double expected = yaw_deg * M_PI / 180.0;
                double err = double(compass->calculate_heading(dcm, 0)) - expected;
                // Headings come back wrapped, while the yaw here runs up to 337.5°. The remainder
                // folds the difference into ±pi, so -90° against 270° counts as no error.
                err = remainder(err, 2.0 * M_PI);
                EXPECT_NEAR(err, 0.0, 1e-4)
                    << "roll " << roll_deg << " pitch " << pitch_deg << " yaw " << yaw_deg;
            }
        }
    }
}

TEST_F(CompassFixture, HeadingWrapsAfterTheDeclination)
{
    boot({A});
    // A level field pointing at heading 3.1 rad: x = cos, -y = sin.
    compass->_state[0].field =
        Vector3<float>(float(cos(3.1) * 300.0), float(-sin(3.1) * 300.0), 0.0f);
    compass->set_declination(0.2f, false);
    const Matrix3<float> level = Matrix3<float>::identity();
    // The sum 3.1 + 0.2 = 3.3 lies beyond pi, so the result must be 3.3 - 6.283 = -2.983. Wrapping
    // before the declination is added would leave 3.3.
    EXPECT_NEAR(compass->calculate_heading(level, 0), 3.3 - 2.0 * M_PI, 1e-5);
}

// ---------------------------------------------------------------- consistency

TEST_F(CompassFixture, ConsistencyLimits)
{
    struct Case {
        Vector3<float> second;
        bool expected;
        const char *why;
    };
    // The horizontal part is 300 mG and the length 500 mG, which keeps the angles and differences
    // of the cases easy to work out.
    const Vector3<float> primary(300.0f, 0.0f, 400.0f);
    const Case cases[] = {
        {Vector3<float>(300.0f, 0.0f, 400.0f), true, "identical"},
        {Vector3<float>(0.0f, 0.0f, 400.0f), false, "no horizontal field"},
        // 50° apart horizontally, xy difference 2 x 300 sin 25° = 253.6 mG.
        {Vector3<float>(192.8f, 229.8f, 400.0f), false, "xy difference above 200 mG"},
        // 30° apart, difference 155.3 mG.
        {Vector3<float>(259.8f, 150.0f, 400.0f), true, "30 degrees"},
        // 70° apart horizontally at a small field: difference 114.7 mG.
        {Vector3<float>(34.2f, 94.0f, 400.0f), false, "xy angle above 60 degrees"},
        // Above 90° in 3-D.
        {Vector3<float>(-300.0f, 0.0f, -400.0f), false, "3-D angle"},
    };
    boot({A, B});
    for (const Case &c : cases) {
        // Both published fields are overwritten for each case, so one boot serves them all and
        // nothing carries over between cases. No step may come in between, as it would replace
        // them.
        compass->_state[0].field = primary;
        compass->_state[1].field = c.second;
        EXPECT_EQ(compass->consistent(), c.expected) << c.why;
    }
}

// ---------------------------------------------------------------- declination

TEST_F(CompassFixture, DeclinationComesFromTheMagneticModelOnce)
{
    boot({A});
    // The position appears only after boot, so the declination has to be worked out during a later
    // read.
    neighbours.have_location = true;
    neighbours.lat_deg = 47.4f;
    neighbours.lon_deg = 8.5f;
    step(FIELD);
    sim::WmmField wmm;
    double intensity = 0, dec_deg = 0, inc_deg = 0;
    ASSERT_TRUE(wmm.field(47.4, 8.5, 0.0, intensity, dec_deg, inc_deg));
    // The expected value comes from the simulator's own model in double precision, and the two may
    // differ by 0.2°.
    EXPECT_NEAR(compass->get_declination(), dec_deg * M_PI / 180.0, 0.2 * M_PI / 180.0);
    // The value is kept in RAM and not saved.
    EXPECT_FALSE(store->saved(compass->_declination));
    const float first = compass->get_declination();
    // A move of about 100 km changes nothing.
    neighbours.lon_deg = 9.8f;
    step(FIELD, 3);
    // Exact equality is meant: the value must be left alone, and a new calculation at the new
    // longitude would show up as a change.
    EXPECT_EQ(compass->get_declination(), first);
}

TEST_F(CompassFixture, DeclinationStaysWithoutAutodec)
{
    // With the automatic declination off, the 0.05 rad set by hand has to survive even though a
    // position becomes available.
    compass->_auto_declination.set(0);
    compass->_declination.set(0.05f);
    boot({A});
    neighbours.have_location = true;
    neighbours.lat_deg = 47.4f;
    step(FIELD, 2);
    EXPECT_EQ(compass->get_declination(), 0.05f);
}

TEST_F(CompassFixture, DisabledCompassProbesNothing)
{
    compass->_enabled.set(0);
    // A is offered on the bus, so the probe count of 0 shows that the disabled compass did not
    // even look for it.
    boot({A});
    EXPECT_FALSE(compass->available());
    EXPECT_EQ(neighbours.probes, 0u);
    EXPECT_FALSE(compass->read());
}

TEST_F(CompassFixture, TheOldCustomOrientationBecomesTheSecondUserRotation)
{
    // A store that also holds the user rotations.
    store.reset();
    HK_CustomRotations rotations;
    store.reset(new mainloop_test::ParamStore());
    store->add_group("COMPASS_", compass.get(), Compass::var_info, 243);
    store->add_group("CUST_ROT", &rotations, HK_CustomRotations::var_info, 11);
    store->start();
    // The old firmware's angles (roll, pitch, yaw in degrees) at 49-51;
    // states 1 and 2 both said "custom".
    const float old_deg[3] = {10.0f, -20.0f, 135.0f};
    for (uint8_t a = 0; a < 3; a++) {
        // The records go under key 243, the same key as the compass group, because the conversion
        // looks for the old angles there. They have to be in place before boot.
        param_test::put_old_record(243, HK_PARAM_FLOAT, 49u + a, &old_deg[a]);
    }
    store->load(compass->_state[1].orientation, 100);
    store->load(compass->_state[2].orientation, 100);
    boot({});
    // The old value 100 becomes 102, and the angles go to params[1], the entry that
    // ROTATION_CUSTOM_2 uses below.
    EXPECT_EQ(store->stored(compass->_state[1].orientation), 102);
    EXPECT_EQ(compass->_state[2].orientation.get(), 100) << "only the first state converts";
    EXPECT_EQ(store->stored(rotations.params[1].roll), 10.0f);
    EXPECT_EQ(store->stored(rotations.params[1].pitch), -20.0f);
    EXPECT_EQ(store->stored(rotations.params[1].yaw), 135.0f);
    // The conversion only stores the angles; the rotation has to be built from them by init()
    // before rotate() can use it.
    rotations.init(); // later in the vehicle's start-up
    // The rotation now acts as body = Rz(yaw) Ry(pitch) Rx(roll) applied
    // to the sensor's vector, computed here in double precision.
    const double r = 10.0 * M_PI / 180.0, p = -20.0 * M_PI / 180.0, y = 135.0 * M_PI / 180.0;
    const double v[3] = {0.3, -0.5, 0.8};
    // The three steps turn about x, then y, then z, each working on the last result. The vector
    // (0.3, -0.5, 0.8) ends near (0.417, 0.476, 0.761); another order of turns would give other
    // numbers.
    const double x1[3] = {v[0], std::cos(r) * v[1] - std::sin(r) * v[2],
                          std::sin(r) * v[1] + std::cos(r) * v[2]};
    const double x2[3] = {std::cos(p) * x1[0] + std::sin(p) * x1[2], x1[1],
                          -std::sin(p) * x1[0] + std::cos(p) * x1[2]};
    const double x3[3] = {std::cos(y) * x2[0] - std::sin(y) * x2[1],
                          std::sin(y) * x2[0] + std::cos(y) * x2[1], x2[2]};
    Vector3<float> got(0.3f, -0.5f, 0.8f);
    got.rotate(ROTATION_CUSTOM_2);
    EXPECT_NEAR(got.x, x3[0], 1e-5);
    EXPECT_NEAR(got.y, x3[1], 1e-5);
    EXPECT_NEAR(got.z, x3[2], 1e-5);
    // The rotations are a local object and are gone before the fixture's TearDown runs, while the
    // store was given their address.
    store.reset(); // drains while the rotations live
}

TEST_F(CompassFixture, TheOldPrimaryChoiceBecomesTheFirstPriority)
{
    struct Case {
        int8_t old_primary;
        int32_t prio1_before;
        int32_t expected_prio1;
        const char *why;
    };
    const Case cases[] = {
        {2, 0, C, "state 2 chosen"},
        {1, 0, B, "state 1 chosen"},
        {0, 0, 0, "state 0 needs nothing"},
        {2, A, A, "a priority set wins"},
    };
    for (const Case &c : cases) {
        // A converted priority is stored, so without a new store it would count as already set in
        // the next case and block the conversion.
        TearDown();
        SetUp();
        // The old choice is an index into the states. A 2 is turned into the id held by state 2,
        // so the first priority becomes C.
        param_test::put_old_record(243, HK_PARAM_INT8, 12, &c.old_primary);
        store->load(compass->_state[0].dev_id, A);
        store->load(compass->_state[1].dev_id, B);
        store->load(compass->_state[2].dev_id, C);
        // A 0 stands for no priority set, and the entry is then left out of the store altogether.
        if (c.prio1_before != 0) {
            store->load(compass->_priority_did_stored_list[0], c.prio1_before);
        }
        // No device is offered, so the expected priority can only come from the stored settings
        // and not from detection.
        boot({});
        EXPECT_EQ(store->stored(compass->_priority_did_stored_list[0]), c.expected_prio1) << c.why;
    }
}
