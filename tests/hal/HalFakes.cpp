/*
 * Backs the HK_HAL clock, accessor and panic functions with one static set of fake drivers and a
 * clock that stands still until set_time_us() or reset() changes it. Both HAL getters return the
 * same object, built on first use around addresses inside the_drivers. reset() rebuilds those
 * drivers in place, so the HAL's pointers stay good while everything the fakes recorded is lost.
 */
#include "tests/hal/HalFakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace hal_test {

namespace {

uint64_t fake_time_us = 0;

// Constant addresses: the HAL object may be bound before this file's
// constructors run, so it takes addresses only.
Drivers the_drivers;

HK_HAL::UARTDriver *const test_serials[HK_HAL::HAL::NUM_SERIAL_PORTS] = {
    &the_drivers.console,         &the_drivers.empty_serial[0], &the_drivers.empty_serial[1],
    &the_drivers.empty_serial[2], &the_drivers.empty_serial[3], &the_drivers.empty_serial[4],
    &the_drivers.empty_serial[5], &the_drivers.empty_serial[6], &the_drivers.empty_serial[7],
    &the_drivers.empty_serial[8],
};

class TestHAL : public HK_HAL::HAL {
public:
    TestHAL()
        : HAL(nullptr, nullptr, nullptr, &the_drivers.storage, &the_drivers.console,
              &the_drivers.gpio, nullptr, nullptr, &the_drivers.scheduler, &the_drivers.util,
              &the_drivers.opticalflow, nullptr, test_serials)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

TestHAL &test_hal()
{
    static TestHAL instance;
    return instance;
}

} // namespace

void set_time_us(uint64_t t)
{
    fake_time_us = t;
}

Drivers &drivers()
{
    return the_drivers;
}

void reset()
{
    // Destroying and constructing in the same storage keeps every driver address, including those
    // in test_serials, unchanged.
    the_drivers.~Drivers();
    new (&the_drivers) Drivers();
    fake_time_us = 0;
    HK_HAL::StatusTextSink::set(nullptr);
    // The HAL object itself is not rebuilt, so pointers a test changed in it have to be put back
    // one by one.
    for (auto &can : test_hal().can) {
        can = nullptr;
    }
    test_hal().storage = &the_drivers.storage;
}

uint64_t now_us()
{
    return fake_time_us;
}

} // namespace hal_test

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return hal_test::test_hal();
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return hal_test::test_hal();
}

uint64_t HK_HAL::micros64()
{
    return hal_test::now_us();
}
uint32_t HK_HAL::micros()
{
    return uint32_t(hal_test::now_us());
}
uint64_t HK_HAL::millis64()
{
    return hal_test::now_us() / 1000U;
}
uint32_t HK_HAL::millis()
{
    return uint32_t(hal_test::now_us() / 1000U);
}
uint16_t HK_HAL::millis16()
{
    // Wraps every 65536 ms: a clock at 70000 ms reads 4464.
    return uint16_t(millis());
}

void HK_HAL::panic(const char *errormsg, ...)
{
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}
