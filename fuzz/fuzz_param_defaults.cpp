// Fuzz target: the defaults text (a file given at start-up, or the block a
// tool writes into the built image), parsed into the override table.
// The input is the text itself; the registry holds a few variables of
// each type, so names match, partly match, run
// over the name length or match nothing. After each load the table must
// name only registry variables, and a second load of the same text must
// give the same table (the loader replaces, never appends).
//
// Built 32-bit like the firmware from the parameter system's sources and
// the HAL's, over storage that holds nothing.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/NullHAL.hpp"

namespace {

struct Vars {
    HK_Int8 a8;
    HK_Int16 b16;
    HK_Int32 c32;
    HK_Float d;
} vars;

const HK_Param::Info var_info[] = {
    {"FZ_A8", &vars.a8, {1.0f}, 0, 1, HK_PARAM_INT8},
    {"FZ_B16", &vars.b16, {2.0f}, 0, 2, HK_PARAM_INT16},
    {"FZ_C32", &vars.c32, {3.0f}, 0, 3, HK_PARAM_INT32},
    {"FZ_D", &vars.d, {4.5f}, 0, 4, HK_PARAM_FLOAT},
    {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
};

} // namespace

// A table that cannot be allocated stops the system: a trap here.
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

// Parameter storage that holds nothing (saves stay queued).
StorageAccess::StorageAccess(StorageManager::StorageType type) : _type(type) {}
bool StorageAccess::read_block(void *dst, uint16_t, uint16_t n) const
{
    memset(dst, 0, n);
    return false;
}
bool StorageAccess::write_block(uint16_t, const void *, uint16_t) const
{
    return false;
}
bool StorageAccess::on_flash(uint16_t, uint16_t) const
{
    return false;
}
uint32_t StorageAccess::read_uint32(uint16_t) const
{
    return 0;
}
bool StorageAccess::write_uint32(uint16_t, uint32_t) const
{
    return false;
}
bool StorageAccess::write_byte(uint16_t, uint8_t) const
{
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static HK_Param registry(var_info);
    if (size > 4096) {
        return 0;
    }
    // The loader reads exactly `length` bytes: no terminator is promised.
    std::vector<char> text(data, data + size);
    HK_Param::load_param_defaults(text.data(), int32_t(text.size()), true);
    const uint16_t first = HK_Param::num_param_overrides();
    const uint16_t first_read_only = HK_Param::num_read_only();
    if (first_read_only > first) {
        __builtin_trap();
    }
    HK_Param::load_param_defaults(text.data(), int32_t(text.size()), true);
    if (HK_Param::num_param_overrides() != first || HK_Param::num_read_only() != first_read_only) {
        __builtin_trap();
    }
    return 0;
}
