/*
 * Runs one PID per wheel on the measured wheel rate and returns a throttle in percent. At start-up
 * the PID class's own parameter table is converted into a group table, which both wheels' entries
 * in var_info share. Each control call checks that the wheel is enabled, restarts the PID after a
 * pause, scales the request to rad/s and adds the feed-forward. The limit flags left by one call
 * tell the next call's PID whether the output was at its limit.
 */
#include "sensors/wheelencoder/HK_WheelRateControl.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstddef>
#include <cstring>

namespace {

// The PID groups' table, from the controller's own, with this
// controller's defaults (the same for both wheels).
constexpr uint8_t PID_GROUP_MAX = 16;
// One element more than the maximum leaves room for the closing entry.
HK_Param::GroupInfo pid_group[PID_GROUP_MAX + 1];

float pid_default(const char *name)
{
    static const struct {
        const char *name;
        float value;
    } defaults[] = {{"P", 2.0f},  {"I", 2.0f},    {"D", 0.01f},
                    {"FF", 8.0f}, {"IMAX", 1.0f}, {"SMAX", 0.02f}};
    for (const auto &d : defaults) {
        if (strcmp(d.name, name) == 0) {
            return d.value;
        }
    }
    // A name without an entry above defaults to 0.
    return 0.0f;
}

const HK_Param::GroupInfo *pid_group_info()
{
    // The table is filled on the first call; later calls return the same one.
    static bool built = false;
    if (!built) {
        if (QV_PID::PARAM_COUNT > PID_GROUP_MAX) {
            HK_HAL::panic("PID parameter table too long");
        }
        // Indexed by the numeric value of p.type, so the order here must follow that enumeration.
        static const uint8_t TYPES[] = {HK_PARAM_INT8, HK_PARAM_INT16, HK_PARAM_INT32,
                                        HK_PARAM_FLOAT};
        for (uint8_t i = 0; i < QV_PID::PARAM_COUNT; i++) {
            const HK_ControlParamInfo &p = QV_PID::PARAM_TABLE[i];
            // Entries marked default_from_ctor take this controller's values from pid_default();
            // the others keep the default of the PID's table.
            pid_group[i] =
                HK_Param::GroupInfo{p.name,
                                    ptrdiff_t(p.offset),
                                    {p.default_from_ctor ? pid_default(p.name) : p.default_value},
                                    0,
                                    p.index,
                                    TYPES[uint8_t(p.type)]};
        }
        pid_group[QV_PID::PARAM_COUNT] = HK_Param::GroupInfo{"", 0, {0.0f}, 0, 0, HK_PARAM_NONE};
        built = true;
    }
    return pid_group;
}

// var_info stores the address of this pointer, not its value, which is why its group entries carry
// FLAG_INFO_POINTER.
const HK_Param::GroupInfo *PID_GROUP = pid_group_info();

constexpr uint32_t RESET_GAP_MS = 200;

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_WheelRateControl::var_info[] = {
    {"_ENABLE",
     offsetof(HK_WheelRateControl, _enabled),
     {0.0f},
     HK_Param::FLAG_ENABLE,
     1,
     HK_PARAM_INT8},
    {"_RATE_MAX", offsetof(HK_WheelRateControl, _rate_max), {12.0f}, 0, 2, HK_PARAM_FLOAT},
    {"_RATE_",
     offsetof(HK_WheelRateControl, _rate_pid0),
     {&PID_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     3,
     HK_PARAM_GROUP},
    {"2_RATE_",
     offsetof(HK_WheelRateControl, _rate_pid1),
     {&PID_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     4,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_WheelRateControl::HK_WheelRateControl(const HK_WheelEncoder &wheel_encoder)
    : _wheel_encoder(wheel_encoder)
{
    _enabled.set(0);
    _rate_max.set(12.0f);
}

bool HK_WheelRateControl::enabled(uint8_t instance) const
{
    // The range check comes first and also protects the callers, which use the instance as an
    // index into _limit.
    return instance < 2 && _enabled != 0 && _wheel_encoder.enabled(instance);
}

float HK_WheelRateControl::get_rate_controlled_throttle(uint8_t instance, float desired_rate_pct,
                                                        float dt)
{
    if (!enabled(instance)) {
        return 0.0f;
    }
    QV_PID &pid = get_pid(instance);
    const uint32_t now = HK_HAL::millis();
    // Unsigned subtraction gives the right gap even when the millisecond counter wraps. After a
    // long gap the old integrator and filter state no longer describe the wheel.
    if (now - _last_update_ms > RESET_GAP_MS) {
        pid.request_filter_reset();
        pid.reset_I();
        _limit[instance] = Limits{};
    }
    _last_update_ms = now;

    // A negative maximum counts as 0, which makes the target 0 instead of reversing the wheel.
    const float rate_max = _rate_max > 0.0f ? _rate_max.get() : 0.0f;
    // With the default maximum of 12 rad/s, a request of 50 % gives 50 * 0.01 * 12 = 6 rad/s.
    const float target = desired_rate_pct * 0.01f * rate_max;
    const float measured = _wheel_encoder.get_rate(instance);
    // These flags come from this wheel's previous output; the ones for the next call are set
    // below.
    const bool limit = _limit[instance].lower || _limit[instance].upper;
    float output = pid.update_all(target, measured, dt, limit);
    output += pid.get_ff();
    // The flags are judged on the sum with feed-forward, and exactly 100 already counts as
    // limited. The output itself is returned unclipped.
    _limit[instance].upper = output >= 100.0f;
    _limit[instance].lower = output <= -100.0f;
    return output;
}
