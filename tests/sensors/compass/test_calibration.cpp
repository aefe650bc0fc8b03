// The front end's calibration: the ground station's commands, starting
// refusals, a whole calibration through a driver's sample path with
// auto-save, and the progress and report messages on a link.
#include "core/notify/HK_NotifyState.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "sensors/compass/CompassCalibrator.hpp"
#include "sensors/compass/HK_CompassCalLink.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"
#include "tests/sensors/compass/Tumble.hpp"

#include <string>
#include <vector>

using namespace compass_test;

namespace {

typedef CompassCalibrator::Status Status;
// The two device ids every test here boots with. They take positions 0 and 1, so a mask of 3 names
// both and bit 2 (mask 4) names an empty position.
const int32_t A = i2c_id(0, 0x1C, 8);
const int32_t B = i2c_id(0, 0x10, 5);

// A link on channel 1 with settable space.
class FakeLink : public HK_CompassCalLink {
public:
    // Bytes the link claims to have free. The default is ample; a test lowers it to provoke the
    // refusal to send.
    uint16_t space = 1000;
    unsigned out_of_space = 0;
    mavlink_channel_t get_chan() const override { return MAVLINK_COMM_1; }
    uint16_t txspace() const override { return space; }
    uint8_t packet_overhead() const override { return 12; }
    void out_of_space_to_send() override { out_of_space++; }
};

// Builds a command as the ground station sends it. The position mask travels as a float: 1 is
// position 0, 3 is both, and 0 addresses all of them. In a start command a p3 of 1 asks for
// auto-save.
mavlink_command_int_t command(uint16_t cmd, float mask, float p2 = 0, float p3 = 0, float p4 = 0)
{
    mavlink_command_int_t c{};
    c.command = cmd;
    c.param1 = mask;
    c.param2 = p2;
    c.param3 = p3;
    c.param4 = p4;
    return c;
}

class Calibration : public CompassFixture {
protected:
    HK_MAVLinkTestIO io;

    void SetUp() override
    {
        CompassFixture::SetUp();
        // The MAVLink channel status is global to the process, so sequence numbers and half-parsed
        // frames would otherwise carry over from one test to the next.
        for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
            mavlink_reset_channel_status(c);
        }
        mavlink_set_channel_io(&io);
        boot({A, B});
        step(Vector3<float>(200.0f, 0.0f, 400.0f), 3);
    }
    void TearDown() override
    {
        // The library holds a bare pointer to io, a member of this fixture, so it must be dropped
        // before the fixture is destroyed.
        mavlink_set_channel_io(nullptr);
        CompassFixture::TearDown();
    }
    // Every message framed on channel 1 since the last call.
    std::vector<mavlink_message_t> sent()
    {
        std::vector<mavlink_message_t> out;
        for (uint8_t b : io.out[1]) {
            mavlink_message_t m;
            // Parsed on channel 2 because a channel's status holds both its parser state and its
            // send sequence; parsing on channel 1 would mix with the sender under test. The call
            // returns OK only at the byte that completes a valid frame.
            if (mavlink_parse_char(MAVLINK_COMM_2, b, &m) == MAVLINK_FRAMING_OK) {
                out.push_back(m);
            }
        }
        io.out[1].clear();
        return out;
    }
    // One driver sample per thread pass (1 ms), a 10 Hz read and a 100 Hz
    // supervision as the main loop would, until position 0 ends.
    Status tumble(Tumble &t, uint32_t max_ms = 60000, Rotation true_mount = ROTATION_NONE)
    {
        for (uint32_t k = 0; k < max_ms; k++) {
            // next() also writes the attitude into neighbours.dcm, so the attitude the calibrator
            // reads belongs to this very sample. Drawing a sample without feeding it would break
            // that pairing.
            const Vector3<float> raw = t.next(neighbours.dcm, true_mount);
            for (FakeCompassBackend *d : neighbours.drivers) {
                d->sample(raw);
            }
            // Called directly in place of a pass of the calibration thread, which keeps the order
            // of sample, fit and supervision the same in each run.
            compass->update_calibrators();
            sched.advance_us(1000);
            if (k % 100 == 0) {
                (void)compass->read();
            }
            if (k % 10 == 0) {
                compass->cal_update();
            }
            const Status s = compass->calibrator(0)->get_state().status;
            // Relies on the enum's order: SUCCESS and the ways of failing come after the waiting
            // and running states. A new running state must be placed before SUCCESS, or this loop
            // would end early.
            if (uint8_t(s) >= uint8_t(Status::SUCCESS)) {
                // The end can fall between two supervision ticks, for example at k = 1234, so one
                // more pass lets the supervision see it before the caller checks the outcome.
                compass->cal_update();
                return s;
            }
        }
        // Reached only on a timeout. The status is then still a waiting or running one, so the
        // caller's comparison with an ended status fails.
        return compass->calibrator(0)->get_state().status;
    }
};

TEST_F(Calibration, CommandsAnswerAndRefuse)
{
    struct Case {
        const char *name;
        mavlink_command_int_t cmd;
        bool armed;
        uint8_t result;
        const char *text; // null: none expected
    };
    // The mask must fit eight bits, so 300 and -1 are refused. Accept and cancel with mask 0
    // succeed even with nothing running, while a start naming only position 2 (mask 4) fails
    // because no compass is there.
    const Case cases[] = {
        {"mask above 255", command(42424, 300.0f), false, Compass::MAV_RESULT_FAILED, nullptr},
        {"negative mask", command(42424, -1.0f), false, Compass::MAV_RESULT_FAILED, nullptr},
        {"armed", command(42424, 0.0f), true, Compass::MAV_RESULT_FAILED,
         "Disarm to allow compass calibration"},
        {"accept, nothing started", command(42425, 0.0f), false, Compass::MAV_RESULT_ACCEPTED,
         nullptr},
        {"cancel all", command(42426, 0.0f), false, Compass::MAV_RESULT_ACCEPTED, nullptr},
        {"other command", command(42427, 1.0f), false, Compass::MAV_RESULT_FAILED, nullptr},
        {"an empty position in the mask", command(42424, 4.0f), false, Compass::MAV_RESULT_FAILED,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Texts pile up across cases, so they are cleared for the count below to cover this case
        // alone.
        texts().clear();
        neighbours.is_armed = c.armed;
        EXPECT_EQ(compass->handle_mag_cal_command(c.cmd), c.result);
        if (c.text != nullptr) {
            EXPECT_EQ(count_text(c.text), 1u);
        }
        EXPECT_FALSE(compass->is_calibrating());
    }
    // The refusals must come before a thread is asked for, so even the list of requested names
    // stays empty.
    EXPECT_TRUE(sched.thread_names.empty());
}

TEST_F(Calibration, StartRefusals)
{
    // A GPS fix required and missing.
    compass->_options.set(Compass::OPTION_CAL_REQUIRE_GPS);
    EXPECT_FALSE(compass->_start_calibration(0));
    EXPECT_EQ(count_text("Compass cal requires GPS lock"), 1u);
    compass->_options.set(0);
    // The thread cannot start: refused, and arming waits for a reboot.
    sched.threads_ok = false;
    EXPECT_FALSE(compass->_start_calibration(0));
    EXPECT_EQ(count_text("CompassCalibrator: Cannot start compass thread."), 1u);
    EXPECT_TRUE(compass->compass_cal_requires_reboot());
    sched.threads_ok = true;
    // A mask with one position that cannot start cancels the others.
    EXPECT_EQ(compass->handle_mag_cal_command(command(42424, 5.0f)), Compass::MAV_RESULT_FAILED);
    // Starts and stops are requests that the calibrators act on in their next update, so the state
    // is checked only after this call. Mask 5 is positions 0 and 2; the missing 2 takes 0 down
    // with it.
    compass->update_calibrators();
    EXPECT_FALSE(compass->is_calibrating());
    // Started: one thread, COMPASS_LEARN cleared.
    compass->_learn.set(1); // learning at rest (3 would take the compasses off yaw)
    EXPECT_EQ(compass->handle_mag_cal_command(command(42424, 3.0f)), Compass::MAV_RESULT_ACCEPTED);
    compass->update_calibrators();
    EXPECT_TRUE(compass->is_calibrating());
    EXPECT_EQ(compass->_get_cal_mask(), 3);
    EXPECT_EQ(compass->_learn.get(), 0);
    // The list is not cleared within this test, so it also covers the earlier start attempts.
    // Adding or removing a start above can change the expected count.
    EXPECT_EQ(sched.thread_names, std::vector<std::string>({"compasscal", "compasscal"}));
    // Accepting before success fails; cancelling stops both.
    EXPECT_EQ(compass->handle_mag_cal_command(command(42425, 0.0f)), Compass::MAV_RESULT_FAILED);
    compass->update_calibrators();
    EXPECT_EQ(compass->handle_mag_cal_command(command(42424, 3.0f)), Compass::MAV_RESULT_ACCEPTED);
    EXPECT_EQ(compass->handle_mag_cal_command(command(42426, 0.0f)), Compass::MAV_RESULT_ACCEPTED);
    compass->update_calibrators();
    EXPECT_FALSE(compass->is_calibrating());
    EXPECT_EQ(compass->_get_cal_mask(), 0);
}

// A whole calibration of both compasses through the drivers' sample path,
// saved by the supervision task, with progress and the final report on
// the link.
TEST_F(Calibration, TumbleSavesAndReports)
{
    // The field is about 470 mG strong. With the vehicle level and facing north, raw x is 150 +
    // 1.05 * 210 + 0.02 * 15 = 370.8, y is -90 + 0.02 * 210 + 0.95 * 15 = -71.55 and z is 60 + 420
    // = 480.
    const Distortion d = {{150.0, -90.0, 60.0}, {{1.05, 0.02, 0}, {0.02, 0.95, 0}, {0, 0, 1.0}}};
    const double earth[3] = {210.0, 15.0, 420.0};
    Tumble t(d, earth, 21);
    ASSERT_EQ(compass->handle_mag_cal_command(command(42424, 0.0f, 0.0f, 1.0f)),
              Compass::MAV_RESULT_ACCEPTED);
    FakeLink link;
    // Some way into the collection: progress of both positions.
    for (int k = 0; k < 200; k++) {
        const Vector3<float> raw = t.next(neighbours.dcm);
        for (FakeCompassBackend *dr : neighbours.drivers) {
            dr->sample(raw);
        }
        compass->update_calibrators();
        sched.advance_us(1000);
    }
    EXPECT_TRUE(compass->send_mag_cal_progress(link));
    std::vector<mavlink_message_t> msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    for (uint8_t i = 0; i < 2; i++) {
        mavlink_mag_cal_progress_t p;
        ASSERT_EQ(msgs[i].msgid, MAVLINK_MSG_ID_MAG_CAL_PROGRESS);
        mavlink_msg_mag_cal_progress_decode(&msgs[i], &p);
        EXPECT_EQ(p.compass_id, i);
        EXPECT_EQ(p.cal_mask, 3);
        EXPECT_EQ(p.cal_status, uint8_t(Status::RUNNING_STEP_ONE));
        EXPECT_EQ(p.attempt, 1);
        EXPECT_GT(p.completion_pct, 0);
        EXPECT_LE(p.completion_pct, 33);
    }
    // Too little space: nothing sent, counted.
    link.space = 12 + 26;
    EXPECT_FALSE(compass->send_mag_cal_progress(link));
    EXPECT_EQ(link.out_of_space, 1u);
    EXPECT_TRUE(sent().empty());
    link.space = 1000;

    ASSERT_EQ(tumble(t), Status::SUCCESS);
    // tumble() watches position 0 only, so position 1 may still be fitting. Samples go on for up
    // to 20 s of simulated time until neither is calibrating.
    for (int k = 0; k < 20000 && compass->is_calibrating(); k++) {
        compass->update_calibrators();
        const Vector3<float> raw = t.next(neighbours.dcm);
        for (FakeCompassBackend *dr : neighbours.drivers) {
            dr->sample(raw);
        }
        sched.advance_us(1000);
        if (k % 10 == 0) {
            compass->cal_update();
        }
    }
    compass->cal_update();
    // Auto-save: offsets are -hard iron, in the parameters.
    for (uint8_t i = 0; i < 2; i++) {
        // Offsets are added to the raw reading, hence the opposite sign: a hard iron of 150 on x
        // needs -150.
        const Vector3<float> ofs = compass->get_offsets(i);
        EXPECT_NEAR(ofs.x, -150.0f, 5.0f);
        EXPECT_NEAR(ofs.y, 90.0f, 5.0f);
        EXPECT_NEAR(ofs.z, -60.0f, 5.0f);
    }
    EXPECT_TRUE(compass->send_mag_cal_report(link));
    msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    for (uint8_t i = 0; i < 2; i++) {
        mavlink_mag_cal_report_t r;
        ASSERT_EQ(msgs[i].msgid, MAVLINK_MSG_ID_MAG_CAL_REPORT);
        mavlink_msg_mag_cal_report_decode(&msgs[i], &r);
        EXPECT_EQ(r.compass_id, i);
        EXPECT_EQ(r.cal_status, uint8_t(Status::SUCCESS));
        EXPECT_EQ(r.autosaved, 1);
        EXPECT_NEAR(r.ofs_x, -150.0f, 5.0f);
        EXPECT_LT(r.fitness, 32.0f);
    }
    EXPECT_EQ(HK_NotifyState::flags.compass_cal_running, 0);
}

// While armed the supervision saves nothing.
TEST_F(Calibration, ArmedSupervisionDoesNothing)
{
    const double earth[3] = {210.0, 15.0, 420.0};
    const Distortion d = {{100.0, 0.0, 0.0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Tumble t(d, earth, 23);
    ASSERT_TRUE(compass->_start_calibration(0, false, 0.0f));
    ASSERT_TRUE(compass->start_calibration_all(false, true, 0.0f, false));
    // Armed only once both calibrations have been started. The fit still runs to its end, and the
    // supervision passes inside tumble() must leave the offsets at zero.
    neighbours.is_armed = true;
    ASSERT_EQ(tumble(t), Status::SUCCESS);
    compass->cal_update();
    EXPECT_NEAR(compass->get_offsets(0).x, 0.0f, 1e-6f);
    neighbours.is_armed = false;
    // The finished result is kept while armed, so the same call saves it as soon as the vehicle is
    // disarmed.
    compass->cal_update();
    EXPECT_NEAR(compass->get_offsets(0).x, -100.0f, 5.0f);
}

// An external compass mounted at yaw 90 while COMPASS_ORIENT says 0: with
// AUTO_ROT 2 accepting saves orientation 2 and offsets of the true
// mounting; with AUTO_ROT 1 the calibration ends in status 6.
TEST_F(Calibration, AutoRotationOfAnExternalCompass)
{
    struct Case {
        int8_t auto_rot;
        Status expected;
        int8_t saved_orient;
    };
    const Case cases[] = {{2, Status::SUCCESS, 2}, {1, Status::BAD_ORIENTATION, 0}};
    const Distortion d = {{120.0, -60.0, 90.0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const double earth[3] = {210.0, 15.0, 420.0};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.auto_rot));
        // The framework has already run SetUp once and will run TearDown after the body, so
        // tearing down first keeps the calls paired while giving each case a fresh front end.
        TearDown();
        SetUp();
        compass->_state[0].external.set(2);
        compass->_rotate_auto.set(c.auto_rot);
        Tumble t(d, earth, 31);
        ASSERT_EQ(compass->handle_mag_cal_command(command(42424, 1.0f)),
                  Compass::MAV_RESULT_ACCEPTED);
        ASSERT_EQ(tumble(t, 60000, ROTATION_YAW_90), c.expected);
        // The start command did not ask for auto-save, so the result is accepted by hand. A
        // calibration that ended in a bad orientation must be refused and leave the saved
        // orientation at 0.
        const bool accepted = compass->_accept_calibration(0);
        EXPECT_EQ(accepted, c.expected == Status::SUCCESS);
        EXPECT_EQ(compass->_state[0].orientation.get(), c.saved_orient);
        if (accepted) {
            EXPECT_TRUE(store->saved(compass->_state[0].orientation));
            bool found = false;
            for (const std::string &s : texts()) {
                // rfind with position 0 is a prefix test; the rest of the text varies with the
                // fit.
                found = found || s.rfind("Mag(0) new orientation: 2 was 0 ", 0) == 0;
            }
            EXPECT_TRUE(found);
            // The chip itself sees the hard iron turned, as (-60, -120, 90). Offsets left in the
            // old orientation would be near (60, 120, -90), so these values show that they were
            // turned along with the new mounting.
            EXPECT_NEAR(compass->get_offsets(0).x, -120.0f, 5.0f);
            EXPECT_NEAR(compass->get_offsets(0).y, 60.0f, 5.0f);
            EXPECT_NEAR(compass->get_offsets(0).z, -90.0f, 5.0f);
        }
    }
}

} // namespace
