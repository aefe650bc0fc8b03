/*
 * Implements the RAM store, the recorders and the HAL entry points that the parameter tests run
 * on. One static world holds all the state: the HAL keeps pointers into it, the sinks append to
 * it, and reset() rebuilds it and installs it again. Writes go to the mirror first and reach flash
 * at once or, with write_behind set, one line at a time through flush_one().
 */
#include "tests/core/param/ParamTestHal.hpp"

#include "storage/StorageManager.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace param_test {

namespace {
ParamWorld the_world;

HK_HAL::UARTDriver *const serials[HK_HAL::HAL::NUM_SERIAL_PORTS] = {
    &the_world.console,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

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
    static TestHAL instance;
    return instance;
}

void record_text(uint8_t, const char *text)
{
    the_world.status_texts.push_back(text);
}

void record_value(const char *name, hk_var_type type, float value)
{
    the_world.announced.push_back({name, type, value});
}
} // namespace

void RamStorage::read_block(void *dst, uint16_t src, size_t n)
{
    // Testing n first keeps STORAGE_SIZE - n from wrapping round. A rejected read leaves dst as it
    // was.
    if (n > STORAGE_SIZE || src > STORAGE_SIZE - n) {
        return;
    }
    memcpy(dst, &mirror[src], n);
}

void RamStorage::write_block(uint16_t dst, const void *src, size_t n)
{
    if (n > STORAGE_SIZE || dst > STORAGE_SIZE - n || n == 0) {
        return;
    }
    memcpy(&mirror[dst], src, n);
    if (!write_behind) {
        memcpy(&flash[dst], src, n);
        return;
    }
    for (size_t line = dst / LINE; line <= (dst + n - 1) / LINE; line++) {
        dirty.insert(uint16_t(line));
    }
}

bool RamStorage::on_flash(uint16_t offset, size_t n) const
{
    for (size_t line = offset / LINE; n != 0 && line <= (offset + n - 1) / LINE; line++) {
        if (dirty.count(uint16_t(line)) != 0) {
            return false;
        }
    }
    return true;
}

bool RamStorage::flush_one()
{
    if (dirty.empty()) {
        return false;
    }
    // The set is ordered, so its first entry is the lowest line. A line written several times is
    // held once and copied with its latest contents.
    const uint16_t line = *dirty.begin();
    dirty.erase(dirty.begin());
    memcpy(&flash[line * LINE], &mirror[line * LINE], LINE);
    return true;
}

ParamWorld &world()
{
    return the_world;
}

void reset()
{
    // Destroyed and rebuilt at the same address, so the pointers held by the HAL and the serial
    // table stay valid.
    the_world.~ParamWorld();
    new (&the_world) ParamWorld();
    (void)test_hal();
    StorageManager::set_store(&the_world.storage, &the_world.console);
    HK_HAL::StatusTextSink::set(&record_text);
    HK_Param::set_value_sink(&record_value);
    HK_Param::set_semaphore(nullptr);
    HK_Param::set_frame_type_flags(0);
    HK_Param::set_hide_disabled_groups(true);
}

std::vector<uint8_t> param_area()
{
    StorageAccess access(StorageManager::StorageParam);
    std::vector<uint8_t> out(access.size());
    (void)access.read_block(out.data(), 0, access.size());
    return out;
}

} // namespace param_test

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return param_test::test_hal();
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return param_test::test_hal();
}

// Time stands still at zero in all the clocks here, so code that waits for one to advance would
// never finish.
uint64_t HK_HAL::micros64()
{
    return 0;
}
uint32_t HK_HAL::micros()
{
    return 0;
}
uint64_t HK_HAL::millis64()
{
    return 0;
}
uint32_t HK_HAL::millis()
{
    return 0;
}
uint16_t HK_HAL::millis16()
{
    return 0;
}

void HK_HAL::panic(const char *errormsg, ...)
{
    // Prints the format string as it is, without filling in the arguments.
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}
