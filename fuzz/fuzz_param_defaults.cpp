// libFuzzer target: a parameter defaults file (the board's "defaults.parm",
// text from outside) through load_param_defaults, first pass and last,
// and the lines kept for a group that appears later applied when it loads.
// The registry holds a few variables of each type and a front end whose
// driver group exists only once made, as a battery backend's does.
// The first input byte picks the pass; the rest is the file's text.
//
// Built 32-bit like the firmware from the parameter sources and the HAL's.
#include <stdint.h>
#include <string.h>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/NullHAL.hpp"

namespace {

struct Driver {
    HK_Float mult;
    HK_Int8 pin;
    static const HK_Param::GroupInfo var_info[];
};
const HK_Param::GroupInfo Driver::var_info[] = {
    {"MULT", offsetof(Driver, mult), {1.0f}, 0, 1, HK_PARAM_FLOAT},
    {"PIN", offsetof(Driver, pin), {10.0f}, 0, 2, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

struct Front {
    HK_Int8 type;
    Driver *driver;
    static const HK_Param::GroupInfo *driver_info;
    static const HK_Param::GroupInfo var_info[];
};
const HK_Param::GroupInfo *Front::driver_info = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo Front::var_info[] = {
    {"TYPE", offsetof(Front, type), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"_",
     offsetof(Front, driver),
     {&Front::driver_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     1,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

struct Vars {
    HK_Int8 a8;
    HK_Int16 b16;
    HK_Int32 c32;
    HK_Float d;
    Front front;
    Driver driver;
} vars;

const HK_Param::Info var_info[] = {
    {"FZ_A8", &vars.a8, {1.0f}, 0, 1, HK_PARAM_INT8},
    {"FZ_B16", &vars.b16, {2.0f}, 0, 2, HK_PARAM_INT16},
    {"FZ_C32", &vars.c32, {3.0f}, 0, 3, HK_PARAM_INT32},
    {"FZ_D", &vars.d, {4.5f}, 0, 4, HK_PARAM_FLOAT},
    {"BATT", &vars.front, {Front::var_info}, 0, 5, HK_PARAM_GROUP},
    {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
};

} // namespace

uint64_t HK_HAL::micros64()
{
    return 1;
}
uint32_t HK_HAL::micros()
{
    return 1;
}
uint32_t HK_HAL::millis()
{
    return 1;
}
uint64_t HK_HAL::millis64()
{
    return 1;
}
uint16_t HK_HAL::millis16()
{
    return 1;
}
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static HK_Param registry(var_info);
    if (size < 1) {
        return 0;
    }
    const bool last_pass = (data[0] & 1) != 0;
    vars.front.driver = nullptr;
    Front::driver_info = nullptr;
    // The text as the file gives it: any bytes, no terminator.
    HK_Param::load_param_defaults(reinterpret_cast<const char *>(data + 1), int32_t(size - 1),
                                  last_pass);
    const uint16_t before = HK_Param::num_param_overrides();
    HK_Param::setup_object_defaults(&vars.driver, Driver::var_info);
    vars.front.driver = &vars.driver;
    Front::driver_info = Driver::var_info;
    HK_Param::load_object_from_eeprom(&vars.driver, Driver::var_info);
    // The driver's group holds two settings: at most two more overrides,
    // none on a last pass.
    const uint16_t after = HK_Param::num_param_overrides();
    if (after < before || after > before + 2 || (last_pass && after != before)) {
        __builtin_trap();
    }
    if (HK_Param::num_read_only() > after) {
        __builtin_trap();
    }
    return 0;
}
