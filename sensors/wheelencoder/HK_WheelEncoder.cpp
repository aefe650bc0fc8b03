/*
 * Turns the edge counts of up to two wheel encoders into angle, distance, rate and signal quality.
 * init() builds back ends from the type parameters, update() lets them refresh the shared
 * per-instance state, and the getters compute from that state on each call. Since only counts are
 * stored, a changed CPR or radius rescales the whole distance travelled so far, not just later
 * movement.
 */
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder_Quadrature.hpp"
#include "sensors/wheelencoder/LogStructure_WheelEncoder.hpp"

#include <cstddef>
#include <new>

HK_WheelEncoder *HK_WheelEncoder::_singleton;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define WE_OFS(m) offsetof(HK_WheelEncoder, m)
// Each array element has its own row and its own index, 0 to 11, and the row with the empty name
// ends the table.
const HK_Param::GroupInfo HK_WheelEncoder::var_info[] = {
    {"_TYPE", WE_OFS(_type[0]), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"_CPR", WE_OFS(_counts_per_revolution[0]), {3200.0f}, 0, 1, HK_PARAM_INT16},
    {"_RADIUS", WE_OFS(_wheel_radius[0]), {0.05f}, 0, 2, HK_PARAM_FLOAT},
    {"_POS", WE_OFS(_pos_offset[0]), {0.0f}, 0, 3, HK_PARAM_VECTOR3F},
    {"_PINA", WE_OFS(_pina[0]), {-1.0f}, 0, 4, HK_PARAM_INT8},
    {"_PINB", WE_OFS(_pinb[0]), {-1.0f}, 0, 5, HK_PARAM_INT8},
    {"2_TYPE", WE_OFS(_type[1]), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"2_CPR", WE_OFS(_counts_per_revolution[1]), {3200.0f}, 0, 7, HK_PARAM_INT16},
    {"2_RADIUS", WE_OFS(_wheel_radius[1]), {0.05f}, 0, 8, HK_PARAM_FLOAT},
    {"2_POS", WE_OFS(_pos_offset[1]), {0.0f}, 0, 9, HK_PARAM_VECTOR3F},
    {"2_PINA", WE_OFS(_pina[1]), {53.0f}, 0, 10, HK_PARAM_INT8},
    {"2_PINB", WE_OFS(_pinb[1]), {52.0f}, 0, 11, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef WE_OFS
#pragma GCC diagnostic pop

HK_WheelEncoder::HK_WheelEncoder()
{
    HK_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

HK_WheelEncoder::~HK_WheelEncoder()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        delete _drivers[i];
        _drivers[i] = nullptr;
    }
    // A later object may have taken over the pointer, so it is cleared only if it still refers to
    // this one.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_WheelEncoder::init()
{
    // Guards against creating back ends twice. If none was created the count is still 0, and a
    // later call tries again.
    if (_num_instances != 0) {
        return;
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        _state[i].instance = i;
        if (Type(_type[i].get()) == Type::QUADRATURE) {
            _drivers[i] = new (std::nothrow) HK_WheelEncoder_Quadrature(*this, i, _state[i]);
        }
        if (_drivers[i] != nullptr) {
            // This is the highest used index plus one, not a number of back ends: with only the
            // second encoder set up it is 2 and _drivers[0] is null. Loops over it therefore need
            // the null check.
            _num_instances = uint8_t(i + 1);
        }
    }
}

void HK_WheelEncoder::update()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        // Setting the type to 0 at run time pauses the back end without deleting it.
        if (_drivers[i] != nullptr && _type[i] != 0) {
            _drivers[i]->update();
        }
    }
}

bool HK_WheelEncoder::enabled(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr && _type[i] != 0;
}

float HK_WheelEncoder::get_delta_angle(uint8_t i) const
{
    if (i >= MAX_INSTANCES || _counts_per_revolution[i] == 0) {
        return 0.0f;
    }
    // With a CPR of 3200, 800 steps are a quarter turn, 1.57 rad; backward travel gives a negative
    // angle.
    return float(_state[i].distance_count) * 2.0f * 3.14159265f /
           float(_counts_per_revolution[i].get());
}

float HK_WheelEncoder::get_distance(uint8_t i) const
{
    return i < MAX_INSTANCES ? get_delta_angle(i) * _wheel_radius[i] : 0.0f;
}

float HK_WheelEncoder::get_rate(uint8_t i) const
{
    if (i >= MAX_INSTANCES || _state[i].dt_ms == 0 || _counts_per_revolution[i] == 0) {
        return 0.0f;
    }
    // 160 steps in 20 ms at 3200 per turn are 0.05 turns, or 15.7 rad/s.
    const float revolutions =
        float(_state[i].dist_count_change) / float(_counts_per_revolution[i].get());
    return revolutions * 2.0f * 3.14159265f / (float(_state[i].dt_ms) * 0.001f);
}

float HK_WheelEncoder::get_signal_quality(uint8_t i) const
{
    if (i >= MAX_INSTANCES || _state[i].total_count == 0) {
        return 0.0f;
    }
    // 5 errors in 200 edges give 97.5 percent.
    const float q = (1.0f - float(_state[i].error_count) / float(_state[i].total_count)) * 100.0f;
    return q < 0.0f ? 0.0f : (q > 100.0f ? 100.0f : q);
}

void HK_WheelEncoder::Log_Write() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr || !(enabled(0) || enabled(1))) {
        return;
    }
    // One record covers both wheels, so a disabled one is written too, with whatever its state
    // last held. Quality is cut to a whole percent, 97.5 to 97, and its 0 to 100 range fits
    // int8_t.
    const log_WheelEncoder rec{HEAD_BYTE1,      HEAD_BYTE2,
                               LOG_WENC_MSG,    HK_HAL::micros64(),
                               get_distance(0), int8_t(get_signal_quality(0)),
                               get_distance(1), int8_t(get_signal_quality(1))};
    (void)logger->WriteBlock(&rec, sizeof(rec));
}

HK_WheelEncoder *HK::wheelencoder()
{
    return HK_WheelEncoder::get_singleton();
}
