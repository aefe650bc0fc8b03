// The benchmark image's board: see HK_BenchBoard.hpp.
#include "bench/m4/HK_BenchBoard.hpp"

#include "bench/m4/HK_Semihost.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"

namespace {

// The single source of time: the clock functions below read it, and only advance_us moves it.
uint64_t g_now_us = HK_BenchBoard::BOOT_US;

// Sleeps move the virtual clock; threads and callbacks are refused or
// dropped (no row starts one).
class BenchScheduler : public HK_HAL::Scheduler {
public:
    void init() override {}
    // Widened before multiplying; the longest sleep, 65535 ms, becomes 65 535 000 us and fits 32
    // bits.
    void delay(uint16_t ms) override { HK_BenchBoard::advance_us(uint32_t(ms) * 1000u); }
    void delay_microseconds(uint16_t us) override { HK_BenchBoard::advance_us(us); }
    void delay_microseconds_boost(uint16_t us) override { HK_BenchBoard::advance_us(us); }
    void expect_delay_ms(uint32_t) override {}
    bool in_expected_delay() const override { return false; }
    void boost_end() override {}
    void register_timer_process(Functor<void>) override {}
    void register_io_process(Functor<void>) override {}
    void register_timer_failsafe(HK_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    // Ends the run with a failure status, since carrying on would report figures for code that had
    // asked to stop.
    void reboot(bool) override
    {
        HK_Semihost::write("\nbench-m4: a row asked for a reboot\n");
        HK_Semihost::exit(false);
    }
    bool in_main_thread() const override { return true; }
    void *disable_interrupts_save() override { return nullptr; }
    void restore_interrupts(void *) override {}
    // Reports failure to the caller, so code that needs its thread can notice that it will not
    // run.
    bool thread_create(Functor<void>, const char *, uint32_t, priority_base, int8_t) override
    {
        return false;
    }
};

class BenchHAL : public HK_HAL::HAL {
public:
    // The scheduler is the only driver passed on; the other driver pointers are null, so a row
    // must not reach through them.
    explicit BenchHAL(BenchScheduler *s)
        : HK_HAL::HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, s,
                      nullptr, nullptr, nullptr, NO_SERIAL_PORTS)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}

private:
    // Static, so it exists before the base class constructor receives it; the empty braces make
    // every entry null.
    static constexpr HK_HAL::UARTDriver *const NO_SERIAL_PORTS[NUM_SERIAL_PORTS] = {};
};

// Built on first use, so a static constructor elsewhere may already look up the HAL. The scheduler
// is declared first because the HAL keeps company with its address.
BenchHAL &bench_hal()
{
    static BenchScheduler scheduler;
    static BenchHAL h(&scheduler);
    return h;
}

} // namespace

void HK_BenchBoard::advance_us(uint32_t us)
{
    g_now_us += us;
}

uint64_t HK_HAL::micros64()
{
    return g_now_us;
}

// Keeps the low 32 bits, so it wraps about every 4295 s of virtual time; intervals should be taken
// by unsigned subtraction.
uint32_t HK_HAL::micros()
{
    return uint32_t(g_now_us);
}

uint64_t HK_HAL::millis64()
{
    return g_now_us / 1000u;
}

uint32_t HK_HAL::millis()
{
    // Divides in 64 bits before narrowing. Dividing micros() instead would make the milliseconds
    // jump back whenever the microseconds wrap.
    return uint32_t(g_now_us / 1000u);
}

// Wraps every 65 536 ms: at the start time of 100 000 ms it already reads 34 464.
uint16_t HK_HAL::millis16()
{
    return uint16_t(millis());
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return bench_hal();
}

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return bench_hal();
}

void HK_HAL::panic(const char *errormsg, ...)
{
    // Printed as given, its arguments unformatted: enough to name the
    // set-up that broke.
    HK_Semihost::write("\nbench-m4: panic: ");
    HK_Semihost::write(errormsg);
    HK_Semihost::write("\n");
    HK_Semihost::exit(false);
}
