// The whole firmware in-process on virtual time: the vehicle booted on the
// board over a blank store, without sensor chips (the loop paced by its
// period), its texts recorded with their virtual time, sticks given as
// ground-station overrides each loop (so they count as fresh radio input
// until the test stops sending them), and on request the vehicle's
// physics driven by the board's output pins (use_physics). A test runs
// calls on the main thread between loops (each_loop, under no lock, as a
// MAVLink handler would) and reads the texts, the vehicle and the truth.
#pragma once

#include "tests/support/NoVehicleServices.hpp"
#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/Semaphore.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "sim/FrameDefaults.hpp"
#include "sim/board/ImageFile.hpp"
#include "sim/board/OutputTimerModel.hpp"
#include "sim/world/SimVehicle.hpp"
#include "storage/StorageManager.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "vehicle/Trakon.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trakon_test {

struct Text {
    uint8_t severity;
    std::string text;
    uint32_t time_ms;
};

inline std::vector<Text> &texts()
{
    static std::vector<Text> t;
    return t;
}

// The parameter start-up call, the safety switch's start state, the
// arming state and the periodic pre-arm pass, as the firmware's own
// neighbours give them.
class Services : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
    void init_safety() override
    {
        if (HK_BoardConfig *board = HK::boardConfig()) {
            board->init_safety();
        }
    }
    bool is_armed() override
    {
        const Trakon *v = Trakon::get_singleton();
        return v != nullptr && v->arming.is_armed();
    }
    // The fence loader, as the firmware's neighbours run it.
    void fence_init() override
    {
        if (Trakon *v = Trakon::get_singleton()) {
            v->init_fence();
        }
    }
    void fence_update() override
    {
        if (Trakon *v = Trakon::get_singleton()) {
            v->fence.update();
        }
    }
    // The periodic pre-arm pass.
    void arming_update() override
    {
        if (Trakon *v = Trakon::get_singleton()) {
            v->arming.update();
        }
    }
};

struct Firmware {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices store_services;
    ChibiOS::Storage storage{store_services, nullptr};
    Services services;
    ChibiOS::Semaphore sem;
    ChibiOS::Semaphore param_sem;
    Trakon vehicle{services, &sem};

    ~Firmware() { HK_Param::set_semaphore(nullptr); }
    void setup()
    {
        HK_Param::set_semaphore(&param_sem);
        HAL_ChibiOS::instance().storage = &storage;
        StorageManager::set_store(&storage, nullptr);
        // As the board services give it in the firmware.
        vehicle.can_mgr.set_board_interface(&HAL_ChibiOS::instance().board_can());
        vehicle.set_sensor_chips_absent();
        vehicle.setup();
    }
};

// Pulses of channels 1..16 in µs; 0 sends nothing for that channel.
struct Sticks {
    uint16_t us[16] = {};
};

class TrakonFixture : public board_test::BoardFixture {
protected:
    // The board's defaults under the stored values: no safety switch
    // holding the outputs (arming makes the board armed) and no log back
    // end (the test board has no card).
    static constexpr const char *BASE_DEFAULTS = "BRD_SAFETY_DEFLT 0\nLOG_BACKEND_TYPE 0\n";
    std::string defaults;
    std::unique_ptr<Firmware> fw;
    sim::ImageFile defaults_file;
    // Sent as overrides before every loop while sending is true.
    Sticks sticks;
    bool sending = true;
    // Runs after each loop, on the main thread between loops.
    std::function<void(Trakon &)> each_loop;
    // The output pins' model and the physics they drive (use_physics).
    sim::OutputTimerModel timers;
    bool timers_attached = false;
    std::unique_ptr<sim::SimVehicle> physics;

    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        texts().clear();
        defaults = BASE_DEFAULTS;
        sending = true;
        each_loop = nullptr;
        HK_HAL::StatusTextSink::set([](uint8_t sev, const char *t) {
            texts().push_back({sev, t, HK_HAL::millis()});
        });
        centre_sticks();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        fw.reset();
        physics.reset();
        if (timers_attached) {
            timers.detach();
            timers_attached = false;
        }
        BoardFixture::TearDown();
    }

    // The frame's physics from the next run on, its wiring and class under
    // the test's defaults, as halvark-sim's --frame gives them.
    void use_physics(sim::Frame frame)
    {
        sim::SimOptions opts;
        opts.frame = frame;
        if (!timers_attached) {
            timers.attach();
            timers_attached = true;
        }
        physics.reset(new sim::SimVehicle(opts, timers));
        defaults = sim::merge_param_defaults(sim::frame_param_defaults(frame), defaults);
    }
    const sim::GroundTruth &truth() const { return physics->world().truth(); }
    double truth_speed() const { return truth().velocity_ned_m_s.length_xy(); }

    void centre_sticks()
    {
        for (uint16_t &v : sticks.us) {
            v = 1500;
        }
        sticks.us[7] = 1165; // the mode switch (channel 8) in position 0
    }

    // Boots and runs for run_us of virtual time.
    void run(uint64_t run_us)
    {
        ASSERT_TRUE(defaults_file.install("defaults.parm", defaults));
        fw.reset(new Firmware());
        Trakon &v = fw->vehicle;
        vehicle.on_setup = [this] {
            if (physics) {
                ASSERT_TRUE(physics->start());
            }
            fw->setup();
        };
        vehicle.on_loop = [this, &v] {
            if (sending) {
                for (uint8_t i = 0; i < 16; i++) {
                    if (sticks.us[i] != 0) {
                        v.rc_channels.set_override(i, int16_t(sticks.us[i]));
                    }
                }
            }
            v.loop();
            if (each_loop) {
                each_loop(v);
            }
        };
        boot(run_us);
    }

    Trakon &v() { return fw->vehicle; }

    static size_t count_text(const std::string &t)
    {
        size_t n = 0;
        for (const Text &x : texts()) {
            n += x.text == t ? 1 : 0;
        }
        return n;
    }
    static const Text *find_text(const std::string &t)
    {
        for (const Text &x : texts()) {
            if (x.text == t) {
                return &x;
            }
        }
        return nullptr;
    }
};

} // namespace trakon_test
