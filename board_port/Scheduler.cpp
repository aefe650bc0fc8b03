/*
 * Runs the board's background work in service threads and gives the main thread its sleeps,
 * priority boosts and expected delays. init creates the threads, which idle until
 * _hal_initialized, or for the monitor _initialized, is set. The timer and io threads then call
 * the registered callbacks about once per millisecond, while the monitor measures the time since
 * the last watchdog_pat and reacts to a stalled main loop. During a declared delay the timer
 * thread pats the watchdog and the monitor raises no stall. Services must be installed before the
 * threads are let go, as some read them once.
 */
#include "board_port/Scheduler.hpp"
#include "board_port/stack_usage.hpp"

#include "board_port/BoardServices.hpp"
#include "board_port/Util.hpp"
#include "board_port/console_print.hpp"
#include "board_port/malloc.hpp"
#include "board_port/stm32_flash.hpp"
#include "board_port/stm32_util.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Storage.hpp"
#include "hal/Util.hpp"

#include <cstring>

namespace ChibiOS {

namespace {

// The board with no components above it, until the vehicle installs its own.
BoardServices &no_services()
{
    // Built on the first call, so a Scheduler constructed during static initialisation can already
    // point at it.
    static BoardServices services;
    return services;
}

// Priority of each thread_create class, indexed by priority_base.
constexpr tprio_t CLASS_PRIORITY[] = {
    182, // PRIORITY_BOOST
    180, // PRIORITY_MAIN
    181, // PRIORITY_SPI
    176, // PRIORITY_I2C
    178, // PRIORITY_CAN
    181, // PRIORITY_TIMER
    181, // PRIORITY_RCOUT
    60,  // PRIORITY_LED
    177, // PRIORITY_RCIN
    58,  // PRIORITY_IO
    60,  // PRIORITY_UART
    59,  // PRIORITY_STORAGE
    2,   // PRIORITY_SPARE_12
    60,  // PRIORITY_SPARE_13
};
constexpr tprio_t OTHER_CLASS_PRIORITY = 58;
constexpr int MIN_THREAD_PRIORITY = 2;
constexpr int MAX_THREAD_PRIORITY = 255;

// Working area added to a requested stack: the thread record and the
// kernel's own use of the stack.
constexpr uint32_t THREAD_WA_EXTRA = 503;

constexpr uint16_t MAX_SLEEP_US = 65534;
constexpr uint16_t MIN_SLEEP_US = 10;
constexpr uint32_t TICK_US = 1000;
constexpr uint32_t MONITOR_PERIOD_MS = 100;
constexpr uint32_t REMOUNT_PERIOD_MS = 3000;
constexpr uint32_t STACK_CHECK_PERIOD_MS = 1000;
constexpr uint16_t ISR_STACK_ERROR_LINE = 65535;
constexpr uint8_t WDOG_RECORD_PASS = 10; // the 11th pass, about 1.1 s
constexpr uint8_t SEVERITY_CRITICAL = 2;

// Flag words for backup register 0, read by the bootloader at start.
constexpr uint32_t BOOT_HOLD_IN_BOOTLOADER = 0x484B4231u;
constexpr uint32_t BOOT_START_FIRMWARE = 0x484B4232u;

struct ServiceThread {
    const char *name;
    uint32_t wa_size;
    tprio_t prio;
    tfunc_t fn;
};

HK_HAL::Util::PersistentData &pd()
{
    return hal.util->persistent_data;
}

} // namespace

Scheduler::Scheduler() : _services(&no_services()) {}

void Scheduler::set_services(BoardServices *services)
{
    // _services is never null, so the threads call it without a test.
    _services = services != nullptr ? services : &no_services();
}

// Worked out in int, so a negative offset cannot wrap: PRIORITY_SPARE_12 with -1 gives 1 and is
// raised to 2, PRIORITY_MAIN with +100 gives 280 and is cut to 255.
tprio_t Scheduler::thread_priority(priority_base base, int8_t offset)
{
    const unsigned b = unsigned(base);
    const int prio = int(b < sizeof(CLASS_PRIORITY) ? CLASS_PRIORITY[b] : OTHER_CLASS_PRIORITY);
    int p = prio + offset;
    if (p < MIN_THREAD_PRIORITY) {
        p = MIN_THREAD_PRIORITY;
    }
    if (p > MAX_THREAD_PRIORITY) {
        p = MAX_THREAD_PRIORITY;
    }
    return tprio_t(p);
}

// 503 is 496 plus 7, so masking the low three bits rounds the padded size up to a multiple of 8:
// 1024 gives 1520, 1025 gives 1528.
uint32_t Scheduler::thread_wa_size(uint32_t stack_size)
{
    return (stack_size + THREAD_WA_EXTRA) & ~uint32_t(7);
}

// A thread that holds a mutex may run above its own priority by inheritance, and then prio and
// realprio differ. If main inherited 200 over its own 180, setting 182 leaves prio at 200 and only
// records 182 in realprio, to return to later. The ready list is not reordered here; the callers
// in this file pass the running thread, which is not in it.
void Scheduler::set_priority(thread_t *tp, tprio_t prio)
{
    chSysLock();
    if (tp->prio == tp->realprio || tp->prio < prio) {
        tp->prio = prio;
    }
    tp->realprio = prio;
    // Lowering the running thread may leave a ready one above it, which must get the processor
    // now.
    chSchRescheduleS();
    chSysUnlock();
}

// ---------------------------------------------------------------------------
// Start-up and service threads
// ---------------------------------------------------------------------------

void Scheduler::init()
{
    _timer_sem.signal();
    _io_sem.signal();
    const ServiceThread threads[NUM_SERVICE_THREADS] = {
        {"monitor", MONITOR_WA, MONITOR_PRIORITY, &Scheduler::monitor_thread},
        {"timer", TIMER_WA, TIMER_PRIORITY, &Scheduler::timer_thread},
        {"rcout", RCOUT_WA, RCOUT_PRIORITY, &Scheduler::rcout_thread},
        {"rcin", RCIN_WA, RCIN_PRIORITY, &Scheduler::rcin_thread},
        {"io", IO_WA, IO_PRIORITY, &Scheduler::io_thread},
        {"storage", STORAGE_WA, STORAGE_PRIORITY, &Scheduler::storage_thread},
    };
    for (uint8_t i = 0; i < NUM_SERVICE_THREADS; i++) {
        _threads[i] = thread_create_alloc(threads[i].wa_size, threads[i].name, threads[i].prio,
                                          threads[i].fn, this);
        if (_threads[i] == nullptr) {
            chSysHalt("no memory for a service thread");
        }
    }
}

void Scheduler::wait_hal_initialized(uint32_t poll_us)
{
    while (!_hal_initialized) {
        chThdSleepMicroseconds(poll_us);
    }
}

void Scheduler::timer_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    s->wait_hal_initialized(TICK_US);
    for (;;) {
        s->delay_microseconds(uint16_t(TICK_US));
        // Reading the clock every round keeps the 32-bit µs count from
        // missing a wrap of the 16-bit counter.
        (void)HK_HAL::micros();
        s->run_timers();
        // Outside an expected delay this thread leaves the watchdog alone, so it does not hide a
        // hung main loop.
        if (s->in_expected_delay()) {
            s->watchdog_pat();
        }
    }
}

void Scheduler::rcout_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    s->wait_hal_initialized(TICK_US);
    s->_services->rcout_thread();
    // No output driver: nothing to do for the rest of the run.
    for (;;) {
        chThdSleep(TIME_MAX_INTERVAL);
    }
}

void Scheduler::rcin_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    s->wait_hal_initialized(20000);
    for (;;) {
        s->delay_microseconds(uint16_t(TICK_US));
        s->_services->rcin_timer_tick();
    }
}

void Scheduler::io_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    s->wait_hal_initialized(TICK_US);
    uint32_t last_remount_ms = HK_HAL::millis();
    uint32_t last_stack_check_ms = last_remount_ms;
    for (;;) {
        s->delay_microseconds(uint16_t(TICK_US));
        s->run_io();
        const uint32_t now_ms = HK_HAL::millis();
        if (now_ms - last_remount_ms >= REMOUNT_PERIOD_MS) {
            // Updated even when armed, so after disarming the next try comes at the next 3 s mark,
            // not at once.
            last_remount_ms = now_ms;
            if (!hal.util->get_soft_armed()) {
                s->_services->retry_mount();
            }
        }
        if (now_ms - last_stack_check_ms >= STACK_CHECK_PERIOD_MS) {
            last_stack_check_ms = now_ms;
            s->check_stacks();
        }
    }
}

void Scheduler::storage_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    s->wait_hal_initialized(10000);
    for (;;) {
        s->delay_microseconds(uint16_t(TICK_US));
        if (hal.storage != nullptr) {
            hal.storage->_timer_tick();
        }
    }
}

void Scheduler::monitor_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    while (!s->_initialized) {
        chThdSleepMilliseconds(MONITOR_PERIOD_MS);
    }
    // Read once, after start-up, so a later change of the option has no effect on the running
    // monitor.
    const bool watchdog_option = s->_services->watchdog_option();
    uint8_t wdog_counter = 0;
    for (;;) {
        chThdSleepMilliseconds(MONITOR_PERIOD_MS);
        s->monitor_pass(watchdog_option, wdog_counter);
    }
}

// One check of the main loop, about every 100 ms. Two thresholds are tested on the time since the
// last pat: from STALL_LOG_MS each pass writes a record if a logger exists; from
// STALL_DEADLOCK_MS, outside expected delays, each pass raises an internal error and tries to free
// the main thread's mutex.
void Scheduler::monitor_pass(bool watchdog_option, uint8_t &wdog_counter)
{
    HK_HAL::Util::PersistentData &data = pd();
    if (watchdog_option) {
        static_cast<Util *>(hal.util)->save_persistent_data();
    }
    const uint32_t loop_delay_ms = HK_HAL::millis() - _last_watchdog_pat_ms;
    if (loop_delay_ms >= STALL_LOG_MS && _services->logger_exists()) {
        BoardServices::MonRecord rec{};
        rec.time_us = HK_HAL::micros64();
        rec.loop_delay_ms = loop_delay_ms;
        rec.scheduler_task = data.scheduler_task;
        rec.internal_errors = data.internal_errors;
        rec.internal_error_count = data.internal_error_count;
        rec.internal_error_line = data.internal_error_last_line;
        rec.mavlink_msg = data.last_mavlink_msgid;
        rec.mavlink_cmd = data.last_mavlink_cmd;
        rec.semaphore_line = data.semaphore_line;
        rec.spi_count = data.spi_count;
        rec.i2c_count = data.i2c_count;
        _services->write_mon(rec);
    }
    if (loop_delay_ms >= STALL_DEADLOCK_MS && !in_expected_delay()) {
        HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind::main_loop_stk,
                                           data.semaphore_line);
        try_force_mutex();
    }
    // The counter is compared before it is incremented, so values 0 to 10 make the 11th pass the
    // first match. After a watchdog reset it restarts at 0 and the record is written again every
    // 11 passes; otherwise it runs on and wraps at 256.
    if (wdog_counter++ == WDOG_RECORD_PASS && hal.util->was_watchdog_reset()) {
        wdog_counter = 0;
        if (_services->logger_exists()) {
            const HK_HAL::Util::PersistentData &last = hal.util->last_persistent_data;
            BoardServices::WdogRecord rec{};
            rec.time_us = HK_HAL::micros64();
            rec.scheduler_task = last.scheduler_task;
            rec.internal_errors = last.internal_errors;
            rec.internal_error_count = last.internal_error_count;
            rec.internal_error_line = last.internal_error_last_line;
            rec.mavlink_msg = last.last_mavlink_msgid;
            rec.mavlink_cmd = last.last_mavlink_cmd;
            rec.semaphore_line = last.semaphore_line;
            rec.fault_line = last.fault_line;
            rec.fault_type = last.fault_type;
            rec.fault_addr = last.fault_addr;
            rec.fault_thd_prio = last.fault_thd_prio;
            rec.fault_icsr = last.fault_icsr;
            rec.fault_lr = last.fault_lr;
            memcpy(rec.thread_name4, last.thread_name4, sizeof(rec.thread_name4));
            _services->write_wdog(rec);
        }
    }
    if (hal.gpio != nullptr) {
        hal.gpio->timer_tick();
    }
}

// Frees the main thread when it is stuck waiting for a mutex that some thread owns; in any other
// state it returns without changing anything. State, mutex and owner are read under one lock, so
// they belong together and the release hits the mutex that was examined.
void Scheduler::try_force_mutex()
{
    chSysLock();
    thread_t *main = _main_thread;
    mutex_t *mtx = nullptr;
    if (main != nullptr && main->state == HK_THREAD_WTMTX && main->wtmtxp != nullptr &&
        main->wtmtxp->owner != nullptr) {
        mtx = main->wtmtxp;
    }
    if (mtx == nullptr) {
        chSysUnlock();
        return;
    }
    BoardServices::DlckRecord rec{};
    rec.semaphore_line = pd().semaphore_line;
    const char *owner = chRegGetThreadNameX(mtx->owner);
    if (owner != nullptr) {
        // The name is copied before the release, which takes the mutex from this owner. rec is
        // zeroed and the last byte is left out, so the text stays terminated.
        strncpy(rec.owner_name, owner, sizeof(rec.owner_name) - 1);
    }
    chMtxForceReleaseS(mtx);
    chSysUnlock();

    rec.time_us = HK_HAL::micros64();
    rec.mutex_address = uint32_t(reinterpret_cast<uintptr_t>(mtx));
    if (_services->logger_exists()) {
        _services->write_dlck(rec);
    }
    char text[64];
    (void)HK_HAL::Util::snprintf(text, sizeof(text), "CRITICAL Deadlock %u %s %p",
                                 unsigned(rec.semaphore_line), rec.owner_name,
                                 static_cast<void *>(mtx));
    _services->send_text(SEVERITY_CRITICAL, text);
}

void Scheduler::check_stacks()
{
    const HK_MemoryRegion isr = hk_memory_region(HK_MemoryRegionId::ISR_STACK);
    if (isr.base != nullptr && hk_stack_free(isr.base, isr.size) < STACK_MIN_FREE) {
        HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind::stack_ovrflw,
                                           ISR_STACK_ERROR_LINE);
    }
    // The walk runs to the end even after a finding, because chRegNextThread also drops the
    // reference held on the previous thread.
    for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
        // A thread without a working area of its own is not checked here.
        if (tp->wabase == nullptr) {
            continue;
        }
        uint8_t *base;
        uint32_t size;
        hk_thread_stack(tp, base, size);
        if (size == 0) {
            continue;
        }
        if (hk_stack_free(base, size) < STACK_MIN_FREE) {
            HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind::stack_ovrflw,
                                               tp->realprio);
        }
    }
}

// ---------------------------------------------------------------------------
// Callback tables
// ---------------------------------------------------------------------------

void Scheduler::register_proc(Functor<void> proc, Functor<void> *table, volatile uint8_t &count,
                              BinarySemaphore &sem, const char *full_message)
{
    (void)sem.wait_blocking();
    // A callback already in the table is not added again, so it runs once per pass however often
    // it is registered. A full table drops the new one with a console message, and the caller is
    // not told.
    bool known = false;
    for (uint8_t i = 0; i < count; i++) {
        if (table[i] == proc) {
            known = true;
        }
    }
    if (!known) {
        if (count < MAX_CALLBACKS) {
            table[count] = proc;
            count = uint8_t(count + 1);
        } else {
            hk_console_printf("%s", full_message);
        }
    }
    sem.signal();
}

void Scheduler::register_timer_process(Functor<void> proc)
{
    register_proc(proc, _timer_proc, _num_timer_procs, _timer_sem, "Out of timer processes\n");
}

void Scheduler::register_io_process(Functor<void> proc)
{
    register_proc(proc, _io_proc, _num_io_procs, _io_sem, "Out of IO processes\n");
}

void Scheduler::register_timer_failsafe(HK_HAL::Proc proc, uint32_t period_us)
{
    (void)period_us;
    // One slot, replaced by each call; run_timers calls it on every pass, whatever period was
    // asked for.
    _failsafe = proc;
}

void Scheduler::run_timers()
{
    // A callback that leads back here returns at once instead of starting a nested pass.
    if (_in_timer_proc) {
        return;
    }
    _in_timer_proc = true;
    (void)_timer_sem.wait_blocking();
    // Only the count is read under the semaphore. Callbacks run without it, so one may register
    // another without blocking on this thread; the new one runs from the next pass. Entries below
    // n stay put, as the table only grows.
    const uint8_t n = _num_timer_procs;
    _timer_sem.signal();
    for (uint8_t i = 0; i < n; i++) {
        if (_timer_proc[i]) {
            _timer_proc[i]();
        }
    }
    if (_failsafe != nullptr) {
        _failsafe();
    }
    _services->analogin_timer_tick();
    _in_timer_proc = false;
}

void Scheduler::run_io()
{
    if (_in_io_proc) {
        return;
    }
    _in_io_proc = true;
    (void)_io_sem.wait_blocking();
    const uint8_t n = _num_io_procs;
    _io_sem.signal();
    for (uint8_t i = 0; i < n; i++) {
        if (_io_proc[i]) {
            _io_proc[i]();
        }
    }
    _in_io_proc = false;
}

// ---------------------------------------------------------------------------
// Sleeps, boosts and expected delays
// ---------------------------------------------------------------------------

void Scheduler::delay_microseconds(uint16_t us)
{
    // 0 returns without yielding; 3 becomes 10. One tick is one µs, so the value goes to
    // chThdSleep as it is.
    if (us == 0) {
        return;
    }
    uint16_t ticks = us > MAX_SLEEP_US ? MAX_SLEEP_US : us;
    if (ticks < MIN_SLEEP_US) {
        ticks = MIN_SLEEP_US;
    }
    chThdSleep(ticks);
}

void Scheduler::delay_microseconds_boost(uint16_t us)
{
    // The boost outlasts the sleep: the main thread wakes at BOOST_PRIORITY and keeps it until
    // boost_end. Other threads just sleep.
    if (in_main_thread() && !_priority_boosted) {
        set_priority(_main_thread, BOOST_PRIORITY);
        _called_boost = true;
        _priority_boosted = true;
    }
    delay_microseconds(us);
}

void Scheduler::boost_end()
{
    if (in_main_thread() && _priority_boosted) {
        _priority_boosted = false;
        set_priority(_main_thread, MAIN_PRIORITY);
    }
}

bool Scheduler::check_called_boost()
{
    const bool was = _called_boost;
    _called_boost = false;
    return was;
}

void Scheduler::delay(uint16_t ms)
{
    const uint64_t start_us = HK_HAL::micros64();
    // Sleeps in 1 ms steps and measures the real time, so slow callbacks count towards the delay
    // instead of adding to it.
    while ((HK_HAL::micros64() - start_us) / 1000u < ms) {
        delay_microseconds(uint16_t(TICK_US));
        if (ms >= delay_callback_min_ms() && in_main_thread()) {
            call_delay_cb();
        }
    }
}

// Declares that the main thread may be busy for ms milliseconds; 0 ends a declaration. Calls nest,
// so each positive call needs its own 0. If 500 ms are declared at 1000 and 100 ms at 1200, 300
// are left, so the new length becomes 300 and the end stays at 1500. The first 0 then lowers the
// nesting from 2 to 1, and the second clears the start time.
void Scheduler::expect_delay_ms(uint32_t ms)
{
    if (!in_main_thread()) {
        return;
    }
    (void)_expect_delay_sem.take(0);
    watchdog_pat();
    if (ms > 0) {
        const uint32_t now_ms = HK_HAL::millis();
        if (_expect_delay_start_ms != 0) {
            // Remaining time of the running declaration, when it is still
            // running; a nested, shorter one must not cut it short.
            const int64_t remaining =
                int64_t(_expect_delay_start_ms) + _expect_delay_length_ms - int64_t(now_ms);
            if (remaining > int64_t(ms)) {
                ms = uint32_t(remaining);
            }
        }
        // 0 means "none": a declaration at time 0 starts at 1 ms.
        _expect_delay_start_ms = now_ms != 0 ? now_ms : 1;
        _expect_delay_length_ms = ms;
        _expect_delay_nesting = uint8_t(_expect_delay_nesting + 1);
        boost_end();
    } else if (_expect_delay_nesting > 0) {
        _expect_delay_nesting = uint8_t(_expect_delay_nesting - 1);
        if (_expect_delay_nesting == 0) {
            _expect_delay_start_ms = 0;
        }
    } else {
        _expect_delay_start_ms = 0;
    }
    (void)_expect_delay_sem.give();
}

bool Scheduler::in_expected_delay() const
{
    // Start-up counts as a delay until set_system_initialized, which keeps the timer thread
    // patting the watchdog.
    if (!_initialized) {
        return true;
    }
    const uint32_t start_ms = _expect_delay_start_ms;
    if (start_ms != 0 && _expect_delay_length_ms >= HK_HAL::millis() - start_ms) {
        return true;
    }
    return stm32_flash_recent_erase();
}

// ---------------------------------------------------------------------------
// The rest
// ---------------------------------------------------------------------------

void Scheduler::set_system_initialized()
{
    if (_initialized) {
        HK_HAL::panic("PANIC: scheduler::set_system_initialized calledmore than once");
    }
    _initialized = true;
}

bool Scheduler::in_main_thread() const
{
    return _main_thread != nullptr && chThdGetSelfX() == _main_thread;
}

void *Scheduler::disable_interrupts_save()
{
    // The saved status travels in the pointer value itself, which is not an address.
    // restore_interrupts puts back that status rather than simply unlocking, so pairs can nest.
    return reinterpret_cast<void *>(uintptr_t(chSysGetStatusAndLockX()));
}

void Scheduler::restore_interrupts(void *state)
{
    chSysRestoreStatusX(syssts_t(reinterpret_cast<uintptr_t>(state)));
}

void Scheduler::watchdog_pat()
{
    stm32_watchdog_pat();
    // monitor_pass measures stalls from this time, so pats by the timer thread during a delay also
    // reset it.
    _last_watchdog_pat_ms = HK_HAL::millis();
}

void Scheduler::created_thread(void *arg)
{
    Functor<void> *proc = static_cast<Functor<void> *>(arg);
    (*proc)();
    // This thread owns the heap copy made by thread_create and frees it once the function returns.
    hk_free(proc);
}

bool Scheduler::thread_create(Functor<void> proc, const char *name, uint32_t stack_size,
                              priority_base base, int8_t priority)
{
    // The new thread may still need the functor after this call has returned, so it gets a heap
    // copy instead of a pointer to the parameter.
    Functor<void> *copy = static_cast<Functor<void> *>(hk_malloc(sizeof(Functor<void>)));
    if (copy == nullptr) {
        return false;
    }
    *copy = proc;
    thread_t *tp =
        thread_create_alloc(thread_wa_size(stack_size), name, thread_priority(base, priority),
                            &Scheduler::created_thread, copy);
    if (tp == nullptr) {
        // created_thread never ran, so the copy must be freed here.
        hk_free(copy);
        return false;
    }
    return true;
}

void Scheduler::reboot(bool hold_in_bootloader)
{
    // The log is closed before the file systems are unmounted, and the boot flag is written before
    // the reset after which the bootloader reads it.
    _services->force_safety_on();
    if (_services->logger_exists()) {
        _services->stop_logging();
    }
    _services->unmount_all();
    set_fast_reboot(hold_in_bootloader ? BOOT_HOLD_IN_BOOTLOADER : BOOT_START_FIRMWARE);
    chSysLock();
    stm32_system_reset();
}

} // namespace ChibiOS
