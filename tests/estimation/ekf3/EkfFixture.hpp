/*
 * Runs the estimator one IMU sample at a time and lets a test look at or alter what happens in
 * between. Each step() moves the fake clock, produces a sample stamped with that time, and calls
 * InitialiseFilter until it succeeds and UpdateFilter from then on. HalReset is the base of
 * EkfFixture, so the clock, text sink and allocator are ready before the filter is built and are
 * put back after it is gone. A test can also skip the loop and call a single stage of a core
 * through the static accessors.
 */
#pragma once
// The EKF front end over set sensor readings through the real data access
// layer, on the test HAL's clock: its EK3_ group registered over an empty
// parameter store, a board allocator with a settable amount of free
// memory, status texts and log records recorded. NavEKF3_core_test reaches
// into a core's members for the checks that need them.

#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/estimation/SensorFakes.hpp"
#include "tests/hal/HalFakes.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Accessors that return a reference write straight into the core's member and stay good only as
// long as that core exists; those that return a value give a copy for checking. None of them
// updates related members, so a test that forces one value must keep the others consistent itself.
class NavEKF3_core_test {
public:
    static NavEKF3_core::Matrix24 &P(NavEKF3_core &c) { return c.P; }
    static float *states(NavEKF3_core &c) { return c.states(); }
    static QuaternionT<float> &quat(NavEKF3_core &c) { return c.stateStruct.quat; }
    static Vector3<float> &velocity(NavEKF3_core &c) { return c.stateStruct.velocity; }
    static Vector3<float> &position(NavEKF3_core &c) { return c.stateStruct.position; }
    static uint8_t &stateIndexLim(NavEKF3_core &c) { return c.stateIndexLim; }
    static float &dtEkfAvg(NavEKF3_core &c) { return c.dtEkfAvg_; }
    static uint32_t &clipCounter(NavEKF3_core &c) { return c.vertVelVarClipCounter; }
    static bool &inhibitMag(NavEKF3_core &c) { return c.inhibitMagStates; }
    static bool &inhibitWind(NavEKF3_core &c) { return c.inhibitWindStates; }
    static bool &tiltAligned(NavEKF3_core &c) { return c.tiltAlignComplete_; }
    static bool &yawAligned(NavEKF3_core &c) { return c.yawAlignComplete_; }
    static float &velTestRatio(NavEKF3_core &c) { return c.velTestRatio; }
    static float &posTestRatio(NavEKF3_core &c) { return c.posTestRatio; }
    static float &hgtTestRatio(NavEKF3_core &c) { return c.hgtTestRatio; }
    static uint32_t &lastFilterOk(NavEKF3_core &c) { return c.lastFilterOkTime_ms; }
    static uint32_t &lastPosReset(NavEKF3_core &c) { return c.lastPosReset_ms; }
    static Vector2<float> &posResetNE(NavEKF3_core &c) { return c.posResetNE; }
    static Vector3<float> &outputPosition(NavEKF3_core &c) { return c.outputDataNew.position; }
    static Vector3<float> &outputVelocity(NavEKF3_core &c) { return c.outputDataNew.velocity; }
    static NavEKF3_core::AidingMode &aiding(NavEKF3_core &c) { return c.PV_AidingMode; }
    static bool &validOrigin(NavEKF3_core &c) { return c.validOrigin; }
    static Location &origin(NavEKF3_core &c) { return c.EKF_origin; }
    static double &gpsRefHgt(NavEKF3_core &c) { return c.ekfGpsRefHgt; }
    static uint32_t &status(NavEKF3_core &c) { return c.filterStatus; }
    static float gpsSpdAccuracy(NavEKF3_core &c) { return c.gpsSpdAccuracy; }
    static float gpsNoiseScaler(NavEKF3_core &c) { return c.gpsNoiseScaler; }
    static uint32_t gpsTime(NavEKF3_core &c) { return c.gpsDataNew.time_ms; }
    static uint32_t delayedImuTime(NavEKF3_core &c) { return c.imuDataDelayed.time_ms; }
    static uint32_t newestImuTime(NavEKF3_core &c) { return c.imuDataDownSampledNew.time_ms; }
    static bool historyFilled(NavEKF3_core &c) { return c.storedIMU.is_filled(); }
    static bool runUpdates(NavEKF3_core &c) { return c.runUpdates; }
    static void readIMUData(NavEKF3_core &c) { c.readIMUData(); }
    static void readGpsData(NavEKF3_core &c) { c.readGpsData(); }
    static void readMagData(NavEKF3_core &c) { c.readMagData(); }
    static void permitPredict(NavEKF3_core &c, bool on) { c.startPredictEnabled = on; }
    static void covariancePrediction(NavEKF3_core &c) { c.CovariancePrediction(nullptr); }
    static void constrainVariances(NavEKF3_core &c) { c.ConstrainVariances(); }
    static void calcTiltErrorVariance(NavEKF3_core &c) { c.calcTiltErrorVariance(); }
    static void forceSymmetry(NavEKF3_core &c) { c.ForceSymmetry(); }
    static Vector3<float> &bodyField(NavEKF3_core &c) { return c.stateStruct.body_magfield; }
    static bool &badXMag(NavEKF3_core &c) { return c.faultStatus.bad_xmag; }

    // aiding control, position/velocity/height fusion
    static uint16_t gpsCheckStatus(NavEKF3_core &c) { return c.gpsCheckStatus; }
    static Vector3<float> &magTestRatio(NavEKF3_core &c) { return c.magTestRatio; }
    static bool gpsGoodToAlign(NavEKF3_core &c) { return c.gpsGoodToAlign; }
    static bool &inhibitDelAng(NavEKF3_core &c) { return c.inhibitDelAngBiasStates; }
    static bool &inhibitDelVel(NavEKF3_core &c) { return c.inhibitDelVelBiasStates; }
    static void updateStateIndexLim(NavEKF3_core &c) { c.updateStateIndexLim(); }
    static bool &fuseVel(NavEKF3_core &c) { return c.fuseVelData; }
    static bool &fusePos(NavEKF3_core &c) { return c.fusePosData; }
    static bool &fuseHgt(NavEKF3_core &c) { return c.fuseHgtData; }
    // Points at the first element of the core's own array and carries no length, so the caller
    // must keep its index in range. dvelAxisInhibit() below works the same way.
    static float *velPosObs(NavEKF3_core &c) { return c.velPosObs; }
    static float &posDownObsNoise(NavEKF3_core &c) { return c.posDownObsNoise; }
    // Writable access to the member that gpsSpdAccuracy() above returns by value. noiseScaler()
    // and gpsNoiseScaler() form the same kind of pair.
    static float &gpsSpdAcc(NavEKF3_core &c) { return c.gpsSpdAccuracy; }
    static float &gpsPosAcc(NavEKF3_core &c) { return c.gpsPosAccuracy; }
    static float &noiseScaler(NavEKF3_core &c) { return c.gpsNoiseScaler; }
    static bool &useGpsVertVel(NavEKF3_core &c) { return c.useGpsVertVel; }
    static bool &velTimeout(NavEKF3_core &c) { return c.velTimeout; }
    static bool &posTimeout(NavEKF3_core &c) { return c.posTimeout; }
    static bool &gpsSampleDue(NavEKF3_core &c) { return c.gpsSampleDue; }
    static uint32_t &lastTimeGpsReceived(NavEKF3_core &c) { return c.lastTimeGpsReceived_ms; }
    static uint32_t imuTime(NavEKF3_core &c) { return c.imuSampleTime_ms; }
    static uint32_t lastPosPass(NavEKF3_core &c) { return c.lastPosPassTime_ms; }
    static NavEKF3_core::gps_elements &gpsDelayed(NavEKF3_core &c) { return c.gpsDataDelayed; }
    static bool *dvelAxisInhibit(NavEKF3_core &c) { return c.dvelBiasAxisInhibit; }
    static bool badNVel(NavEKF3_core &c) { return c.velPosFaults.bad_nvel; }
    static void fuseVelPosNED(NavEKF3_core &c) { c.FuseVelPosNED(); }
    static void selectVelPos(NavEKF3_core &c) { c.SelectVelPosFusion(); }
    static void selectBodyOdom(NavEKF3_core &c) { c.SelectBodyOdomFusion(); }
    static bool &magFused(NavEKF3_core &c) { return c.magFusePerformed; }
    static float &dtImuAvg(NavEKF3_core &c) { return c.dtIMUavg; }
    static bool &posVelDelayed(NavEKF3_core &c) { return c.posVelFusionDelayed; }
    static void correctOriginHeight(NavEKF3_core &c) { c.correctEkfOriginHeight(); }
    static double &originHgt(NavEKF3_core &c) { return c.ekfOriginHgt; }
    static float &originHgtVar(NavEKF3_core &c) { return c.ekfOriginHgtVar; }
    static uint32_t &lastOriginHgtTime(NavEKF3_core &c) { return c.lastOriginHgtTime_ms; }
    static HK_NavEKF_Source::SourceZ &activeHgtSource(NavEKF3_core &c) { return c.activeHgtSource; }
    static bool &gpsAccuracyGood(NavEKF3_core &c) { return c.gpsAccuracyGood; }
    static float &gpsHgtAcc(NavEKF3_core &c) { return c.gpsHgtAccuracy; }
    static bool &bodyVelDelayed(NavEKF3_core &c) { return c.bodyVelFusionDelayed; }
    static void resetPosition(NavEKF3_core &c) { c.ResetPosition(); }
    static Vector2<float> &lastKnownPositionNE(NavEKF3_core &c) { return c.lastKnownPositionNE; }

    // rangefinder intake and height
    static void readRangeFinder(NavEKF3_core &c) { c.readRangeFinder(); }
    static void selectHeight(NavEKF3_core &c) { c.selectHeightForFusion(); }
    // The writable form of imuTime(). Moving it also moves the time newestRange() recalls against.
    static uint32_t &imuTimeRef(NavEKF3_core &c) { return c.imuSampleTime_ms; }
    static NavEKF3_core::imu_elements &imuDelayed(NavEKF3_core &c) { return c.imuDataDelayed; }
    static bool rangeBufferAllocated(NavEKF3_core &c) { return c.storedRange.is_allocated(); }
    // The newest range sample waiting (false: none since the last call).
    static bool newestRange(NavEKF3_core &c, float &rng_m, uint32_t &time_ms)
    {
        NavEKF3_core::range_elements r;
        // Recalls against the core's current IMU time. When nothing is waiting, rng_m and time_ms
        // keep what the caller had in them.
        if (!c.storedRange.recall(r, c.imuSampleTime_ms)) {
            return false;
        }
        rng_m = r.rng;
        time_ms = r.time_ms;
        return true;
    }
    // Puts a sample straight into the buffer, past whatever readRangeFinder() does on intake. The
    // buffer has to be allocated first, which rangeBufferAllocated() tells.
    static void pushRange(NavEKF3_core &c, float rng_m, uint32_t time_ms)
    {
        NavEKF3_core::range_elements r;
        r.time_ms = time_ms;
        r.rng = rng_m;
        r.sensor_idx = 0;
        c.storedRange.push(r);
    }
    static uint32_t &rngValidTime(NavEKF3_core &c) { return c.rngValidMeaTime_ms; }
    static uint32_t &lastRngRun(NavEKF3_core &c) { return c.lastRngMeasTime_ms; }
    static float &hgtMea(NavEKF3_core &c) { return c.hgtMea; }
    static float &terrain(NavEKF3_core &c) { return c.terrainState; }
    static bool &onGround(NavEKF3_core &c) { return c.onGround; }
    // Angles are in radians. Sets the attitude quaternion and the matrix derived from it together.
    static void setAttitude(NavEKF3_core &c, float roll, float pitch, float yaw)
    {
        c.stateStruct.quat.from_euler(roll, pitch, yaw);
        // prevTnb is the rotation of the inverse quaternion, from NED to body. Left alone, it
        // would still describe the old attitude while the quaternion held the new one.
        c.stateStruct.quat.inverse().rotation_matrix(c.prevTnb);
    }
};

namespace ekf3_test {

using estimation_test::FakeSensors;

struct Text {
    uint8_t severity;
    std::string text;
};

// One list shared by the whole program, because the status text sink is a plain function with no
// object to keep it in. HalReset empties it, so texts do not carry over between fixtures.
inline std::vector<Text> &texts()
{
    static std::vector<Text> t;
    return t;
}

inline void record_text(uint8_t severity, const char *text)
{
    // The text is copied into a std::string, so the sender's buffer may be reused straight after
    // the call.
    texts().push_back({severity, text});
}

// Compares the whole text, so a message that only contains the given words is not counted.
inline unsigned count_texts(const std::string &text)
{
    unsigned n = 0;
    for (const Text &t : texts()) {
        n += t.text == text ? 1 : 0;
    }
    return n;
}

// A board allocator with settable free memory (zero-filled blocks).
class MemoryUtil : public hal_test::FakeUtil {
public:
    // A fixed figure that does not shrink as blocks are handed out. It is both what is reported
    // and the largest single request granted: at 100000, two requests of 60000 both succeed, while
    // one of 100001 gets null.
    uint32_t free_bytes = 100000; // reported
    bool refuse = false;          // hand out nothing whatever is reported
    // Blocks handed out and not yet returned; the destructor frees whatever is left here.
    std::vector<void *> blocks;
    ~MemoryUtil()
    {
        for (void *b : blocks) {
            free(b);
        }
    }
    void *malloc_type(size_t size, Memory_Type) override
    {
        // Testing refuse separately lets a test report plenty of memory and still make the
        // allocation fail.
        if (refuse || size > free_bytes) {
            return nullptr;
        }
        void *b = calloc(1, size);
        blocks.push_back(b);
        return b;
    }
    // Frees only a pointer found in the list, so null or one already returned is ignored. The size
    // and type are not needed for the search.
    void free_type(void *ptr, size_t, Memory_Type) override
    {
        for (size_t i = 0; i < blocks.size(); i++) {
            if (blocks[i] == ptr) {
                free(ptr);
                blocks.erase(blocks.begin() + long(i));
                return;
            }
        }
    }
    uint32_t available_memory() override { return free_bytes; }
};

class RecordLog : public NavEKF3::RecordWriter {
public:
    struct Rec {
        uint8_t id;
        uint8_t core;
    };
    std::vector<Rec> records;
    // Keeps just two bytes of each record: byte 2 as the id and byte 11 as the core.
    void write_record(const void *record, uint16_t size) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(record);
        // Byte 11 is the last one read, so a record needs at least 12 bytes; a shorter one is
        // dropped and does not appear in the counts.
        if (size < 12) {
            return;
        }
        records.push_back({p[2], p[11]});
    }
    // A negative core counts the id for every core. The conditional operator binds more loosely
    // than the tests before it, so the whole condition decides between 1 and 0.
    unsigned count(uint8_t id, int core = -1) const
    {
        unsigned n = 0;
        for (const Rec &r : records) {
            n += r.id == id && (core < 0 || r.core == core) ? 1 : 0;
        }
        return n;
    }
};

struct HalReset {
    HalReset()
    {
        hal_test::reset();
        // The data access layer is one object for the whole program and
        // takes a new snapshot only for a new IMU sample time: start each
        // fixture a few microseconds apart so none repeats the last one's.
        static unsigned run = 0;
        // The offset runs through 0 to 499 us. That is far less than a loop step, 20000 us at 50
        // Hz, so sample times of fixtures with different offsets do not fall together.
        run = (run + 1) % 500;
        hal_test::set_time_us(1000000 + run);
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        // The old pointer must be saved before it is replaced, as the destructor has nothing else
        // to restore it from.
        saved_util = HK_HAL::get_HAL_mutable().util;
        HK_HAL::get_HAL_mutable().util = &memory;
    }
    // Runs after the members of a derived fixture are destroyed, so a filter giving back its
    // memory still reaches MemoryUtil. The HAL's pointer is then restored before memory itself
    // goes away.
    ~HalReset()
    {
        HK_HAL::StatusTextSink::set(nullptr);
        HK_HAL::get_HAL_mutable().util = saved_util;
    }
    MemoryUtil memory;
    HK_HAL::Util *saved_util = nullptr;
};

struct EkfFixture : HalReset {
    FakeSensors sensors;
    NavEKF3 ekf;
    mainloop_test::ParamStore params;
    RecordLog log;
    // Becomes true when InitialiseFilter() succeeds and decides which of the two filter calls
    // step() makes.
    bool started = false;

    // rate_hz: IMU loop rate; gps_lag_s < 0: no GPS lag reported
    explicit EkfFixture(uint16_t rate_hz = 50, float gps_lag_s = 0.12f, uint8_t imus = 1)
    {
        // The group is registered before the store starts, and both come before any use of the
        // filter, so its parameters are in place when a test changes them or takes the first step.
        params.add_group("EK3_", &ekf, NavEKF3::var_info, 137);
        params.start();
        sensors.set.loop_rate_hz = rate_hz;
        sensors.set.loop_delta_t_s = 1.0f / float(rate_hz);
        // Both counts and the use flags below follow imus, which must not exceed the length of the
        // fake's imu array because the loop does not check it.
        sensors.set.gyro_count = sensors.set.accel_count = imus;
        for (uint8_t i = 0; i < imus; i++) {
            sensors.imu[i].use_gyro = sensors.imu[i].use_accel = true;
        }
        sensors.num_gps = 1;
        sensors.gps_fix[0].status = 1; // no fix
        // A negative lag becomes lag_ok false with lag_s 0, so the filter sees a receiver that
        // does not know its delay and never a negative one.
        sensors.gps_fix[0].lag_ok = gps_lag_s >= 0.0f;
        sensors.gps_fix[0].lag_s = gps_lag_s >= 0.0f ? gps_lag_s : 0.0f;
        ekf.set_record_writer(&log);
        HK::dal().set_sensors(&sensors);
    }
    // The data access layer outlives the fixture. This body runs before the members are destroyed,
    // so the layer lets go of sensors while they still exist.
    ~EkfFixture() { HK::dal().set_sensors(nullptr); }

    float dt_s() const { return 1.0f / float(sensors.set.loop_rate_hz); }

    // One loop: the clock and the sample advance, then the filter runs as
    // the AHRS runs it (initialise until started, then update).
    void step(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            // Adding 0.5 rounds to the nearest microsecond. Plain truncation could lose one when
            // the float product falls just under a whole number, as 19999.999 would become 19999.
            hal_test::set_time_us(hal_test::now_us() + uint64_t(dt_s() * 1.0e6f + 0.5f));
            sensors.sample(dt_s());
            // Has to follow the clock step: the data access layer takes a new snapshot only when
            // this time changes, and without it the filter would run again on the old data.
            sensors.set.last_update_us = uint32_t(hal_test::now_us());
            if (!started) {
                // The step on which this succeeds does not also update; the first UpdateFilter()
                // comes with the next sample.
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
            }
        }
    }
    // Rounds to whole loops: one second at 50 Hz is 50 steps. The time must not be negative, as
    // the count is unsigned.
    void step_s(float seconds) { step(unsigned(seconds / dt_s() + 0.5f)); }
    // Dereferences the front end's pointer without a test, so core i must already have been
    // created by stepping the filter.
    NavEKF3_core &core(uint8_t i = 0) { return *ekf.core(i); }
};

} // namespace ekf3_test
