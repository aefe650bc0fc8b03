// The common command table over a fake port: each command's result with
// and without its owner, armed and disarmed; home and its messages; the
// mode-setting message; RC override and the manual-control rule; the radio
// slow-down. Expected results are the MAVLink MAV_RESULT values
// (0 accepted, 1 temporarily rejected, 2 denied, 3 unsupported, 4 failed).

#include "gcs/GCS_MAVLINK_InProgress.hpp"
#include "tests/gcs/GcsFixture.hpp"
#include "tests/io/rc/ChannelsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using gcs_test::LinkFixture;
using gcs_test::TestLink;

class CommandTest : public LinkFixture {
protected:
    void send_int(const mavlink_command_int_t &in)
    {
        mavlink_command_int_t c = in;
        c.target_system = 1;
        c.target_component = 1;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_INT_LEN];
        mavlink_msg_command_int_pack_payload(payload, &c);
        receive(MAVLINK_MSG_ID_COMMAND_INT, payload);
        front->update_receive();
    }
    void send_long(const mavlink_command_long_t &in)
    {
        mavlink_command_long_t c = in;
        c.target_system = 1;
        c.target_component = 1;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
        mavlink_msg_command_long_pack_payload(payload, &c);
        receive(MAVLINK_MSG_ID_COMMAND_LONG, payload);
        front->update_receive();
    }
    template <typename T>
    std::vector<T> decoded(uint32_t msgid, void (*decode)(const mavlink_message_t *, T *))
    {
        std::vector<T> out;
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == msgid) {
                T t;
                decode(&m, &t);
                out.push_back(t);
            }
        }
        return out;
    }
    std::vector<mavlink_command_ack_t> acks()
    {
        return decoded<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK,
                                              mavlink_msg_command_ack_decode);
    }
    std::string texts()
    {
        std::string out;
        for (const mavlink_statustext_t &t : sent_texts()) {
            out += std::string(t.text, strnlen(t.text, sizeof(t.text))) + "|";
        }
        return out;
    }
    void set_armed(bool armed) { hal.util->set_soft_armed(armed); }
};

TEST_F(CommandTest, EachCommandAnswersByItsOwnerAndTheArmedState)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool armed;
        bool owners; // the seams answer (home, arming, compass, pre-arm)
        bool owner_answer;
        uint16_t command;
        float p1, p2, p3;
        int32_t x;
        uint8_t result;
        const char *calls; // owner calls, joined by '|'
        const char *text;  // texts sent, joined by '|'
    };
    const Case cases[] = {
        // arming: the checks decide; 21196 skips them; 0.5 is neither
        {false, false, true, 400, 1, 0, 0, 0, MAV_RESULT_FAILED, "arm|", ""},
        {false, true, true, 400, 1, 0, 0, 0, MAV_RESULT_ACCEPTED, "arm|", ""},
        {false, true, false, 400, 1, 0, 0, 0, MAV_RESULT_FAILED, "arm|", ""},
        {false, true, true, 400, 1, 21196, 0, 0, MAV_RESULT_ACCEPTED, "arm forced|", ""},
        {false, true, true, 400, 0.5f, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 400, 0, 0, 0, 0, MAV_RESULT_ACCEPTED, "", ""}, // already disarmed
        {true, false, true, 400, 1, 0, 0, 0, MAV_RESULT_ACCEPTED, "", ""},  // already armed
        {true, true, true, 400, 0, 0, 0, 0, MAV_RESULT_ACCEPTED, "disarm|", ""},
        {true, true, true, 400, 0, 21196, 0, 0, MAV_RESULT_ACCEPTED, "disarm forced|", ""},
        {true, false, true, 400, 0, 0, 0, 0, MAV_RESULT_FAILED, "disarm|", ""},
        // pre-arm checks
        {false, false, true, 401, 0, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, true, true, 401, 0, 0, 0, 0, MAV_RESULT_ACCEPTED, "", ""},
        {true, true, true, 401, 0, 0, 0, 0, MAV_RESULT_TEMPORARILY_REJECTED, "", ""},
        // calibration: refused armed; x = 3 unknown unless the compass
        // accepts its stored calibration (param2 76); gyro and baro need
        // their sensors, which this program has none of
        {true, true, true, 241, 1, 0, 0, 0, MAV_RESULT_FAILED, "", "Disarm to allow calibration|"},
        {false, false, true, 241, 0, 0, 0, 3, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, true, true, 241, 0, 76, 0, 3, MAV_RESULT_ACCEPTED, "", ""},
        {false, false, true, 241, 0, 76, 0, 3, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 241, 1, 0, 0, 0, MAV_RESULT_FAILED, "", ""},
        {false, false, true, 241, 0, 0, 1, 0, MAV_RESULT_FAILED, "", ""},
        {false, false, true, 241, 0, 0, 0, 1, MAV_RESULT_FAILED, "", ""},
        {false, false, true, 42429, 1, 0, 0, 0, MAV_RESULT_FAILED, "", ""}, // no calibrator
        // storage: erasing is refused armed, other actions denied
        {true, false, true, 245, 2, 0, 0, 0, MAV_RESULT_TEMPORARILY_REJECTED, "", ""},
        {false, false, true, 245, 1, 0, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 245, nan, 0, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 526, 1, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {true, false, true, 526, 1, 1, 0, 0, MAV_RESULT_TEMPORARILY_REJECTED, "", ""},
        // boot loader and debugger codes
        {true, false, true, 42650, 0, 0, 0, GCS_MAVLINK::FLASH_BOOTLOADER_CODE, MAV_RESULT_FAILED,
         "", ""},
        {false, false, true, 42650, 0, 0, 0, 0, MAV_RESULT_FAILED, "", "Magic not set|"},
        {false, false, true, 42650, 0, 0, 0, GCS_MAVLINK::FLASH_BOOTLOADER_CODE, MAV_RESULT_FAILED,
         "", ""}, // the fake board has no embedded boot loader
        {false, false, true, 42700, 0, 0, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 42700, float(GCS_MAVLINK::DEBUG_TRAP_CODE), 0, 0, 0,
         MAV_RESULT_UNSUPPORTED, "", ""},
        // capabilities only for param1 1
        {false, false, true, 520, 0, 0, 0, 0, MAV_RESULT_FAILED, "", ""},
        {false, false, true, 520, 1, 0, 0, 0, MAV_RESULT_ACCEPTED, "", ""},
        // modes: without custom-mode bit or safety request DENIED; no vehicle FAILED
        {false, false, true, 176, 0, 4, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 176, 128, 2, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 176, 1, 4, 0, 0, MAV_RESULT_FAILED, "", ""},
        {false, false, true, 176, nan, 4, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 176, 1, -1, 0, 0, MAV_RESULT_DENIED, "", ""},
        // source sets 1..3, no estimator here
        {false, false, true, 42007, 0, 0, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 42007, 4, 0, 0, 0, MAV_RESULT_DENIED, "", ""},
        {false, false, true, 42007, 2, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        // owners this vehicle lacks
        {false, false, true, 42424, 0, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 185, 1, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 224, 1, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 601, 1, 0, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        // servos and relays without the outputs' events
        {false, false, true, 183, 5, 1500, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 184, 5, 1500, 2, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 181, 0, 1, 0, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 182, 0, 2, 1, 0, MAV_RESULT_UNSUPPORTED, "", ""},
        {false, false, true, 42651, 1, 50, 0, 0, MAV_RESULT_FAILED, "", ""}, // no battery
        {false, false, true, 218, 1, 3, 0, 0, MAV_RESULT_DENIED, "", ""},    // position 3
        {false, false, true, 218, 1, 2, 0, 0, MAV_RESULT_FAILED, "", ""},    // no channels
        {false, false, true, 410, 0, 0, 0, 0, MAV_RESULT_FAILED, "", ""},    // no home
    };
    for (const Case &c : cases) {
        set_armed(c.armed);
        link().owners = c.owners;
        link().owner_answer = c.owner_answer;
        link().calls.clear();
        port.bytes.clear();
        mavlink_command_int_t cmd = {};
        cmd.command = c.command;
        cmd.param1 = c.p1;
        cmd.param2 = c.p2;
        cmd.param3 = c.p3;
        cmd.x = c.x;
        send_int(cmd);
        front->service_statustext();
        const std::vector<mavlink_command_ack_t> got = acks();
        const std::string where = std::to_string(c.command) + " p1 " + std::to_string(c.p1) +
                                  " p2 " + std::to_string(c.p2) + " x " + std::to_string(c.x) +
                                  (c.armed ? " armed" : "");
        ASSERT_EQ(got.size(), 1U) << where;
        EXPECT_EQ(got[0].result, c.result) << where;
        std::string calls;
        for (const std::string &s : link().calls) {
            calls += s + "|";
        }
        EXPECT_EQ(calls, c.calls) << where;
        EXPECT_EQ(texts(), c.text) << where;
    }
    set_armed(false);
}

TEST_F(CommandTest, ErasingParametersAnnouncesIt)
{
    mavlink_command_int_t cmd = {};
    cmd.command = MAV_CMD_PREFLIGHT_STORAGE;
    cmd.param1 = 2;
    send_int(cmd);
    front->service_statustext();
    ASSERT_EQ(acks().size(), 1U);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_ACCEPTED);
    EXPECT_EQ(texts(), "All parameters reset, reboot board|");
}

// One long-running command at a time for all links: while the slot is
// taken a format is TEMPORARILY_REJECTED; the running task's answer goes to
// its own requester once its owner is polled (at most once a second).
TEST_F(CommandTest, LongCommandsShareOneSlot)
{
    GCS_MAVLINK_InProgress::reset();
    mavlink_command_int_t format = {};
    format.command = MAV_CMD_STORAGE_FORMAT;
    format.param1 = 1;
    format.param2 = 1;
    // This program's file system has no card: the format cannot start and
    // the slot is freed again.
    send_int(format);
    ASSERT_EQ(acks().size(), 1U);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_FAILED);
    port.bytes.clear();
    send_int(format);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_FAILED) << "the slot was not freed";

    hal_test::set_time_us(3000000);
    GCS_MAVLINK_InProgress *task = GCS_MAVLINK_InProgress::get_task(
        1234, GCS_MAVLINK_InProgress::Type::AIRSPEED_CAL, 77, 88, MAVLINK_COMM_0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(GCS_MAVLINK_InProgress::get_task(1, GCS_MAVLINK_InProgress::Type::SD_FORMAT, 1, 1,
                                               MAVLINK_COMM_0),
              nullptr);
    port.bytes.clear();
    send_int(format);
    ASSERT_EQ(acks().size(), 1U);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_TEMPORARILY_REJECTED);

    // No airspeed sensor here: the poll concludes FAILED to system 77/88.
    port.bytes.clear();
    GCS_MAVLINK_InProgress::check_tasks();
    ASSERT_EQ(acks().size(), 1U);
    EXPECT_EQ(acks()[0].command, 1234);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_FAILED);
    EXPECT_EQ(acks()[0].target_system, 77);
    EXPECT_EQ(acks()[0].target_component, 88);
    EXPECT_NE(GCS_MAVLINK_InProgress::get_task(1, GCS_MAVLINK_InProgress::Type::SD_FORMAT, 1, 1,
                                               MAVLINK_COMM_0),
              nullptr)
        << "concluded tasks free the slot";
    GCS_MAVLINK_InProgress::reset();
}

// DO_SET_HOME: param1 1, or x = y = 0, is "here"; otherwise param1 must be
// 0 and the location usable. COMMAND_LONG carries the location in degrees
// (DO_SET_HOME in the global frame, absolute altitude).
TEST_F(CommandTest, SetHomeTakesHereOrAUsableLocation)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float p1, lat_deg, lng_deg, alt_m;
        uint8_t result;
        const char *call;
    };
    const Case cases[] = {
        {1, 47.5f, 8.5f, 100, MAV_RESULT_ACCEPTED, "home here locked"},
        {0, 0, 0, 100, MAV_RESULT_ACCEPTED, "home here locked"}, // not 0 deg / 0 deg
        {0, 47.5f, 8.5f, 100, MAV_RESULT_ACCEPTED, "home 475000000 85000000 10000 locked"},
        {0, -35.25f, 149.125f, -20, MAV_RESULT_ACCEPTED, "home -352500000 1491250000 -2000 locked"},
        {0, 47.5f, 8.5f, 83001, MAV_RESULT_DENIED, ""},
        {0, 47.5f, 8.5f, nan, MAV_RESULT_DENIED, ""},
        {2, 47.5f, 8.5f, 100, MAV_RESULT_FAILED, ""},
    };
    link().owners = true;
    for (const Case &c : cases) {
        link().calls.clear();
        port.bytes.clear();
        mavlink_command_long_t cmd = {};
        cmd.command = MAV_CMD_DO_SET_HOME;
        cmd.param1 = c.p1;
        cmd.param5 = c.lat_deg;
        cmd.param6 = c.lng_deg;
        cmd.param7 = c.alt_m;
        send_long(cmd);
        ASSERT_EQ(acks().size(), 1U);
        EXPECT_EQ(acks()[0].result, c.result) << c.p1 << " " << c.lat_deg << " " << c.alt_m;
        const std::string call = link().calls.empty() ? "" : link().calls[0];
        EXPECT_EQ(call, c.call);
    }
}

// GET_HOME_POSITION: HOME_POSITION always, GPS_GLOBAL_ORIGIN only with an
// origin; without one the local x/y/z are unknown (NaN).
TEST_F(CommandTest, HomePositionWithAndWithoutAnOrigin)
{
    hal_test::set_time_us(2000000);
    link().have_home = true;
    link().home = Location(475010000, 85000000, 50000, Location::AltFrame::ABSOLUTE);
    mavlink_command_int_t cmd = {};
    cmd.command = MAV_CMD_GET_HOME_POSITION;
    send_int(cmd);
    front->update_send();
    ASSERT_EQ(acks().size(), 1U);
    EXPECT_EQ(acks()[0].result, MAV_RESULT_ACCEPTED);
    auto homes = decoded<mavlink_home_position_t>(MAVLINK_MSG_ID_HOME_POSITION,
                                                  mavlink_msg_home_position_decode);
    ASSERT_EQ(homes.size(), 1U);
    EXPECT_EQ(homes[0].latitude, 475010000);
    EXPECT_EQ(homes[0].longitude, 85000000);
    EXPECT_EQ(homes[0].altitude, 500000); // mm
    EXPECT_TRUE(std::isnan(homes[0].x) && std::isnan(homes[0].y) && std::isnan(homes[0].z));
    EXPECT_EQ(decoded<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN,
                                                   mavlink_msg_gps_global_origin_decode)
                  .size(),
              0U);

    // Origin 0.001 deg south of home and 10 m lower: home is one
    // thousandth of a degree of the WGS-84 equator's arc north (2 pi
    // 6378137 m / 360 000 = 111.32 m) and 10 m up.
    link().have_origin = true;
    link().origin = Location(475000000, 85000000, 49000, Location::AltFrame::ABSOLUTE);
    port.bytes.clear();
    send_int(cmd);
    front->update_send();
    homes = decoded<mavlink_home_position_t>(MAVLINK_MSG_ID_HOME_POSITION,
                                             mavlink_msg_home_position_decode);
    ASSERT_EQ(homes.size(), 1U);
    const double arc_m = 2.0 * M_PI * 6378137.0 / 360.0 * 0.001;
    EXPECT_NEAR(homes[0].x, arc_m, 0.01);
    EXPECT_NEAR(homes[0].y, 0.0, 0.01);
    EXPECT_NEAR(homes[0].z, -10.0, 1e-4); // down is positive
    const auto origins = decoded<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN,
                                                              mavlink_msg_gps_global_origin_decode);
    ASSERT_EQ(origins.size(), 1U);
    EXPECT_EQ(origins[0].latitude, 475000000);
    EXPECT_EQ(origins[0].altitude, 490000);
}

// SET_MODE answers with a COMMAND_ACK whose command is the message id 11.
TEST_F(CommandTest, SetModeMessageIsAnsweredAsCommandEleven)
{
    struct Case {
        uint8_t base_mode;
        uint32_t custom_mode;
        uint8_t result;
    };
    const Case cases[] = {
        {0, 4, MAV_RESULT_DENIED},
        {1, 4, MAV_RESULT_FAILED}, // no vehicle in this program to take the mode
        {128, 7, MAV_RESULT_DENIED},
    };
    for (const Case &c : cases) {
        port.bytes.clear();
        mavlink_set_mode_t m = {};
        m.target_system = 1;
        m.base_mode = c.base_mode;
        m.custom_mode = c.custom_mode;
        uint8_t payload[MAVLINK_MSG_ID_SET_MODE_LEN];
        mavlink_msg_set_mode_pack_payload(payload, &m);
        receive(MAVLINK_MSG_ID_SET_MODE, payload);
        front->update_receive();
        ASSERT_EQ(acks().size(), 1U);
        EXPECT_EQ(acks()[0].command, 11);
        EXPECT_EQ(acks()[0].result, c.result) << unsigned(c.base_mode);
    }
}

// ---- overrides

class OverrideTest : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        for (RC_Channel &ch : channels.chans) {
            HK_Param::setup_object_defaults(&ch, RC_Channel::var_info);
        }
        channels.set_override_time(-1.0f); // overrides never time out here
        hal_test::set_time_us(5000000);
    }
    // The pulse channel i (0-based) reads now: its override, else 0.
    uint16_t pulse(uint8_t i)
    {
        (void)channels.read_input();
        const RC_Channel &ch = channels.chans[i];
        return ch.has_override() ? uint16_t(ch.get_radio_in()) : 0;
    }
    void send_override(const mavlink_rc_channels_override_t &in, uint8_t sysid = 255)
    {
        mavlink_rc_channels_override_t o = in;
        o.target_system = 1;
        uint8_t payload[MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE_LEN];
        mavlink_msg_rc_channels_override_pack_payload(payload, &o);
        receive(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE, payload, sysid);
        front->update_receive();
    }
    rc_test::TestChannels channels;
};

TEST_F(OverrideTest, RcOverrideFieldsFollowTheirRanges)
{
    // Start from overrides on channels 1, 2, 9 and 10.
    mavlink_rc_channels_override_t o = {};
    o.chan1_raw = 1500;
    o.chan2_raw = 1400;
    o.chan9_raw = 1600;
    o.chan10_raw = 1700;
    send_override(o);
    EXPECT_EQ(pulse(0), 1500);
    EXPECT_EQ(pulse(8), 1600);
    EXPECT_EQ(front->gcs_heartbeat_seen_ms(), 5000U) << "an override counts as the station's";

    struct Case {
        uint8_t field; // 1-based channel field
        uint16_t value;
        uint8_t channel; // 0-based channel to read
        uint16_t expected;
    };
    const Case cases[] = {
        {1, 0, 0, 0},         // 0 on channels 1-8 releases
        {2, 65535, 1, 1400},  // 65535 leaves it alone
        {9, 0, 8, 1600},      // 0 on 9-16 leaves it alone (an absent extension)
        {10, 65534, 9, 0},    // 65534 releases
        {16, 1234, 15, 1234}, // the last channel
        {17, 1234, 15, 1234}, // 17 and 18 go nowhere
    };
    for (const Case &c : cases) {
        mavlink_rc_channels_override_t m = {};
        uint16_t *fields[] = {&m.chan1_raw,  &m.chan2_raw,  &m.chan3_raw,  &m.chan4_raw,
                              &m.chan5_raw,  &m.chan6_raw,  &m.chan7_raw,  &m.chan8_raw,
                              &m.chan9_raw,  &m.chan10_raw, &m.chan11_raw, &m.chan12_raw,
                              &m.chan13_raw, &m.chan14_raw, &m.chan15_raw, &m.chan16_raw,
                              &m.chan17_raw, &m.chan18_raw};
        // Fields not under test: 65535 on 1-8 and 0 on 9-18 both mean "leave alone".
        for (uint8_t i = 0; i < 8; i++) {
            *fields[i] = 65535;
        }
        *fields[c.field - 1] = c.value;
        send_override(m);
        EXPECT_EQ(pulse(c.channel), c.expected) << "field " << unsigned(c.field);
    }
}

TEST_F(OverrideTest, OnlyTheGroundStationOverridesAtAnyEnforcement)
{
    for (bool enforce : {false, true}) {
        link().enforce = enforce;
        mavlink_rc_channels_override_t o = {};
        o.chan3_raw = enforce ? 1300 : 1350;
        send_override(o, 42);
        EXPECT_EQ(pulse(2), 0) << "enforce " << enforce;
    }
}

// MANUAL_CONTROL reaches the vehicle's axes only from the ground station
// and only when addressed to this system, whatever SYSID_ENFORCE says; it
// also counts as the station's sign of life.
TEST_F(CommandTest, ManualControlFromTheGroundStationToThisSystemOnly)
{
    struct Case {
        bool enforce;
        uint8_t sysid;
        uint8_t target;
        bool reaches;
    };
    const Case cases[] = {
        {false, 255, 1, true},  {true, 255, 1, true},   // the ground station
        {false, 42, 1, false},  {true, 42, 1, false},   // another system
        {false, 255, 2, false}, {false, 255, 0, false}, // another or no target
    };
    uint64_t now_us = 4000000;
    for (const Case &c : cases) {
        link().enforce = c.enforce;
        link().calls.clear();
        now_us += 100000;
        hal_test::set_time_us(now_us);
        const uint32_t seen_before = front->gcs_heartbeat_seen_ms();
        mavlink_manual_control_t m = {};
        m.target = c.target;
        m.y = -300;
        m.z = 700;
        uint8_t payload[MAVLINK_MSG_ID_MANUAL_CONTROL_LEN];
        mavlink_msg_manual_control_pack_payload(payload, &m);
        receive(MAVLINK_MSG_ID_MANUAL_CONTROL, payload, c.sysid);
        front->update_receive();
        const std::string want = "manual -300 700 at " + std::to_string(now_us / 1000);
        EXPECT_EQ(link().calls.size(), c.reaches ? 1U : 0U)
            << unsigned(c.sysid) << " -> " << unsigned(c.target);
        if (c.reaches && !link().calls.empty()) {
            EXPECT_EQ(link().calls[0], want);
            EXPECT_EQ(front->gcs_heartbeat_seen_ms(), uint32_t(now_us / 1000));
        } else {
            EXPECT_EQ(front->gcs_heartbeat_seen_ms(), seen_before);
        }
    }
}

// manual_override: min + (max - min) x (offset +- value) / scaler over the
// channel's 1100..1900 default range; 32767 releases.
TEST_F(OverrideTest, ManualOverrideScalesIntoTheChannelRange)
{
    struct Case {
        int16_t value;
        uint16_t offset;
        float scaler;
        bool reversed;
        uint16_t expected;
    };
    const Case cases[] = {
        {0, 1000, 2000.0f, false, 1500},     // centre
        {1000, 1000, 2000.0f, false, 1900},  // full positive
        {-1000, 1000, 2000.0f, false, 1100}, // full negative
        {1000, 1000, 2000.0f, true, 1100},   // reversed
        {500, 0, 1000.0f, false, 1500},      // throttle-style, half
        {32767, 0, 1000.0f, false, 0},       // released
    };
    for (const Case &c : cases) {
        TestLink::manual_override(&channels.chans[0], c.value, c.offset, c.scaler, 5000,
                                  c.reversed);
        EXPECT_EQ(pulse(0), c.expected) << c.value << " " << c.reversed;
    }
    TestLink::manual_override(nullptr, 0, 0, 1.0f, 5000); // no channel: nothing
}

// PREFLIGHT_CALIBRATION param4 holds the transmitter calibration flag for
// the arming checks: a positive value sets it and any other clears it,
// whatever else the command asks; the answer is x's alone.
TEST_F(OverrideTest, CalibrationParam4HoldsTheTransmitterCalibrationFlag)
{
    struct Case {
        const char *what;
        float param4;
        float x; // param5
        bool calibrating;
        uint8_t result;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"start, nothing else", 1.0f, 0.0f, true, MAV_RESULT_UNSUPPORTED},
        {"still calibrating", 1.0f, 0.0f, true, MAV_RESULT_UNSUPPORTED},
        {"end", 0.0f, 0.0f, false, MAV_RESULT_UNSUPPORTED},
        {"start with a stored accelerometer calibration", 1.0f, 76.0f, true,
         MAV_RESULT_FAILED}, // no inertial sensor here
        {"NaN ends it", nan, 0.0f, false, MAV_RESULT_UNSUPPORTED},
        {"a small positive value starts it", 0.5f, 0.0f, true, MAV_RESULT_UNSUPPORTED},
        {"negative ends it", -1.0f, 0.0f, false, MAV_RESULT_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        port.bytes.clear();
        mavlink_command_long_t cmd = {};
        cmd.command = MAV_CMD_PREFLIGHT_CALIBRATION;
        cmd.param4 = c.param4;
        cmd.param5 = c.x;
        send_long(cmd);
        EXPECT_EQ(channels.gcs_calibrating(), c.calibrating) << c.what;
        ASSERT_EQ(acks().size(), 1U) << c.what;
        EXPECT_EQ(acks()[0].result, c.result) << c.what;
    }
    // Armed, the command is refused before it touches the flag.
    set_armed(true);
    mavlink_command_long_t cmd = {};
    cmd.command = MAV_CMD_PREFLIGHT_CALIBRATION;
    cmd.param4 = 1.0f;
    send_long(cmd);
    EXPECT_FALSE(channels.gcs_calibrating());
    set_armed(false);
}

// ---- radio slow-down

TEST(RadioSlowdown, FreeBufferMovesTheSlowdown)
{
    struct Case {
        uint16_t before_ms;
        uint8_t txbuf_pct;
        uint16_t after_ms;
    };
    const Case cases[] = {
        {0, 0, 60},     {0, 19, 60},     {1990, 10, 2050}, {2000, 10, 2000}, // below 20 %
        {0, 20, 20},    {0, 49, 20},     {2000, 30, 2000},                   // 20..49 %
        {300, 50, 300}, {300, 90, 300},                                      // 50..90 %
        {300, 91, 280}, {300, 95, 280},  {10, 93, 0},      {2100, 95, 2080}, // 91..95 %
        {300, 96, 260}, {200, 100, 180}, {201, 100, 161},  {10, 100, 0},     // above 95 %
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GCS_MAVLINK::next_stream_slowdown_ms(c.before_ms, c.txbuf_pct), c.after_ms)
            << c.before_ms << " ms at " << unsigned(c.txbuf_pct) << " %";
    }
}

} // namespace
