// The data access layer's frames and replay records against a recording
// log writer: frames shared by calls on one IMU sample, change-only writes,
// a failed write repeated, nothing before the log starts, the fixed GPS
// instances, and the low-time bit.
#include "estimation/dal/HK_DAL.hpp"
#include "tests/estimation/SensorFakes.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using estimation_test::FakeSensors;

// Stands in for the logger by keeping each accepted record in the order written. Tests clear
// records between frames to see what a single frame adds.
class RecordingWriter : public HK_DAL::Writer {
public:
    // The payload is a copy, so it still shows what was written after the caller's buffer has
    // changed.
    struct Record {
        uint8_t id;
        std::vector<uint8_t> payload;
    };
    // The two gates open by default; closing either one must stop all replay writes.
    bool started = true;
    bool allow = true;
    std::set<uint8_t> failing; // ids whose writes fail
    std::vector<Record> records;

    bool log_started() const override { return started; }
    bool allow_start_ekf() const override { return allow; }
    bool write_replay(uint8_t id, const void *payload, uint16_t len) override
    {
        // A refused write is reported as false and not recorded, so the counts below cover
        // successful writes only.
        if (failing.count(id) != 0) {
            return false;
        }
        const uint8_t *p = static_cast<const uint8_t *>(payload);
        records.push_back({id, std::vector<uint8_t>(p, p + len)});
        return true;
    }
    unsigned count(uint8_t id) const
    {
        unsigned n = 0;
        for (const Record &r : records) {
            n += r.id == id ? 1 : 0;
        }
        return n;
    }
    // Records of id whose instance byte (the payload's last) is instance.
    unsigned count(uint8_t id, uint8_t instance) const
    {
        unsigned n = 0;
        for (const Record &r : records) {
            // The id is tested first, so the instance byte is read only from records of the wanted
            // kind. Those must not have an empty payload, since back() needs an element.
            n += (r.id == id && r.payload.back() == instance) ? 1 : 0;
        }
        return n;
    }
};

// Hands out a copy of state whenever it is asked, so a test sets a vehicle value by editing state
// before the next frame.
class Vehicle : public HK_DAL::Sources {
public:
    HK_DAL::VehicleState state;
    void vehicle_state(HK_DAL::VehicleState &s) const override { s = state; }
    void set_takeoff_expected() override {}
};

// Wires a data access layer to the fixture's own sensors, vehicle and writer, with one GPS holding
// a 3D fix. The layer works on these members directly, so tests change them in place.
struct DalFixture {
    DalFixture()
    {
        hal_test::reset();
        hal_test::set_time_us(5000000);
        dal.set_sensors(&sensors);
        dal.set_sources(&vehicle);
        dal.set_writer(&writer);
        sensors.num_gps = 1;
        sensors.gps_fix[0].status = HK_AHRS_Sensors::GPS_FIX_3D;
        sensors.gps_fix[0].num_sats = 12;
    }
    // A new IMU sample 20 ms on.
    void next_sample()
    {
        // The clock step of 20000 us and the 0.02 s sample length have to agree.
        hal_test::set_time_us(hal_test::now_us() + 20000);
        sensors.sample(0.02f);
        // The sample's time is what marks it as new. Without this line the next start_frame()
        // would join the frame already open.
        sensors.set.last_update_us = uint32_t(hal_test::now_us());
    }
    HK_DAL dal;
    FakeSensors sensors;
    Vehicle vehicle;
    RecordingWriter writer;
};

TEST(DalFrames, CallsOnOneSampleShareAFrame)
{
    DalFixture f;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    // The second call comes on the same sample, so it adds its type to the open frame: one header
    // and no end record yet.
    f.dal.start_frame(HK_DAL::FrameType::LogWriteEKF3);
    EXPECT_EQ(f.writer.count(LOG_RFRH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RFRF_MSG), 0U);
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    ASSERT_EQ(f.writer.count(LOG_RFRF_MSG), 1U);
    for (const RecordingWriter::Record &r : f.writer.records) {
        if (r.id == LOG_RFRF_MSG) {
            // The end record's first byte gathers the types of the calls that shared the frame;
            // the two calls above leave 8 | 32 = 40.
            EXPECT_EQ(r.payload[0], 8 | 32);
        }
    }
    EXPECT_EQ(f.writer.count(LOG_RFRH_MSG), 2U);
}

TEST(DalFrames, TheFirstFrameWritesEverySnapshotThenOnlyChanges)
{
    DalFixture f;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    // In full: RFRN, RISH, RISI x2, RBRH, RBRI x1, RGPH, RGPI/RGPJ x3, RMGH.
    EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RISH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RISI_MSG, 0), 1U);
    EXPECT_EQ(f.writer.count(LOG_RISI_MSG, 1), 1U);
    EXPECT_EQ(f.writer.count(LOG_RBRH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RBRI_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RGPH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RMGH_MSG), 1U);
    // No rangefinder, airspeed sensor or visual odometry on the board.
    EXPECT_EQ(f.writer.count(LOG_RRNH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RASH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RVOH_MSG), 0U);

    // Only the barometer's altitude changes before the next frame.
    f.writer.records.clear();
    // Changes one field of one barometer, so the instance record RBRI is due again while the
    // barometer header RBRH is not.
    f.sensors.baros[0].altitude_m = 1.5f;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RBRI_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RBRH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RGPH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RMGH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RISH_MSG), 0U);
    // The frame header and the previous frame's end are always written.
    EXPECT_EQ(f.writer.count(LOG_RFRH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RFRF_MSG), 1U);
}

TEST(DalFrames, TheUnusedGpsInstancesAreWrittenOnce)
{
    DalFixture f;
    for (int i = 0; i < 20; i++) {
        // The fix time moves from 1000 to 4800 ms over the twenty frames, so instance 0 has
        // something new in each while instances 1 and 2 stay as they were.
        f.sensors.gps_fix[0].last_fix_ms = uint32_t(1000 + 200 * i);
        f.next_sample();
        f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    }
    // Instances 1 and 2 are written although the board has one GPS, because the number of recorded
    // instances is fixed.
    for (uint8_t instance : {1, 2}) {
        EXPECT_EQ(f.writer.count(LOG_RGPI_MSG, instance), 1U) << int(instance);
        EXPECT_EQ(f.writer.count(LOG_RGPJ_MSG, instance), 1U) << int(instance);
    }
    // Instance 0's RGPI is also written once, although its fix time changed in every frame: a new
    // fix time alone does not make this record due.
    EXPECT_EQ(f.writer.count(LOG_RGPI_MSG, 0), 1U);
}

TEST(DalFrames, AFailedWriteIsRepeatedAtTheNextFrame)
{
    DalFixture f;
    // The writer refuses RFRN in the first frame. The contents do not change afterwards, so the
    // write in the second frame can come only from the failure being remembered.
    f.writer.failing.insert(LOG_RFRN_MSG);
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 0U);
    f.writer.failing.clear();
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 1U);
    // Unchanged and written: no more.
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 1U);
}

TEST(DalFrames, NothingIsWrittenBeforeTheLogStartsWhileSnapshotsRefresh)
{
    struct Case {
        const char *what;
        bool started, allow;
    };
    static const Case CASES[] = {
        {"no log", false, true},
        {"logger holds the filter", true, false},
    };
    // Each case closes one of the two gates and leaves the other open, showing that either is
    // enough to hold back every record.
    for (const Case &c : CASES) {
        DalFixture f;
        f.writer.started = c.started;
        f.writer.allow = c.allow;
        f.vehicle.state.home.lat = -350000000;
        f.sensors.baros[0].altitude_m = 2.0f;
        f.next_sample();
        f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        f.next_sample();
        f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        EXPECT_TRUE(f.writer.records.empty()) << c.what;
        EXPECT_FALSE(f.dal.logging_started()) << c.what;
        // The snapshots follow the sensors and the vehicle even while nothing is written, so a
        // filter reading them does not depend on the logger.
        EXPECT_EQ(f.dal.rfrn().lat, -350000000) << c.what;
        EXPECT_EQ(f.dal.baro().instance(0).altitude_m, 2.0f) << c.what;
        // Once it may start, the next frame writes every record.
        f.writer.started = f.writer.allow = true;
        f.next_sample();
        // Nothing has changed since the frame before, yet the records must be written now: a
        // replay needs a full starting state. RGPJ comes three times, once per fixed GPS instance.
        f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        EXPECT_EQ(f.writer.count(LOG_RFRN_MSG), 1U) << c.what;
        EXPECT_EQ(f.writer.count(LOG_RGPJ_MSG), 3U) << c.what;
    }
}

TEST(DalFrames, EventsEndTheFrame)
{
    DalFixture f;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::InitialiseFilterEKF3);
    // An event closes the open frame before its own record is written, so a replay finishes the
    // frame first and then applies the event.
    f.dal.log_event3(HK_DAL::Event::resetHeightDatum);
    // Guards the index below: size() is unsigned, so with fewer than two records size() - 2 would
    // wrap to a huge number.
    ASSERT_GE(f.writer.records.size(), 2U);
    const RecordingWriter::Record &end = f.writer.records[f.writer.records.size() - 2];
    const RecordingWriter::Record &ev = f.writer.records.back();
    EXPECT_EQ(end.id, LOG_RFRF_MSG);
    // 4 is the bit of the initialise call that opened the frame.
    EXPECT_EQ(end.payload[0], 4);
    EXPECT_EQ(ev.id, LOG_REV3_MSG);
    EXPECT_EQ(ev.payload[0], 1);
}

TEST(DalLowTime, SetWhenAThirdOfTheLoopHasPassedSinceTheSample)
{
    struct Case {
        uint8_t core;
        uint32_t elapsed_us;
        bool low;
    };
    static const Case CASES[] = {
        // 20 ms loop: the limit is 6.6 ms.
        {0, 6000, false},
        {0, 7000, true},
        {1, 7000, true},
        {4, 20000, false}, // bit 8: cannot be set
    };
    for (const Case &c : CASES) {
        DalFixture f;
        f.next_sample();
        f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        // Moves the clock without a new sample, so the whole step counts as time passed since the
        // sample.
        hal_test::set_time_us(hal_test::now_us() + c.elapsed_us);
        EXPECT_EQ(f.dal.ekf_low_time_remaining(HK_DAL::EKFType::EKF3, c.core), c.low)
            << int(c.core) << " " << c.elapsed_us;
        // Core n uses bit n + 4 of an 8-bit mask: core 0 gives 16 and core 1 gives 32. Core 4
        // would need bit 8, which the byte does not have, so it is never marked slow, even after a
        // full 20 ms.
        const uint8_t bit = uint8_t(c.core + 4) < 8 ? uint8_t(1U << (c.core + 4)) : 0;
        EXPECT_EQ((f.dal.core_slow() & bit) != 0, c.low) << int(c.core);
    }
}

} // namespace

namespace {

TEST(DalMeasurements, EndTheFrameAndAreWrittenOnlyWhenChanged)
{
    DalFixture f;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    const Vector3<float> offset(0.1f, 0.0f, 0.0f);
    // The first measurement ends the open frame and writes one record of its own.
    f.dal.writeWheelOdom(0.5f, 0.02f, 1000, offset, 0.05f);
    EXPECT_EQ(f.writer.count(LOG_RFRF_MSG), 1U);
    f.dal.writeWheelOdom(0.5f, 0.02f, 1000, offset, 0.05f); // the same again
    // A new angle and time make this a second record, so three calls leave two RWOH records.
    f.dal.writeWheelOdom(0.6f, 0.02f, 1020, offset, 0.05f);
    EXPECT_EQ(f.writer.count(LOG_RWOH_MSG), 2U);
    EXPECT_EQ(f.writer.count(LOG_RFRF_MSG), 1U); // the frame ended once
    // Another kind of measurement has its own record and its own comparison, so it is written on
    // first use whatever the wheel odometry did.
    f.dal.writeExtNavVelData(Vector3<float>(1.0f, 0.0f, 0.0f), 0.1f, 1000, 5);
    EXPECT_EQ(f.writer.count(LOG_REVH_MSG), 1U);
}

} // namespace

namespace {

// Rangefinders reported by the sensors are snapshotted: RRNH once, RRNI
// per sensor in the order given, each written again only when it changes;
// the downward clearance and range come from the snapshot.
TEST(DalRangeFinder, SnapshotOfEachSensorWrittenOnChange)
{
    DalFixture f;
    // Null until a frame has been taken with a rangefinder present, so callers must test the
    // pointer.
    EXPECT_EQ(f.dal.rangefinder(), nullptr);
    f.sensors.rf_set.num_sensors = 2;
    f.sensors.rf_set.ground_clearance_cm_down = 15;
    f.sensors.rf_set.max_distance_cm_down = 1200;
    // The values are orientation, status, distance in centimetres and position offset, as the
    // expected rows below read them back. Orientation 25 is the downward one.
    f.sensors.rfs[0] = {25, 4, 321, Vector3<float>(0.1f, 0.0f, 0.05f)};
    f.sensors.rfs[1] = {0, 2, 0, Vector3<float>()};
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RRNH_MSG), 1U);
    EXPECT_EQ(f.writer.count(LOG_RRNI_MSG, 0), 1U);
    EXPECT_EQ(f.writer.count(LOG_RRNI_MSG, 1), 1U);
    const HK_DAL_RangeFinder *rf = f.dal.rangefinder();
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rf->num_sensors(), 2U);
    EXPECT_EQ(rf->ground_clearance_cm_orient(ROTATION_PITCH_270), 15);
    EXPECT_EQ(rf->max_distance_cm_orient(ROTATION_PITCH_270), 1200);
    struct Want {
        uint8_t i, orientation, status;
        uint16_t cm;
        float px;
    };
    const Want wants[] = {{0, 25, 4, 321, 0.1f}, {1, 0, 2, 0, 0.0f}};
    for (const Want &w : wants) {
        const log_RRNI *b = rf->get_backend(w.i);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->orientation, w.orientation);
        EXPECT_EQ(b->status, w.status);
        EXPECT_EQ(b->distance_cm, w.cm);
        EXPECT_FLOAT_EQ(b->pos_offset_x, w.px);
        EXPECT_EQ(b->instance, w.i);
    }
    // Two sensors give indexes 0 and 1; the first index past them must answer null.
    EXPECT_EQ(rf->get_backend(2), nullptr);

    // only the first sensor's distance changes
    f.writer.records.clear();
    f.sensors.rfs[0].distance_cm = 400;
    f.next_sample();
    f.dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(f.writer.count(LOG_RRNH_MSG), 0U);
    EXPECT_EQ(f.writer.count(LOG_RRNI_MSG, 0), 1U);
    EXPECT_EQ(f.writer.count(LOG_RRNI_MSG, 1), 0U);
    // Reads through the pointer taken before this frame: the snapshot object is refreshed in
    // place, so the pointer stays good from frame to frame.
    EXPECT_EQ(rf->get_backend(0)->distance_cm, 400U);
}

} // namespace
