// The board as the parameter tests see it: a scheduler that records the io
// callbacks and lets a test act while a caller sleeps, a RAM store that can
// hold writes back from "flash" line by line (lowest line first, as the
// board's store does), a recording console and recorders for status texts
// and announced values. ParamWorld::reset() puts everything back.
#pragma once

#include "tests/hal/HalFakes.hpp"

#include "core/param/HK_Param.hpp"

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace param_test {

class ParamScheduler : public HK_HAL::Scheduler {
public:
    bool main_thread = true;
    bool initialised = true;
    std::vector<Functor<void>> io_procs;
    std::vector<uint32_t> expected_delays;
    uint32_t sleeps = 0;
    // Runs on every sleep of the caller (delay and delay_microseconds).
    std::function<void()> on_sleep;

    void init() override {}
    void delay(uint16_t) override { slept(); }
    void delay_microseconds(uint16_t) override { slept(); }
    void delay_microseconds_boost(uint16_t) override { slept(); }
    void expect_delay_ms(uint32_t ms) override { expected_delays.push_back(ms); }
    bool in_expected_delay() const override { return false; }
    void boost_end() override {}
    void register_timer_process(Functor<void>) override {}
    void register_io_process(Functor<void> proc) override { io_procs.push_back(proc); }
    void register_timer_failsafe(HK_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override { initialised = true; }
    bool is_system_initialized() override { return initialised; }
    void reboot(bool) override {}
    bool in_main_thread() const override { return main_thread; }
    void *disable_interrupts_save() override { return nullptr; }
    void restore_interrupts(void *) override {}
    bool thread_create(Functor<void>, const char *, uint32_t, priority_base, int8_t) override
    {
        return false;
    }
    // One round of the io thread.
    void run_io()
    {
        for (auto &p : io_procs) {
            p();
        }
    }

private:
    void slept()
    {
        sleeps++;
        if (on_sleep) {
            on_sleep();
        }
    }
};

// A 15360-byte store. With write_behind set, writes reach `flash` only
// through flush_one(), which copies the lowest dirty 8-byte line.
class RamStorage : public HK_HAL::Storage {
public:
    static constexpr uint16_t LINE = 8;
    std::vector<uint8_t> mirror = std::vector<uint8_t>(STORAGE_SIZE, 0);
    std::vector<uint8_t> flash = std::vector<uint8_t>(STORAGE_SIZE, 0);
    std::set<uint16_t> dirty;
    bool write_behind = false;

    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override;
    void write_block(uint16_t dst, const void *src, size_t n) override;
    void _timer_tick() override { (void)flush_one(); }
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = mirror.data();
        size = mirror.size();
        return true;
    }
    bool on_flash(uint16_t offset, size_t n) const override;
    // Writes the lowest dirty line to flash; false when none is dirty.
    bool flush_one();
    // Power cut and restart: the mirror becomes what flash holds.
    void power_cycle()
    {
        mirror = flash;
        dirty.clear();
    }
};

struct Announce {
    std::string name;
    hk_var_type type;
    float value;
};

struct ParamWorld {
    hal_test::RecordingUART console;
    ParamScheduler scheduler;
    hal_test::FakeUtil util;
    RamStorage storage;
    std::vector<std::string> status_texts;
    std::vector<Announce> announced;
};

ParamWorld &world();
// Fresh world, installed as the HAL's drivers, the store behind
// StorageManager and the parameter system's sinks.
void reset();

// The logical parameter area (8704 bytes) as it stands in the mirror.
std::vector<uint8_t> param_area();

} // namespace param_test
