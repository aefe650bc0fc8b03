/*
 * Backs the HK_HAL entry points with a single static MissionWorld, so tests steer the code under
 * test through world(). The clock functions derive their readings from its now_ms, which moves
 * only when written, and the HAL object hands out its storage, console, scheduler and util.
 */
#include "tests/vehicle/mission/MissionTestHal.hpp"

#include "hal/StatusTextSink.hpp"
#include "storage/StorageManager.hpp"

#include <cstdio>
#include <cstdlib>

namespace mission_test {

namespace {

MissionWorld the_world;

// Port 0 is the console; any further entries are null.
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
    // Built on the first call, storing addresses of the_world's members.
    static TestHAL instance;
    return instance;
}

void record_text(uint8_t, const char *text)
{
    the_world.texts.push_back(text);
}

} // namespace

void MissionScheduler::delay(uint16_t)
{
    HK_Param::save_io_handler();
}

void MissionScheduler::delay_microseconds(uint16_t)
{
    HK_Param::save_io_handler();
}

MissionWorld &world()
{
    return the_world;
}

void MissionWorld::reset()
{
    (void)test_hal();
    // Zeroes the bytes while keeping the store's size.
    storage.bytes.assign(storage.bytes.size(), 0);
    StorageManager::set_store(&storage, nullptr);
    now_ms = 0;
    texts.clear();
    util.set_soft_armed(false);
    HK_HAL::StatusTextSink::set(record_text);
    HK_Param::save_io_handler();
}

} // namespace mission_test

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return mission_test::test_hal();
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return mission_test::test_hal();
}

uint64_t HK_HAL::micros64()
{
    // Widened before multiplying, so this does not wrap as micros() does: at now_ms 4294968 that
    // one returns 704.
    return uint64_t(mission_test::world().now_ms) * 1000u;
}
uint32_t HK_HAL::micros()
{
    return mission_test::world().now_ms * 1000u;
}
uint64_t HK_HAL::millis64()
{
    return mission_test::world().now_ms;
}
uint32_t HK_HAL::millis()
{
    return mission_test::world().now_ms;
}
uint16_t HK_HAL::millis16()
{
    // Keeps the low 16 bits: 70000 reads as 4464.
    return uint16_t(mission_test::world().now_ms);
}

void HK_HAL::panic(const char *errormsg, ...)
{
    // Format specifiers print literally, since the variadic arguments are not read.
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}
