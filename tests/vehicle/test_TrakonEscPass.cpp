// The ESC configuration passthrough on the booted vehicle: its handler
// sits on the link of SERVO_BLH_PORT (serial 1, this board's first link); while a configurator's
// session holds the port or the motors no arm gets through, not even a forced one with the arming
// checks off; the session's end gives arming back.
#include "tests/scenario/VehicleFixture.hpp"

#include <vector>

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

// The fixture's neighbours leave the outputs' start-up out: the first
// loop runs it as the firmware's do after the vehicle's own start.
class TrakonEscPass : public TrakonFixture {
protected:
    void start_outputs(Trakon &t)
    {
        if (!outputs_started) {
            outputs_started = true;
            t.outputs.srv_init(50);
        }
    }
    bool outputs_started = false;
};

// MSP request cmd with payload (framing '$' 'M' '<', XOR of length,
// command and payload).
std::vector<uint8_t> msp_request(uint8_t cmd, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f = {'$', 'M', '<', uint8_t(payload.size()), cmd};
    uint8_t x = uint8_t(payload.size()) ^ cmd;
    for (uint8_t b : payload) {
        f.push_back(b);
        x ^= b;
    }
    f.push_back(x);
    return f;
}

TEST_F(TrakonEscPass, ASessionRefusesEveryArmUntilItEnds)
{
    struct Case {
        const char *name;
        const char *params;
        bool forced;
    };
    const Case cases[] = {
        {"checks on", "", false},
        {"checks off", "ARMING_CHECK 0\n", false},
        {"forced", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        outputs_started = false;
        defaults += "SERVO_BLH_AUTO 1\nSERVO_BLH_PORT 1\nSERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\n";
        defaults += c.params;
        bool installed = false, taken = false, active = false, armed_in_session = true;
        bool armed_after = false, active_after = true, started = false, ended = false;
        each_loop = [&](Trakon &t) {
            start_outputs(t);
            const uint32_t now = HK_HAL::millis();
            HK_BLHeli &blh = t.outputs.srv.blheli();
            HK_HAL::UARTDriver *port = t.serial_manager.get_serial_by_id(1);
            if (!started && now >= 6000) {
                started = true;
                installed = t.gcs_front.chan(0) != nullptr &&
                            t.gcs_front.chan(0)->has_alternative_protocol();
                // MSP_MOTOR (the motors' pulses) takes the port.
                for (uint8_t b : msp_request(104, {})) {
                    taken = blh.protocol_handler(b, port) || taken;
                }
                active = blh.passthrough_active();
                armed_in_session = t.arming.arm(HK_Arming::Method::MAVLINK, !c.forced);
            }
            if (started && !ended && now >= 7500) {
                ended = true;
                // A ground station's frame on the port ends the session.
                blh.mavlink_frame_seen(port);
                active_after = blh.passthrough_active();
                armed_after = t.arming.arm(HK_Arming::Method::MAVLINK, false);
            }
        };
        run(9000000);
        EXPECT_TRUE(installed) << "the handler is on the link of serial 1";
        EXPECT_TRUE(taken);
        EXPECT_TRUE(active);
        EXPECT_FALSE(armed_in_session);
        EXPECT_GE(count_text("Arm: ESC passthrough active"), 1u);
        EXPECT_FALSE(active_after);
        EXPECT_TRUE(armed_after) << "a forced arm after the session";
    }
}

TEST_F(TrakonEscPass, ThePreArmPassNamesTheSession)
{
    defaults += "SERVO_BLH_AUTO 1\nSERVO_BLH_PORT 1\nSERVO1_FUNCTION 73\n";
    bool started = false, before = false, during = true;
    each_loop = [&](Trakon &t) {
        start_outputs(t);
        if (!started && HK_HAL::millis() >= 6000) {
            started = true;
            before = count_text("PreArm: ESC passthrough active") == 0;
            HK_HAL::UARTDriver *port = t.serial_manager.get_serial_by_id(1);
            for (uint8_t b : msp_request(1, {})) {
                (void)t.outputs.srv.blheli().protocol_handler(b, port);
            }
            during = t.arming.pre_arm_checks(true);
        }
    };
    run(7000000);
    EXPECT_TRUE(before);
    EXPECT_FALSE(during);
    EXPECT_EQ(count_text("PreArm: ESC passthrough active"), 1u);
}

TEST_F(TrakonEscPass, WithoutTheSettingNoHandlerIsInstalled)
{
    bool installed = true;
    each_loop = [&](Trakon &t) {
        start_outputs(t);
        installed =
            t.gcs_front.chan(0) != nullptr && t.gcs_front.chan(0)->has_alternative_protocol();
    };
    run(3000000);
    EXPECT_FALSE(installed);
}

} // namespace
