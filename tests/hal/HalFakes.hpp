#pragma once
// Test doubles for the hal tests: a HAL object assembled from the Empty
// drivers and small fakes for the interfaces that have no Empty driver
// (scheduler, utilities, GPIO), a console that records what it was sent,
// and a settable clock. Each test's fixture resets them.

#include "hal/Empty/Empty_OpticalFlow.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace hal_test {

// The clock behind HK_HAL::micros64() and friends in these tests.
void set_time_us(uint64_t t);
uint64_t now_us();

// A console that keeps every byte written to it.
class RecordingUART : public Empty::UARTDriver {
public:
    std::string text;
    bool initialised = false;
    std::vector<uint32_t> begin_bauds;

    uint32_t txspace() override { return 1024; }
    bool is_initialized() override { return initialised; }

protected:
    void _begin(uint32_t baud, uint16_t, uint16_t) override
    {
        initialised = true;
        begin_bauds.push_back(baud);
    }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

class FakeScheduler : public HK_HAL::Scheduler {
public:
    bool main_thread = true;
    std::vector<uint32_t> expected_delays;
    int interrupts_disabled = 0;
    // Sum of the main thread's delay() sleeps (the clock does not move).
    uint32_t slept_ms = 0;
    // The 1 kHz timer callbacks registered, for a test to run by hand.
    std::vector<Functor<void>> timer_procs;

    void init() override {}
    void delay(uint16_t ms) override { slept_ms += ms; }
    void delay_microseconds(uint16_t) override {}
    void delay_microseconds_boost(uint16_t) override {}
    void expect_delay_ms(uint32_t ms) override { expected_delays.push_back(ms); }
    bool in_expected_delay() const override { return false; }
    void boost_end() override {}
    void register_timer_process(Functor<void> proc) override { timer_procs.push_back(proc); }
    void register_io_process(Functor<void>) override {}
    void register_timer_failsafe(HK_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    void reboot(bool) override {}
    bool in_main_thread() const override { return main_thread; }
    void *disable_interrupts_save() override
    {
        interrupts_disabled++;
        return &interrupts_disabled;
    }
    void restore_interrupts(void *) override { interrupts_disabled--; }
    bool thread_create(Functor<void>, const char *, uint32_t, priority_base, int8_t) override
    {
        return false;
    }
};

class FakeUtil : public HK_HAL::Util {
public:
    // Set by a test to start as after a watchdog reset.
    bool watchdog_reset = false;
    bool was_watchdog_reset() const override { return watchdog_reset; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(HK_HAL::BetterStream *) override { return false; }
    enum safety_state safety_switch_state() override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    FlashBootloader flash_bootloader() override { return FlashBootloader::NOT_AVAILABLE; }
    bool get_system_id(char[50]) override { return false; }
    bool get_system_id_unformatted(uint8_t[], uint8_t &) override { return false; }
    bool toneAlarm_init(uint8_t) override { return false; }
    void toneAlarm_set_buzzer_tone(float, float, uint32_t) override {}
    void *malloc_type(size_t, Memory_Type) override { return nullptr; }
    void free_type(void *, size_t, Memory_Type) override {}
    void *allocate_heap_memory(size_t) override { return nullptr; }
    void *heap_realloc(void *, void *, size_t, size_t) override { return nullptr; }
    void *std_realloc(void *, size_t) override { return nullptr; }
    uint32_t available_memory() override { return 0; }
    void thread_info(ExpandingString &) override {}
    void dma_info(ExpandingString &) override {}
    void mem_info(ExpandingString &) override {}
    void uart_info(ExpandingString &) override {}
    void timer_info(ExpandingString &) override {}
    bool get_random_vals(uint8_t *, size_t) override { return false; }
    bool get_true_random_vals(uint8_t *, size_t, uint32_t) override { return false; }
    void log_stack_info() override {}
};

// A GPIO that records attach requests and can be told to refuse them.
class FakeGPIO : public HK_HAL::GPIO {
public:
    bool accept_functor = true;
    bool accept_proc = true;
    struct Attach {
        uint8_t pin;
        bool has_handler;
        INTERRUPT_TRIGGER_TYPE mode;
        bool functor;
    };
    std::vector<Attach> attaches;
    irq_handler_fn_t handler;

    void init() override {}
    void pinMode(uint8_t, uint8_t) override {}
    uint8_t read(uint8_t) override { return 0; }
    void write(uint8_t, uint8_t) override {}
    void toggle(uint8_t) override {}
    bool valid_pin(uint8_t) const override { return true; }
    bool pin_to_servo_channel(uint8_t, uint8_t &) const override { return false; }
    bool get_mode(uint8_t, uint32_t &) override { return false; }
    void set_mode(uint8_t, uint32_t) override {}
    HK_HAL::DigitalSource *channel(uint16_t) override { return nullptr; }
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override
    {
        attaches.push_back({pin, bool(fn), mode, true});
        if (accept_functor) {
            handler = fn;
        }
        return accept_functor;
    }
    bool attach_interrupt(uint8_t pin, HK_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) override
    {
        attaches.push_back({pin, proc != nullptr, mode, false});
        return accept_proc;
    }
    bool wait_pin(uint8_t, INTERRUPT_TRIGGER_TYPE, uint32_t) override { return false; }
    bool usb_connected() override { return false; }
    void timer_tick() override {}
    bool arming_checks(size_t, char *) const override { return true; }
};

// A write-through RAM store, so code that keeps records in storage (the
// parameter list) runs against the same HAL object.
class RamStorage : public HK_HAL::Storage {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(STORAGE_SIZE, 0);
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        if (n <= STORAGE_SIZE && src <= STORAGE_SIZE - n) {
            std::copy(bytes.begin() + src, bytes.begin() + src + n, static_cast<uint8_t *>(dst));
        }
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        if (n <= STORAGE_SIZE && dst <= STORAGE_SIZE - n) {
            const uint8_t *p = static_cast<const uint8_t *>(src);
            std::copy(p, p + n, bytes.begin() + dst);
        }
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = bytes.data();
        size = bytes.size();
        return true;
    }
};

// The drivers of the test HAL object; reset() puts them back to their
// starting state.
struct Drivers {
    RecordingUART console;
    Empty::UARTDriver empty_serial[HK_HAL::HAL::NUM_SERIAL_PORTS - 1];
    Empty::OpticalFlow opticalflow;
    FakeScheduler scheduler;
    FakeUtil util;
    FakeGPIO gpio;
    RamStorage storage;
};

Drivers &drivers();
// Fresh drivers, clock at 0, no status-text sink.
void reset();

} // namespace hal_test
