// The camera trigger against a recording vehicle: the servo pulse and the
// relay state of one shot, the minimum interval, timed series, distance
// triggering, the DIGICAM_CONTROL message, the command results (series
// intervals and camera numbers that must be refused), the CAM and TRIG
// records read back by an unpacker written from the record format, the
// hot-shoe feedback and CAMERA_FEEDBACK, and the status messages
// (CAMERA_INFORMATION, CAMERA_SETTINGS, CAMERA_CAPTURE_STATUS).
#include <gtest/gtest.h>

#include "io/camera/HK_Camera.hpp"
#include "tests/hal/HalFakes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The tests pass this mask to the camera manager, and Recorder::should_log() answers true for
// exactly this value. A query with another mask gets false.
constexpr uint32_t LOG_MASK = 4096;
// run() moves the clock by this step after every update, so tolerances of 20 ms in the tests are
// one update.
constexpr uint32_t TICK_US = 20000; // the 50 Hz update

// The vehicle side of the camera: outputs are stored with the fake clock's time, and inputs are
// answered from fields a test can change between updates. The altitudes differ from each other
// (58400, 1234 and 58350 cm), so a record that mixes them up fails its comparison.
struct Recorder : HK_CameraServices {
    struct Pwm {
        uint32_t t_ms;
        uint16_t function, pulse;
    };
    struct Relay {
        uint32_t t_ms;
        bool on;
    };
    // Holds one entry per call, repeats of the same pulse included, so the length is not a number
    // of shots; shots() counts the changes.
    std::vector<Pwm> pwm;
    std::vector<Relay> relays;
    std::vector<std::vector<uint8_t>> records;
    // Latitude and longitude are in 1e-7 degrees and the altitude in centimetres: 58400 must come
    // out as 584.0 m in CAMERA_FEEDBACK.
    Location here{-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE};
    bool have_location = true;
    bool fix = true;
    int32_t rel_alt_cm = 1234;
    int16_t roll_cd = -250, pitch_cd = 410;
    // Centidegrees without a sign: a full turn of 36000 would not fit the int16_t used for roll
    // and pitch.
    uint16_t yaw_cd = 27150;
    uint32_t feedback_ready_count = 0;

    static uint32_t now_ms() { return uint32_t(hal_test::now_us() / 1000); }
    void set_output_pwm(uint16_t function, uint16_t pulse_us) override
    {
        pwm.push_back({now_ms(), function, pulse_us});
    }
    void set_camera_relays(bool on) override { relays.push_back({now_ms(), on}); }
    bool location(Location &loc) override
    {
        // Without a location the caller's variable is left as it was, so the return value has to
        // be checked before loc is used.
        if (have_location) {
            loc = here;
        }
        return have_location;
    }
    bool relative_alt_cm(int32_t &alt_cm) override
    {
        alt_cm = rel_alt_cm;
        return true;
    }
    void attitude_cd(int16_t &r, int16_t &p, uint16_t &y) override
    {
        r = roll_cd;
        p = pitch_cd;
        y = yaw_cd;
    }
    bool gps_3d_fix() override { return fix; }
    int32_t gps_alt_cm() override { return 58350; }
    void gps_time(uint32_t &week_ms, uint16_t &week) override
    {
        week_ms = 345600000;
        week = 2345;
    }
    uint64_t gps_epoch_us() override { return 1700000000000000ULL; }
    bool armed() override { return false; }
    bool should_log(uint32_t mask) override { return mask == LOG_MASK; }
    void write_critical_block(const void *record, uint16_t size) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(record);
        // Copies the bytes, so a test can still read the record after the writer's buffer has gone
        // or been reused.
        records.emplace_back(p, p + size);
    }
    void feedback_ready() override { feedback_ready_count++; }

    // The times (ms) function 10 went to the on pulse.
    std::vector<uint32_t> shots(uint16_t on = 1300) const
    {
        std::vector<uint32_t> t;
        // Zero is no pulse the tests use, so a recording that begins with the on pulse still
        // counts as a shot.
        uint16_t last = 0;
        for (const Pwm &p : pwm) {
            if (p.function == 10) {
                // Counts the change to the on pulse, not each write of it: 1100, 1300, 1300, 1100,
                // 1300 gives two shots. Two shots with no other pulse between them would count as
                // one, so tests let the servo go back first.
                if (p.pulse == on && last != on) {
                    t.push_back(p.t_ms);
                }
                last = p.pulse;
            }
        }
        return t;
    }
};

// A CAM/TRIG record, read from the format "QBHIHLLeeeccC" after the
// three header bytes.
struct Record {
    uint8_t id;
    uint64_t time_us;
    uint8_t instance;
    uint16_t image;
    uint32_t gps_ms;
    uint16_t gps_week;
    int32_t lat, lng, alt, rel_alt, gps_alt;
    int16_t roll, pitch;
    uint16_t yaw;
};
// Walks the record with one running offset, so the calls to take() must stay in the order and
// widths of the format; one wrong width shifts every field after it.
Record unpack(const std::vector<uint8_t> &b)
{
    Record r{};
    size_t at = 3;
    // Uses memcpy because the packed fields are not aligned: after the header, time_us lies at
    // bytes 3 to 10, instance at 11 and image at 12 and 13.
    const auto take = [&](void *dst, size_t n) {
        memcpy(dst, b.data() + at, n);
        at += n;
    };
    r.id = b[2];
    take(&r.time_us, 8);
    take(&r.instance, 1);
    take(&r.image, 2);
    take(&r.gps_ms, 4);
    take(&r.gps_week, 2);
    take(&r.lat, 4);
    take(&r.lng, 4);
    take(&r.alt, 4);
    take(&r.rel_alt, 4);
    take(&r.gps_alt, 4);
    take(&r.roll, 2);
    take(&r.pitch, 2);
    take(&r.yaw, 2);
    // The fields add up to 43 bytes, 46 with the header, so a record with a field added at its end
    // fails here. EXPECT is used because the ASSERT macros return without a value, which does not
    // compile in a function that returns a Record.
    EXPECT_EQ(at, b.size());
    return r;
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        // Starts at 1 s so that no recorded time is 0; the tests use 0 for "not seen yet" in
        // on_ms, off_ms, start and end.
        hal_test::set_time_us(1000000);
    }
    // A camera of type (1 servo, 2 relay) in slot 0, with more settings.
    HK_Camera &make(int8_t type)
    {
        // Destroys the old camera first. With reset(new ...) alone the new one would be
        // constructed while the old one still existed. References returned by an earlier make()
        // are invalid from here on.
        cam.reset();
        cam.reset(new HK_Camera(rec, LOG_MASK));
        // init() is left to the test, which calls it after its own settings.
        cam->camera_params(0).type.set(type);
        return *cam;
    }
    // Runs the 50 Hz update for duration_ms, calling each(t_ms) before
    // each update.
    template <typename F> void run(uint32_t duration_ms, F each)
    {
        // The end is fixed before the first update and the clock moves after each one. run(100)
        // from 1000 ms updates at 1000, 1020, 1040, 1060 and 1080 and returns at 1100 with no
        // update done there, so a command given next shares its time with the first update of the
        // next run().
        const uint64_t end = hal_test::now_us() + uint64_t(duration_ms) * 1000;
        while (hal_test::now_us() < end) {
            each(Recorder::now_ms());
            cam->update();
            hal_test::set_time_us(hal_test::now_us() + TICK_US);
        }
    }
    void run(uint32_t duration_ms)
    {
        run(duration_ms, [](uint32_t) {});
    }

    // Declared before cam so that it is destroyed after it: the camera works on this object
    // through the services interface.
    Recorder rec;
    std::unique_ptr<HK_Camera> cam;
};

TEST_F(CameraTest, OneShotHoldsTheServoOnForTheDuration)
{
    HK_Camera &c = make(1);
    c.init();
    run(100);
    // Taken before the shot; the first update of the next run() happens at this same millisecond,
    // so the on pulse must carry exactly this time.
    const uint32_t shot_ms = Recorder::now_ms();
    ASSERT_TRUE(c.take_picture());
    run(400);
    // 0.1 s at 50 Hz: 5 updates at 1300 µs, then 1100 µs again.
    uint32_t on_ms = 0, off_ms = 0;
    for (const Recorder::Pwm &p : rec.pwm) {
        if (p.function != 10) {
            continue;
        }
        if (p.pulse == 1300 && on_ms == 0) {
            on_ms = p.t_ms;
        }
        // The off pulse counts only once the on pulse has been seen, which skips idle 1100 µs
        // writes from before the shot.
        if (p.pulse == 1100 && on_ms != 0 && off_ms == 0) {
            off_ms = p.t_ms;
        }
    }
    EXPECT_EQ(on_ms, shot_ms);
    // If the servo never went back, off_ms would still be 0 and the unsigned difference would wrap
    // to a huge number, so that case fails here too.
    EXPECT_NEAR(double(off_ms - on_ms), 100.0, 20.0);
    EXPECT_EQ(rec.shots().size(), 1u);
    EXPECT_EQ(c.backend(0)->image_index(), 1);
}

TEST_F(CameraTest, RelayCameraSwitchesTheRelayStateForTheDuration)
{
    // RELAY_ON 1: on while triggering; RELAY_ON 0: the opposite.
    for (int8_t relay_on : {1, 0}) {
        SCOPED_TRACE(int(relay_on));
        // Assigns into the same object, so the camera of the previous pass, which lives until
        // make() below, still refers to a valid recorder.
        rec = Recorder();
        HK_Camera &c = make(2);
        c.camera_params(0).relay_on.set(relay_on);
        c.init();
        run(100);
        ASSERT_TRUE(c.take_picture());
        run(400);
        // The relay level that means "triggering" in this pass. With relay_on 0 the relay rests
        // on, and the shot is the stretch where it is off.
        const bool active = relay_on != 0;
        uint32_t start = 0, end = 0;
        for (const Recorder::Relay &r : rec.relays) {
            // Takes the first write of the active level as the start, so an active level written
            // during init() or the idle 100 ms would give a wrong length and be noticed.
            if (r.on == active && start == 0) {
                start = r.t_ms;
            }
            if (r.on != active && start != 0 && end == 0) {
                end = r.t_ms;
            }
        }
        ASSERT_NE(start, 0u);
        EXPECT_NEAR(double(end - start), 100.0, 20.0);
    }
}

TEST_F(CameraTest, SecondShotWithinTheMinimumIntervalWaitsForIt)
{
    HK_Camera &c = make(1);
    c.camera_params(0).interval_min.set(1.0f);
    c.init();
    ASSERT_TRUE(c.take_picture());
    const uint32_t first = Recorder::now_ms();
    run(300);
    // False means "not now", not "dropped": the request is kept, and the second entry in shots
    // below comes from it without another call.
    EXPECT_FALSE(c.take_picture()) << "deferred";
    run(1500);
    const std::vector<uint32_t> shots = rec.shots();
    ASSERT_EQ(shots.size(), 2u);
    // At the first update at or after the interval (20 ms updates).
    EXPECT_GE(shots[1] - first, 1000u);
    EXPECT_LE(shots[1] - first, 1020u);
}

TEST_F(CameraTest, StartCaptureTakesASeriesAtItsInterval)
{
    HK_Camera &c = make(1);
    c.init();
    // Camera 0 (all), every 2 s, three pictures.
    EXPECT_EQ(c.handle_command(2000, 0, 2.0f, 3.0f, 0, 0, 0, 0), HK_Camera::ACCEPTED);
    // Long enough to expose a series that ignores its count: pictures are due at 0, 2 and 4 s, and
    // a fourth would come at 6 s.
    run(9000);
    const std::vector<uint32_t> shots = rec.shots();
    ASSERT_EQ(shots.size(), 3u);
    for (size_t i = 1; i < shots.size(); i++) {
        EXPECT_NEAR(double(shots[i] - shots[i - 1]), 2000.0, 40.0) << i;
    }
    // Without an end (p3 0) until stopped.
    rec.pwm.clear();
    EXPECT_EQ(c.handle_command(2000, 1, 2.0f, 0.0f, 0, 0, 0, 0), HK_Camera::ACCEPTED);
    run(7000);
    EXPECT_EQ(c.handle_command(2001, 0, 0, 0, 0, 0, 0, 0), HK_Camera::ACCEPTED);
    // Had the stop not worked, pictures at 8 and 10 s would fall into this stretch.
    run(5000);
    EXPECT_EQ(rec.shots().size(), 4u) << "at 0, 2, 4 and 6 s, none after the stop";
}

TEST_F(CameraTest, BadSeriesAndCameraNumbersAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One command with its first three parameters and the expected answer; the other four
    // parameters are sent as 0.
    struct Case {
        uint16_t command;
        float p1, p2, p3;
        HK_Camera::Result result;
    };
    const Case cases[] = {
        // A negative or non-finite interval would fire on every update.
        {2000, 0, -1.0f, 5.0f, HK_Camera::FAILED},
        {2000, 0, nan, 5.0f, HK_Camera::FAILED},
        {2000, 0, inf, 0.0f, HK_Camera::FAILED},
        {2000, 0, 2.0f, nan, HK_Camera::FAILED},
        // Only cameras 1 and 2 exist (0: all).
        {2000, 3, 0.0f, 1.0f, HK_Camera::FAILED},
        {2000, 200, 2.0f, 3.0f, HK_Camera::FAILED},
        {2000, -1, 0.0f, 1.0f, HK_Camera::UNSUPPORTED},
        {2001, 3, 0, 0, HK_Camera::UNSUPPORTED},
        {2001, 2, 0, 0, HK_Camera::UNSUPPORTED}, // slot 2 is empty
        {2001, -1, 0, 0, HK_Camera::UNSUPPORTED},
        {2500, 3, 0, 0, HK_Camera::FAILED},
        {2500, 0, 0, 0, HK_Camera::FAILED}, // no video on a servo camera
        {532, 3, 0, 0, HK_Camera::DENIED},
        {532, 1, 0, 0, HK_Camera::UNSUPPORTED},
        {531, 1, 0, 0, HK_Camera::UNSUPPORTED},
        {42, 0, 0, 0, HK_Camera::UNSUPPORTED},
    };
    // DIGICAM_CONTROL with a shooting command far beyond an integer (or
    // NaN) is no shot and no trap.
    HK_Camera &c0 = make(1);
    c0.init();
    // Converting a float that is out of the integer's range, or NaN, to an integer is undefined in
    // C++, so these values have to be sorted out before any cast. 3.0e9 is just past the 32-bit
    // signed limit of about 2.147e9.
    for (float shot : {-1.7e38f, 3.0e9f, nan, inf}) {
        EXPECT_EQ(c0.handle_command(203, 0, 0, 0, 0, shot, shot, 0), HK_Camera::ACCEPTED) << shot;
        EXPECT_EQ(c0.handle_command(202, shot, shot, shot, shot, shot, shot, shot),
                  HK_Camera::ACCEPTED)
            << shot;
    }
    // Replaces the camera behind c0, which must not be used after this. The recorder is not
    // cleared, so a pulse sent for the commands above would still show in the final check.
    HK_Camera &c = make(1);
    c.init();
    for (const Case &k : cases) {
        EXPECT_EQ(c.handle_command(k.command, k.p1, k.p2, k.p3, 0, 0, 0, 0), k.result)
            << k.command << " " << k.p1 << " " << k.p2 << " " << k.p3;
    }
    // Gives a series or a postponed shot that was wrongly accepted the updates it needs to reach
    // the servo.
    run(2000);
    EXPECT_TRUE(rec.shots().empty()) << "no refused command took a picture";
}

TEST_F(CameraTest, DistanceTriggerNeedsAFixAndSkipsTheFirstLocation)
{
    HK_Camera &c = make(1);
    c.camera_params(0).trigg_dist.set(10.0f);
    c.init();
    const Location start = rec.here;
    // 1 m north per update; no fix for the first 20 m.
    uint32_t step = 0;
    // run() calls this before each update, so the update sees the new position and fix. step is
    // captured by reference and carries on from the first run() into the second.
    const auto drive = [&](uint32_t) {
        rec.here = start;
        // Offsets from the start each time, not from the last position, so the rounding to whole
        // 1e-7 degrees does not add up along the way.
        rec.here.offset(float(step), 0.0f);
        rec.fix = step >= 20;
        step++;
    };
    // Steps 0 to 19: the vehicle covers 19 m, more than the trigger distance, so the missing fix
    // is what holds the pictures back.
    run(20 * 20, drive);
    EXPECT_TRUE(rec.shots().empty()) << "no fix, no pictures";
    const uint32_t fixed_ms = Recorder::now_ms();
    run(56 * 20, drive); // from 20 m to 75 m
    // The first fixed location (20 m) is only stored; then a shot per
    // 10 m (within a metre: the positions are whole 1e-7 degrees).
    const std::vector<uint32_t> shots = rec.shots();
    // Ideally at 30, 40, 50, 60 and 70 m. If rounding made every shot one step late they would
    // fall at 31, 42, 53, 64 and 75 m, still five within the drive. A picture at the first fix
    // would make it six.
    ASSERT_EQ(shots.size(), 5u);
    EXPECT_NEAR(double(shots[0] - fixed_ms), 200.0, 20.0) << "10 m after the first fix";
    for (size_t i = 1; i < shots.size(); i++) {
        // 10 m at 1 m per 20 ms update.
        EXPECT_NEAR(double(shots[i] - shots[i - 1]), 200.0, 20.0) << i;
    }
}

TEST_F(CameraTest, DigicamControlMessageShootsOnItsShotField)
{
    HK_Camera &c = make(1);
    c.init();
    // DIGICAM_CONTROL's payload in wire order: extra_value (float), then
    // target system, target component, session, zoom_pos, zoom_step,
    // focus_lock, shot, command_id, extra_param.
    for (uint8_t shot : {0, 1}) {
        mavlink_message_t msg{};
        msg.msgid = 155;
        // Four bytes of float and nine single bytes. The shot field follows the float and six of
        // those bytes, hence index 10.
        msg.len = 13;
        msg.payload[10] = shot;
        c.handle_message(msg);
        // Lets a 0.1 s pulse end before the next message, so that a further shot would show as a
        // separate change in shots().
        run(200);
    }
    mavlink_message_t other{};
    other.msgid = 154;
    // The same byte is set under another message id: the id must be checked before the payload is
    // read as a shot.
    other.payload[10] = 1;
    c.handle_message(other);
    run(200);
    EXPECT_EQ(rec.shots().size(), 1u);
}

TEST_F(CameraTest, ShotWithoutFeedbackPinLogsCamAndFeedbackAtOnce)
{
    HK_Camera &c = make(1);
    c.init();
    ASSERT_TRUE(c.take_picture());
    // No update has run since the shot, so the record must have been written within take_picture()
    // itself.
    ASSERT_EQ(rec.records.size(), 1u);
    // ASSERT stops the test on a wrong size before unpack() reads by fixed offsets.
    ASSERT_EQ(rec.records[0].size(), 46u);
    const Record r = unpack(rec.records[0]);
    EXPECT_EQ(rec.records[0][0], 0xA3);
    EXPECT_EQ(rec.records[0][1], 0x95);
    EXPECT_EQ(r.id, HK_Camera_Backend::LOG_CAMERA_MSG);
    EXPECT_EQ(r.time_us, 1000000u);
    EXPECT_EQ(r.instance, 0);
    EXPECT_EQ(r.image, 1);
    EXPECT_EQ(r.gps_ms, 345600000u);
    EXPECT_EQ(r.gps_week, 2345);
    EXPECT_EQ(r.lat, -353632610);
    EXPECT_EQ(r.lng, 1491652300);
    EXPECT_EQ(r.alt, 58400);
    EXPECT_EQ(r.rel_alt, 1234);
    EXPECT_EQ(r.gps_alt, 58350);
    EXPECT_EQ(r.roll, -250);
    EXPECT_EQ(r.pitch, 410);
    EXPECT_EQ(r.yaw, 27150);
    EXPECT_EQ(rec.feedback_ready_count, 1u);

    // CAMERA_FEEDBACK in its own units: metres and degrees.
    struct Sent {
        uint8_t chan;
        mavlink_camera_feedback_t fb;
    };
    std::vector<Sent> sent;
    // The callback is a lambda without captures, which converts to a plain function pointer; the
    // vector therefore travels through the context pointer.
    const uint8_t n = c.send_feedback(
        2,
        [](void *ctx, uint8_t chan, const mavlink_camera_feedback_t &fb) {
            static_cast<std::vector<Sent> *>(ctx)->push_back({chan, fb});
        },
        &sent);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(sent.size(), 1u);
    const mavlink_camera_feedback_t &fb = sent[0].fb;
    EXPECT_EQ(sent[0].chan, 2);
    EXPECT_EQ(fb.time_usec, 1700000000000000ULL);
    EXPECT_EQ(fb.lat, -353632610);
    EXPECT_FLOAT_EQ(fb.alt_msl, 584.0f);
    EXPECT_FLOAT_EQ(fb.alt_rel, 12.34f);
    EXPECT_FLOAT_EQ(fb.roll, -2.5f);
    EXPECT_FLOAT_EQ(fb.pitch, 4.1f);
    EXPECT_FLOAT_EQ(fb.yaw, 271.5f);
    EXPECT_EQ(fb.img_idx, 1);
    EXPECT_EQ(fb.cam_idx, 0);
}

TEST_F(CameraTest, HotShoeFeedbackLogsTrigThenCamAtTheEdge)
{
    HK_Camera &c = make(1);
    c.camera_params(0).feedback_pin.set(54);
    c.init();
    ASSERT_TRUE(c.take_picture());
    hal_test::FakeGPIO &gpio = hal_test::drivers().gpio;
    ASSERT_EQ(gpio.attaches.size(), 1u);
    EXPECT_EQ(gpio.attaches[0].pin, 54);
    EXPECT_EQ(gpio.attaches[0].mode, HK_HAL::GPIO::INTERRUPT_RISING) << "polarity 1";
    // With a feedback pin the shot itself leaves just the TRIG record; the CAM record waits for
    // the edge.
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(unpack(rec.records[0]).id, HK_Camera_Backend::LOG_TRIGGER_MSG);
    EXPECT_EQ(rec.feedback_ready_count, 0u) << "no feedback before the exposure";

    // The hot shoe answers 30 ms later, between two updates.
    hal_test::set_time_us(1030000);
    // Plays the interrupt by calling the attached handler with the pin, its level and the time of
    // the edge.
    gpio.handler(54, true, 1030000);
    // The update runs 10 ms after the edge, so a record stamped with the update's time would read
    // 1040000 instead of 1030000.
    hal_test::set_time_us(1040000);
    c.update();
    ASSERT_EQ(rec.records.size(), 2u);
    const Record cam_rec = unpack(rec.records[1]);
    EXPECT_EQ(cam_rec.id, HK_Camera_Backend::LOG_CAMERA_MSG);
    EXPECT_EQ(cam_rec.time_us, 1030000u) << "stamped with the edge, not the update";
    EXPECT_EQ(cam_rec.image, 1);
    EXPECT_EQ(rec.feedback_ready_count, 1u);
    EXPECT_EQ(c.backend(0)->feedback_count(), 1u);
}

// What the status senders hand the link, per camera.
struct StatusLink {
    std::vector<mavlink_camera_information_t> info;
    std::vector<mavlink_camera_settings_t> settings;
    std::vector<mavlink_camera_capture_status_t> status;
    std::vector<uint8_t> chans;
    static void on_info(void *ctx, uint8_t chan, const mavlink_camera_information_t &m)
    {
        static_cast<StatusLink *>(ctx)->info.push_back(m);
        static_cast<StatusLink *>(ctx)->chans.push_back(chan);
    }
    static void on_settings(void *ctx, uint8_t chan, const mavlink_camera_settings_t &m)
    {
        static_cast<StatusLink *>(ctx)->settings.push_back(m);
        static_cast<StatusLink *>(ctx)->chans.push_back(chan);
    }
    static void on_status(void *ctx, uint8_t chan, const mavlink_camera_capture_status_t &m)
    {
        static_cast<StatusLink *>(ctx)->status.push_back(m);
        static_cast<StatusLink *>(ctx)->chans.push_back(chan);
    }
};

TEST_F(CameraTest, StatusMessagesDescribeAnImageOnlyCamera)
{
    // Without a camera nothing is sent.
    StatusLink none;
    HK_Camera &empty = make(0);
    empty.init();
    EXPECT_EQ(empty.send_camera_information(1, StatusLink::on_info, &none), 0u);
    EXPECT_EQ(empty.send_camera_settings(1, StatusLink::on_settings, &none), 0u);
    EXPECT_EQ(empty.send_camera_capture_status(1, StatusLink::on_status, &none), 0u);
    EXPECT_TRUE(none.chans.empty());

    HK_Camera &c = make(1);
    // A second camera in slot 1, so each sender must visit both and return 2.
    c.camera_params(1).type.set(2);
    c.init();
    StatusLink link;
    EXPECT_EQ(c.send_camera_information(2, StatusLink::on_info, &link), 2u);
    EXPECT_EQ(c.send_camera_settings(2, StatusLink::on_settings, &link), 2u);
    ASSERT_EQ(link.info.size(), 2u);
    for (const mavlink_camera_information_t &m : link.info) {
        EXPECT_EQ(m.time_boot_ms, Recorder::now_ms());
        EXPECT_EQ(m.flags, 2u) << "CAMERA_CAP_FLAGS_CAPTURE_IMAGE alone";
        // NaN compares unequal to everything, itself included, so it is tested with isnan() and
        // not EXPECT_EQ.
        EXPECT_TRUE(std::isnan(m.focal_length));
        EXPECT_TRUE(std::isnan(m.sensor_size_h));
        EXPECT_TRUE(std::isnan(m.sensor_size_v));
        EXPECT_EQ(m.resolution_h, 0);
        EXPECT_EQ(m.firmware_version, 0u);
        EXPECT_EQ(m.vendor_name[0], 0);
    }
    ASSERT_EQ(link.settings.size(), 2u);
    EXPECT_EQ(link.settings[0].mode_id, 0) << "CAMERA_MODE_IMAGE";
    EXPECT_TRUE(std::isnan(link.settings[0].zoomLevel));
    EXPECT_TRUE(std::isnan(link.settings[0].focusLevel));
    // Four entries, two cameras times two kinds of message, all on the channel the caller asked
    // for.
    for (uint8_t chan : link.chans) {
        EXPECT_EQ(chan, 2);
    }
}

TEST_F(CameraTest, CaptureStatusFollowsTheSeries)
{
    HK_Camera &c = make(1);
    c.init();
    // The steps run on one camera without a reset, so each starts from the state the last one left
    // and image_count is the total so far.
    struct Step {
        const char *what;
        uint16_t command; // 0: none
        float p2, p3;     // interval s, count
        uint32_t run_ms;
        uint8_t image_status; // 0 idle, 2 interval set
        float interval_s;
        int32_t image_count;
    };
    // The count traced: 1 after the single picture; the series of three takes its first at once,
    // giving 2, and the others 2 s and 4 s later, giving 4 within the next 5 s; the endless series
    // takes one at once, giving 5, and the stop adds none.
    const Step steps[] = {
        {"idle before any picture", 0, 0, 0, 0, 0, 0.0f, 0},
        {"one picture: idle again", 2000, 0, 1, 500, 0, 0.0f, 1},
        {"a counted series while it runs", 2000, 2, 3, 1000, 2, 2.0f, 2},
        {"the same series after its last picture", 0, 0, 0, 5000, 0, 0.0f, 4},
        {"a series without end", 2000, 1.5f, 0, 100, 2, 1.5f, 5},
        {"stopped", 2001, 0, 0, 100, 0, 0.0f, 5},
    };
    for (const Step &s : steps) {
        if (s.command != 0) {
            EXPECT_EQ(c.handle_command(s.command, 0, s.p2, s.p3, 0, 0, 0, 0), HK_Camera::ACCEPTED)
                << s.what;
        }
        run(s.run_ms);
        // A fresh link for each step, so status[0] is this step's message.
        StatusLink link;
        ASSERT_EQ(c.send_camera_capture_status(0, StatusLink::on_status, &link), 1u) << s.what;
        const mavlink_camera_capture_status_t &m = link.status[0];
        EXPECT_EQ(m.image_status, s.image_status) << s.what;
        // The interval falls back to 0 when a series ends, by its count or by the stop command.
        EXPECT_FLOAT_EQ(m.image_interval, s.interval_s) << s.what;
        EXPECT_EQ(m.image_count, s.image_count) << s.what;
        EXPECT_EQ(m.video_status, 0) << s.what;
        EXPECT_TRUE(std::isnan(m.available_capacity)) << s.what;
    }
}

} // namespace
