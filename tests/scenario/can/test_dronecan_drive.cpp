// The whole firmware in-process with simulated DroneCAN ESCs on the
// rover's steering and throttle channels (RawCommand entries 0 and 2,
// both reversible), the physics reading the ESCs' outputs in place of the
// pins: armed with throttle and steering given, each ESC's pulse is the
// pin's pulse of its channel, the rover drives and turns, and the
// telemetry store holds the ESCs' RPM, voltage and current at their index.
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/DroneCANActuatorPeer.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

class DroneCANDrive : public trakon_test::TrakonFixture {
protected:
    void TearDown() override
    {
        trakon_test::TrakonFixture::TearDown();
        escs.clear();
        physics.reset();
        bus.reset();
    }
    // The bus, the rover's physics through the CAN actuators and ESCs at
    // the given entries.
    void attach(const std::vector<uint8_t> &entries)
    {
        bus.reset(new sim::VirtualCanBus());
        if (!timers_attached) {
            timers.attach();
            timers_attached = true;
        }
        actuators.reset(new sim::CanActuators(timers));
        defaults =
            sim::merge_param_defaults(sim::frame_param_defaults(sim::Frame::ROVER), defaults);
        sim::SimOptions opts;
        opts.frame = sim::Frame::ROVER;
        physics.reset(new sim::SimVehicle(opts, *actuators));
        const sim::CanPeerContext c{*bus, *actuators, nullptr,          nullptr,
                                    1,    defaults,   sim::Frame::ROVER};
        for (uint8_t k : entries) {
            escs.emplace_back(
                new sim::DroneCANActuatorPeer(c, sim::DroneCANActuatorPeer::Role::ESC, k));
        }
    }

    std::unique_ptr<sim::VirtualCanBus> bus;
    std::unique_ptr<sim::CanActuators> actuators;
    std::vector<std::unique_ptr<sim::DroneCANActuatorPeer>> escs;
};

TEST_F(DroneCANDrive, EscsDriveTheRoverAsItsPinsWould)
{
    defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_ESC_BM 5\nCAN_D1_UC_ESC_RV 5\n";
    attach({0, 2});
    bool started = false;
    bool armed = false;
    // The pins now and a loop before: while the throttle slews the ESC's
    // command may be the previous loop's.
    struct Sample {
        uint16_t pin[2], prev_pin[2], esc[2];
    };
    uint16_t prev_pin[2] = {};
    std::vector<Sample> samples;
    double speed = 0.0;
    double yaw_start = 0.0, yaw_end = 0.0;
    uint32_t next_sample_ms = 5500;
    bool taken = false;
    struct Telem {
        bool ok;
        float rpm, volts, amps;
    } telem[2] = {};
    float model_rpm[2] = {}, model_volts[2] = {}, model_amps[2] = {};
    each_loop = [&](Trakon &t) {
        if (!started) {
            started = true;
            for (auto &e : escs) {
                e->start(sim::VirtualCanBus::now_us());
            }
        }
        const uint32_t now = HK_HAL::millis();
        if (!armed && now >= 4000) {
            armed = t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        if (now >= 5000) {
            sticks.us[0] = 1650; // steer right
            sticks.us[2] = 1800; // throttle up
        }
        if (now >= 5500 && yaw_start == 0.0) {
            yaw_start = truth().yaw_rad;
        }
        if (now >= next_sample_ms && now < 8000) {
            next_sample_ms = now + 100;
            samples.push_back({{timers.pulse_width_us(0), timers.pulse_width_us(2)},
                               {prev_pin[0], prev_pin[1]},
                               {escs[0]->pulse_us(), escs[1]->pulse_us()}});
        }
        prev_pin[0] = timers.pulse_width_us(0);
        prev_pin[1] = timers.pulse_width_us(2);
        if (now >= 8000 && !taken) {
            taken = true;
            speed = truth_speed();
            yaw_end = truth().yaw_rad;
            for (int i = 0; i < 2; i++) {
                const uint8_t index = uint8_t(i * 2);
                Telem &m = telem[i];
                m.ok = t.outputs.esc_telem.get_raw_rpm(index, m.rpm) &&
                       t.outputs.esc_telem.get_voltage(index, m.volts) &&
                       t.outputs.esc_telem.get_current(index, m.amps);
                model_rpm[i] = escs[size_t(i)]->rpm();
                model_volts[i] = escs[size_t(i)]->voltage_v();
                model_amps[i] = escs[size_t(i)]->current_a();
            }
        }
    };
    run(8200000);
    ASSERT_TRUE(armed);
    // The ESC's pulse is the pin's (now or a loop before), up to the
    // rounding of 8191 steps over the 800 µs throttle range.
    ASSERT_FALSE(samples.empty());
    unsigned apart = 0;
    for (const Sample &s : samples) {
        for (int i = 0; i < 2; i++) {
            if (std::abs(int(s.pin[i]) - int(s.esc[i])) > 1 &&
                std::abs(int(s.prev_pin[i]) - int(s.esc[i])) > 1) {
                apart++;
            }
        }
    }
    EXPECT_EQ(apart, 0u) << "pulses apart";
    EXPECT_GT(samples.back().pin[1], 1550) << "throttle given";
    EXPECT_GT(samples.back().pin[0], 1520) << "steering given";
    EXPECT_GT(speed, 0.5) << "the rover drives";
    EXPECT_GT(std::fabs(yaw_end - yaw_start), 0.05) << "and turns";
    // The store holds the ESCs' own values (float16 on the wire: 1/64 V,
    // 1/128 A and the RPM whole at this size).
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(telem[i].ok);
        EXPECT_NEAR(telem[i].rpm, model_rpm[i], 0.05f * std::fabs(model_rpm[i]) + 5.0f);
        EXPECT_NEAR(telem[i].volts, model_volts[i], 0.05f);
        EXPECT_NEAR(telem[i].amps, model_amps[i], 0.1f + 0.05f * model_amps[i]);
    }
    EXPECT_GT(model_rpm[1], 1000.0f) << "the throttle ESC runs";
}

} // namespace
