/*
 * Puts the HAL accessors and clock functions on one static FenceWorld, so code under test gets its
 * RAM storage, scheduler, console and time. Time stands still until a test changes now_ms; delays
 * do not advance it but run the parameter save handler. Each test calls reset() first, before it
 * builds objects that use storage.
 */
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "hal/StatusTextSink.hpp"
#include "storage/StorageManager.hpp"

#include <cstdio>
#include <cstdlib>

namespace fence_test {

namespace {

FenceWorld the_world;

HK_HAL::UARTDriver *const serials[HK_HAL::HAL::NUM_SERIAL_PORTS] = {&the_world.console};

class TestHAL : public HK_HAL::HAL {
public:
    TestHAL()
        : HAL(nullptr, nullptr, nullptr, &the_world.storage, &the_world.console, nullptr, nullptr,
              nullptr, &the_world.scheduler, &the_world.util, nullptr, nullptr, serials)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

TestHAL &test_hal()
{
    // Built on the first call, so a HAL lookup during static initialisation still finds an
    // instance.
    static TestHAL instance;
    return instance;
}

void ignore_text(uint8_t, const char *) {}

} // namespace

void FenceScheduler::delay(uint16_t)
{
    HK_Param::save_io_handler();
}

void FenceScheduler::delay_microseconds(uint16_t)
{
    HK_Param::save_io_handler();
}

FenceWorld &world()
{
    return the_world;
}

namespace {
uint8_t *area_ptr(uint16_t logical)
{
    // Logical 159 maps to 4095 and 160 jumps to 5676. Callers must stay within 0..415, as nothing
    // here checks the range.
    const uint16_t physical =
        logical < 160 ? uint16_t(3936 + logical) : uint16_t(5676 + logical - 160);
    return &the_world.storage.bytes[physical];
}
} // namespace

uint8_t area_byte(uint16_t logical)
{
    return *area_ptr(logical);
}

void set_area_byte(uint16_t logical, uint8_t value)
{
    *area_ptr(logical) = value;
}

void FenceWorld::reset()
{
    (void)test_hal();
    storage.bytes.assign(storage.bytes.size(), 0);
    StorageManager::set_store(&storage, nullptr);
    now_ms = 0;
    util.set_soft_armed(false);
    HK_HAL::StatusTextSink::set(ignore_text);
    HK_Param::save_io_handler();
}

} // namespace fence_test

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return fence_test::test_hal();
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return fence_test::test_hal();
}

uint64_t HK_HAL::micros64()
{
    // Widened before multiplying, so this does not wrap where the 32-bit micros() does, from
    // now_ms 4294968 on.
    return uint64_t(fence_test::world().now_ms) * 1000u;
}
uint32_t HK_HAL::micros()
{
    return fence_test::world().now_ms * 1000u;
}
uint64_t HK_HAL::millis64()
{
    return fence_test::world().now_ms;
}
uint32_t HK_HAL::millis()
{
    return fence_test::world().now_ms;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(fence_test::world().now_ms);
}

void HK_HAL::panic(const char *errormsg, ...)
{
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}
