// The notify devices on the booted board: the tone alarm's start-up tune
// played by the player in the board's timer thread and read back from
// TIM5's registers as a scope on the buzzer pin would see it, and the I2C
// LED chips found on their buses and driven from the bus threads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "board_port/HAL_ChibiOS.hpp"
#include "io/notify/HK_Notify.hpp"
#include "io/notify/NotifyBoardHAL.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/devices/led/LedChipModel.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "tests/support/ToneObserver.hpp"

namespace {

struct Note {
    float frequency_hz; // 0: silence
    uint64_t start_us;
};

class NotifyOnBoard : public board_test::BoardFixture {
protected:
    std::vector<Note> notes;
    NotifyBoardHAL notify_board;
    std::unique_ptr<HK_Notify> notify;

    // Boots with the given settings, runs notify at 50 Hz and samples the
    // tone every 100 µs of virtual time for run_us.
    bool usb = false;

    void run_notify(int8_t buzz_types, int8_t buzz_pin, uint64_t run_us,
                    const std::function<void(uint64_t)> &each_update = nullptr,
                    int32_t led_types = 0)
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
        uint64_t next_update_us = 0;
        vehicle.on_setup = [&] {
            notify.reset(new HK_Notify(notify_board));
            notify->params().buzzer_types = buzz_types;
            notify->params().buzzer_pin = buzz_pin;
            notify->params().led_types = led_types;
            notify->init();
            usb = hal.gpio->usb_connected();
        };
        vehicle.on_loop = [&] {
            const uint64_t now = HK_HostKernel::now_us();
            const float f = board_test::ToneObserver::frequency_hz();
            if (notes.empty() || notes.back().frequency_hz != f) {
                notes.push_back({f, now});
            }
            if (now >= next_update_us) {
                next_update_us = now + 20000;
                if (each_update) {
                    each_update(now);
                }
                notify->update();
            }
            chThdSleepMicroseconds(100);
        };
        boot(run_us);
        vehicle.on_loop = nullptr;
        notify.reset();
    }
};

// 880 x 2^((n - 46) / 12) Hz, as the board plays it: a period of
// round(1 MHz / f) ticks of 1 µs.
double played_hz(int note)
{
    const double f = 880.0 * std::pow(2.0, (note - 46) / 12.0);
    return 1e6 / std::round(1e6 / f);
}

TEST_F(NotifyOnBoard, StartUpTuneWithoutCardOnTim5)
{
    run_notify(1, -1, 2000000);
    // "MNBGG": B4, G4, G4 at tempo 120, quarter notes, normal mode:
    // 437.5 ms of sound and 62.5 ms of silence each.
    const int expected_notes[] = {60, 56, 56};
    std::vector<Note> sounds;
    size_t first = 0;
    while (first < notes.size() && notes[first].frequency_hz == 0.0f) {
        first++;
    }
    ASSERT_LE(first + 6, notes.size());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Note &on = notes[first + 2 * size_t(i)];
        const Note &off = notes[first + 2 * size_t(i) + 1];
        const double f = played_hz(expected_notes[i]);
        EXPECT_NEAR(on.frequency_hz, f, f * f / 2e6);
        EXPECT_EQ(off.frequency_hz, 0.0f);
        const double sound_ms = double(off.start_us - on.start_us) / 1000.0;
        EXPECT_GE(sound_ms, 437.5 - 0.1);
        EXPECT_LE(sound_ms, 437.5 + 1.5);
        if (i < 2) {
            const Note &next = notes[first + 2 * size_t(i) + 2];
            const double silence_ms = double(next.start_us - off.start_us) / 1000.0;
            EXPECT_GE(silence_ms, 62.5 - 0.1);
            EXPECT_LE(silence_ms, 62.5 + 1.5);
        }
    }
    // Then the tune ends silent.
    EXPECT_EQ(notes.back().frequency_hz, 0.0f);
}

TEST_F(NotifyOnBoard, I2cLedChipsShowTheStateSequence)
{
    scenario_test::reset_peripherals();
    sim::I2cBuses buses;
    sim::LedChipModel toshiba(sim::LedChipModel::Kind::TOSHIBA);
    sim::LedChipModel lp5562(sim::LedChipModel::Kind::LP5562);
    sim::LedChipModel is31(sim::LedChipModel::Kind::IS31FL3195);
    sim::LedChipModel pca(sim::LedChipModel::Kind::PCA9685);
    // Bus 0 (internal): the Toshiba chip and the LP5562; bus 1 (external):
    // the IS31FL3195 and the PCA9685. Every kind is asked for on every bus:
    // the three absent ones are not kept.
    ASSERT_TRUE(buses.attach(1, toshiba.address(), &toshiba));
    ASSERT_TRUE(buses.attach(1, lp5562.address(), &lp5562));
    ASSERT_TRUE(buses.attach(2, is31.address(), &is31));
    ASSERT_TRUE(buses.attach(2, pca.address(), &pca));
    const int32_t types =
        (1 << 1) | (1 << 2) | (1 << 3) | (1 << 13) | (1 << 14) | (1 << 15) | (1 << 16);
    uint8_t devices = 0;
    run_notify(
        0, -1, 3000000,
        [&](uint64_t) {
            HK_Notify::flags.pre_arm_check = 1; // disarmed, no GPS: blue x5, off x5
            devices = notify->num_devices();
        },
        types);
    EXPECT_EQ(devices, 4U);
    EXPECT_EQ(pca.reg(0) & 0x30, 0x20); // awake, auto-increment

    // Bright is 255 (Toshiba: 15 of its 4 bits); with USB connected the
    // dim level: 85, and 17 >> 4 = 1 on the Toshiba chip. The PCA9685 is
    // inverted: off 255 and bright 0; with USB off becomes dim (79).
    const struct {
        const char *name;
        const sim::LedChipModel &chip;
        uint8_t on, off;
    } cases[] = {
        {"Toshiba", toshiba, uint8_t(usb ? 1 : 15), 0},
        {"LP5562", lp5562, uint8_t(usb ? 85 : 255), 0},
        {"IS31FL3195", is31, uint8_t(usb ? 85 : 255), 0},
        {"PCA9685", pca, 0, uint8_t(usb ? 79 : 255)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Blue and off in turn, half a second each (one 20 ms update and
        // one 20 ms bus period of slack).
        std::vector<sim::LedChipModel::Colour> changes;
        for (const auto &col : c.chip.colours()) {
            if (changes.empty() || changes.back().r != col.r || changes.back().g != col.g ||
                changes.back().b != col.b) {
                changes.push_back(col);
            }
        }
        ASSERT_GE(changes.size(), 4U);
        for (size_t i = 1; i < changes.size(); i++) {
            SCOPED_TRACE(i);
            const bool lit = changes[i].b == c.on;
            EXPECT_EQ(changes[i].b, lit ? c.on : c.off);
            EXPECT_EQ(changes[i].r, c.off);
            EXPECT_EQ(changes[i].g, c.off);
            if (i >= 2) {
                const double dt_ms = double(changes[i].t_us - changes[i - 1].t_us) / 1000.0;
                EXPECT_NEAR(dt_ms, 500.0, 40.0);
            }
        }
    }
}

TEST_F(NotifyOnBoard, AbsentLedChipsAreDroppedAndNotifyGoesOn)
{
    // Nothing on either I2C bus: every LED chip's probe finds no answer,
    // so only the tone alarm (when asked for) is kept, and its start-up
    // tune still plays.
    const int32_t every_i2c_chip =
        (1 << 1) | (1 << 2) | (1 << 3) | (1 << 13) | (1 << 14) | (1 << 15) | (1 << 16);
    const struct {
        const char *name;
        int32_t led_types;
        int8_t buzz_types;
        uint8_t devices;
    } cases[] = {
        {"Toshiba on bus 0 alone", 1 << 1, 0, 0},
        {"every I2C chip", every_i2c_chip, 0, 0},
        {"every I2C chip and the tone alarm", every_i2c_chip, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scenario_test::reset_peripherals();
        sim::I2cBuses buses;
        notes.clear();
        uint8_t devices = 0xFF;
        run_notify(
            c.buzz_types, -1, 1000000, [&](uint64_t) { devices = notify->num_devices(); },
            c.led_types);
        EXPECT_EQ(devices, c.devices);
        bool sounded = false;
        for (const Note &n : notes) {
            sounded |= n.frequency_hz > 0.0f;
        }
        EXPECT_EQ(sounded, c.buzz_types != 0);
    }
}

} // namespace
