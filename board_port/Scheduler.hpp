// ChibiOS::Scheduler: the board's threads, sleeps and stall monitor.
//
// init() starts six service threads: "monitor" (183) watches the main
// loop's watchdog pats, saves the persistent data and breaks a deadlock on
// the mutex the stalled main thread waits for; "timer" (181) and "io" (58)
// run up to eight 1 kHz callbacks each; "rcout" (181), "rcin" (177) and
// "storage" (59) run the output, RC input and storage drivers' work. The
// main thread runs at 180 in the loop, 10 during the vehicle's setup() and
// 182 from a boosted sleep until boost_end().
//
// Expected delays: the main thread declares a long wait with
// expect_delay_ms(ms) (nested declarations keep the longer remaining time)
// and ends it with expect_delay_ms(0); while one runs the monitor reports
// no stall and the timer thread pats the watchdog.
//
// Every priority change, reboot and forced mutex release runs under the
// kernel lock. The callback tables are written under their binary
// semaphores; a callback runs with no lock held.
#pragma once

#include "board_port/BinarySemaphore.hpp"
#include "board_port/Semaphore.hpp"
#include "hal/Scheduler.hpp"
#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

namespace ChibiOS {

class BoardServices;

class Scheduler : public HK_HAL::Scheduler {
public:
    // Priorities of the board's threads.
    static constexpr tprio_t MONITOR_PRIORITY = 183;
    static constexpr tprio_t BOOST_PRIORITY = 182;
    static constexpr tprio_t TIMER_PRIORITY = 181;
    static constexpr tprio_t RCOUT_PRIORITY = 181;
    static constexpr tprio_t MAIN_PRIORITY = 180;
    static constexpr tprio_t RCIN_PRIORITY = 177;
    static constexpr tprio_t STORAGE_PRIORITY = 59;
    static constexpr tprio_t IO_PRIORITY = 58;
    static constexpr tprio_t STARTUP_PRIORITY = 10;

    // Working areas of the service threads, bytes (thread record included).
    static constexpr uint32_t MONITOR_WA = 1520;
    static constexpr uint32_t TIMER_WA = 2032;
    static constexpr uint32_t RCOUT_WA = 1008;
    static constexpr uint32_t RCIN_WA = 1520;
    static constexpr uint32_t IO_WA = 2544;
    static constexpr uint32_t STORAGE_WA = 1520;

    static constexpr uint8_t MAX_CALLBACKS = 8;
    // Stall thresholds of the monitor, ms since the last watchdog pat.
    static constexpr uint32_t STALL_LOG_MS = 200;
    static constexpr uint32_t STALL_DEADLOCK_MS = 500;
    // Stack bytes below which a stack counts as overflowing.
    static constexpr uint32_t STACK_MIN_FREE = 64;

    Scheduler();

    // services (borrowed) answers for the components above the board;
    // null puts back the board without them.
    void set_services(BoardServices *services);
    BoardServices &services() const { return *_services; }

    void init() override;
    void delay(uint16_t ms) override;
    // 0 returns at once; otherwise sleeps min(us, 65534) µs, at least 10.
    void delay_microseconds(uint16_t us) override;
    void delay_microseconds_boost(uint16_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    bool in_expected_delay() const override;
    void boost_end() override;
    // The called-boost flag; reading clears it.
    bool check_called_boost();
    void register_timer_process(Functor<void> proc) override;
    void register_io_process(Functor<void> proc) override;
    void register_timer_failsafe(HK_HAL::Proc proc, uint32_t period_us) override;
    void set_system_initialized() override;
    bool is_system_initialized() override { return _initialized; }
    void reboot(bool hold_in_bootloader) override;
    bool in_main_thread() const override;
    void *disable_interrupts_save() override;
    void restore_interrupts(void *state) override;
    bool thread_create(Functor<void> proc, const char *name, uint32_t stack_size,
                       priority_base base, int8_t priority) override;

    // Pats the hardware watchdog and records the time.
    void watchdog_pat();
    uint32_t last_watchdog_pat_ms() const { return _last_watchdog_pat_ms; }

    // The priority thread_create gives for base and offset.
    static tprio_t thread_priority(priority_base base, int8_t offset);
    // The working area thread_create asks for a stack of stack_size bytes.
    static uint32_t thread_wa_size(uint32_t stack_size);

    // Start-up steps of HAL_ChibiOS::run.
    void set_main_thread(thread_t *tp) { _main_thread = tp; }
    thread_t *main_thread() const { return _main_thread; }
    void hal_initialized() { _hal_initialized = true; }
    // Sets a thread's priority: the current priority follows unless
    // inheritance holds it higher; the base always becomes prio.
    static void set_priority(thread_t *tp, tprio_t prio);

    // What the tests and reports read.
    uint8_t num_timer_procs() const { return _num_timer_procs; }
    uint8_t num_io_procs() const { return _num_io_procs; }
    uint8_t expect_delay_nesting() const { return _expect_delay_nesting; }
    uint32_t expect_delay_start_ms() const { return _expect_delay_start_ms; }
    uint32_t expect_delay_length_ms() const { return _expect_delay_length_ms; }
    // The service threads in start order: monitor, timer, rcout, rcin, io,
    // storage (null before init).
    thread_t *service_thread(uint8_t i) const
    {
        return i < NUM_SERVICE_THREADS ? _threads[i] : nullptr;
    }
    static constexpr uint8_t NUM_SERVICE_THREADS = 6;

private:
    static void monitor_thread(void *arg);
    static void timer_thread(void *arg);
    static void rcout_thread(void *arg);
    static void rcin_thread(void *arg);
    static void io_thread(void *arg);
    static void storage_thread(void *arg);
    static void created_thread(void *arg);

    void wait_hal_initialized(uint32_t poll_us);
    void run_timers();
    void run_io();
    void monitor_pass(bool watchdog_option, uint8_t &wdog_counter);
    void try_force_mutex();
    void check_stacks();
    void register_proc(Functor<void> proc, Functor<void> *table, volatile uint8_t &count,
                       BinarySemaphore &sem, const char *full_message);

    BoardServices *_services;
    thread_t *_main_thread = nullptr;
    thread_t *_threads[NUM_SERVICE_THREADS] = {};

    volatile bool _initialized = false;
    volatile bool _hal_initialized = false;
    bool _called_boost = false;
    bool _priority_boosted = false;

    volatile uint32_t _expect_delay_start_ms = 0;
    volatile uint32_t _expect_delay_length_ms = 0;
    volatile uint8_t _expect_delay_nesting = 0;
    Semaphore _expect_delay_sem;

    HK_HAL::Proc _failsafe = nullptr;
    Functor<void> _timer_proc[MAX_CALLBACKS];
    volatile uint8_t _num_timer_procs = 0;
    volatile bool _in_timer_proc = false;
    BinarySemaphore _timer_sem{true};
    Functor<void> _io_proc[MAX_CALLBACKS];
    volatile uint8_t _num_io_procs = 0;
    volatile bool _in_io_proc = false;
    BinarySemaphore _io_sem{true};

    volatile uint32_t _last_watchdog_pat_ms = 0;
};

} // namespace ChibiOS
