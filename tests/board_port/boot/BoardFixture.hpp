// The board's HAL object booted on the kernel stand-in with the simulated
// chip: a console that keeps what it was sent, board services that record
// the logger, text and reboot calls, and a vehicle made of two lambdas.
// boot() runs one boot of the firmware for a stretch of virtual time; the
// chip model (and with it the backup registers and reset flags) carries
// over to the next boot() as on a real board, unless power_on() is called.
//
// These tests run in a program of their own: the flash driver keeps the
// time of its last erase across kernel runs, and an erase by another test
// of the same process would read as a recent one (an expected delay).
#pragma once

#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/board_pins.hpp"
#include "board_port/host/hal_restart.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/ChipModel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace board_test {

// The in-process reset: the board's HAL object and the internal-error
// record built afresh, as the static constructors build them.
inline void restart_firmware()
{
    hal_chibios_host_restart();
    HK_InternalError &errors = HK::internalerror();
    errors.~HK_InternalError();
    new (&errors) HK_InternalError();
}

class RecordingConsole : public Empty::UARTDriver {
public:
    std::string text;
    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return true; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

class RecordingServices : public ChibiOS::BoardServices {
public:
    bool config_exists = true;
    uint32_t options = 0;
    std::vector<MonRecord> mon;
    std::vector<WdogRecord> wdog;
    std::vector<DlckRecord> dlck;
    std::vector<StakRecord> stak;
    std::vector<std::string> texts;
    std::vector<uint64_t> wdog_times_us;
    int safety_on_calls = 0;
    int stop_logging_calls = 0;
    int unmount_calls = 0;
    int remounts = 0;
    unsigned rcin_ticks = 0;
    unsigned analog_ticks = 0;

    bool board_config_exists() override { return config_exists; }
    uint32_t board_options() override { return options; }
    bool logger_exists() override { return true; }
    void write_mon(const MonRecord &rec) override { mon.push_back(rec); }
    void write_wdog(const WdogRecord &rec) override
    {
        wdog.push_back(rec);
        wdog_times_us.push_back(HK_HostKernel::now_us());
    }
    void write_dlck(const DlckRecord &rec) override { dlck.push_back(rec); }
    void write_stak(const StakRecord &rec) override { stak.push_back(rec); }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
    // Counted, then the board's own (the output driver's safety, the
    // analog driver's tick), as the vehicle's services leave them.
    void force_safety_on() override
    {
        safety_on_calls++;
        BoardServices::force_safety_on();
    }
    void stop_logging() override { stop_logging_calls++; }
    void unmount_all() override { unmount_calls++; }
    void retry_mount() override { remounts++; }
    void rcin_timer_tick() override { rcin_ticks++; }
    // The main-loop scheduler's report, as a vehicle's services give it.
    void task_info(ExpandingString &str) override
    {
        if (HK_Scheduler *scheduler = HK::scheduler()) {
            scheduler->task_info(str);
        }
    }
    void analogin_timer_tick() override
    {
        analog_ticks++;
        BoardServices::analogin_timer_tick();
    }
};

class TestVehicle : public HK_HAL::HAL::Callbacks {
public:
    std::function<void()> on_setup;
    std::function<void()> on_loop;
    unsigned loops = 0;

    void setup() override
    {
        if (on_setup) {
            on_setup();
        }
    }
    void loop() override
    {
        loops++;
        if (on_loop) {
            on_loop();
        } else {
            chThdSleepMilliseconds(1);
        }
    }
};

class BoardFixture : public ::testing::Test {
protected:
    sim::ChipModel chip;
    RecordingConsole console;
    RecordingServices services;
    TestVehicle vehicle;
    std::vector<sim::ChipModel::ResetKind> resets;
    std::vector<uint64_t> reset_times_us;

    void SetUp() override
    {
        stm32::attach_board_hardware(&chip);
        chip.set_reset_handler([this](sim::ChipModel::ResetKind kind) {
            resets.push_back(kind);
            reset_times_us.push_back(HK_HostKernel::now_us());
            HK_HostKernel::request_stop();
        });
    }

    void TearDown() override { stm32::attach_board_hardware(nullptr); }

    HAL_ChibiOS &board() { return HAL_ChibiOS::instance(); }
    ChibiOS::Scheduler &sched() { return board().board_scheduler(); }
    ChibiOS::Util &util() { return board().board_util(); }

    // Boots the firmware (as after a reset: fresh HAL object, chip state
    // kept) and runs it for duration_us of virtual time or until a reset.
    HK_HostKernel::RunResult boot(uint64_t duration_us)
    {
        chip.restart();
        restart_firmware();
        board().console = &console;
        board().set_services(&services);
        console.text.clear();
        HK_HostKernel::Options opts;
        opts.duration_us = duration_us;
        return HK_HostKernel::run(opts, [this] {
            board_early_init();
            hal_chibios_late_init();
            board().run(0, nullptr, &vehicle);
        });
    }

    // Times text occurs in the console output.
    size_t console_count(const std::string &text) const
    {
        size_t n = 0;
        for (size_t pos = console.text.find(text); pos != std::string::npos;
             pos = console.text.find(text, pos + 1)) {
            n++;
        }
        return n;
    }
};

// Runs fn on the kernel stand-in's main thread with the board's heaps set
// up (no service threads), for the allocator and DMA tests.
inline void on_board(const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        hal_chibios_late_init();
        fn();
    });
}

} // namespace board_test
