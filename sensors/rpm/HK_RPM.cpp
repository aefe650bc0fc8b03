/*
 * Creates up to two RPM sources from their TYPE settings, polls them and serves their results.
 * init() first moves old settings over, so the TYPE values it then reads are the converted ones.
 * Each update() lets the back ends write their state records, then passes healthy rates to the ESC
 * telemetry seam and logs. Readers go through enabled(), healthy() and get_rpm(), which judge the
 * same records against the current settings.
 */
#include "sensors/rpm/HK_RPM.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/rpm/HK_RPM_Backend.hpp"
#include "sensors/rpm/HK_RPM_ESC_Telem.hpp"
#include "sensors/rpm/HK_RPM_HarmonicNotch.hpp"
#include "sensors/rpm/HK_RPM_Pin.hpp"
#include "sensors/rpm/LogStructure_RPM.hpp"

#include <cstdio>
#include <new>

HK_RPM *HK_RPM::_singleton;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Indices 14 and 15 lie outside the old flat range (0-6 and 10-13), so convert_params() can still
// look up old values by their old index.
const HK_Param::GroupInfo HK_RPM::var_info[] = {
    {"1_",
     offsetof(HK_RPM, _params[0]),
     {HK_RPM_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     14,
     HK_PARAM_GROUP},
    {"2_",
     offsetof(HK_RPM, _params[1]),
     {HK_RPM_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     15,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {
struct NoNeighbours final : HK_RpmNeighbours {};
} // namespace

// The function-local static is built on first use, so the member initialiser of _neighbours can
// call this even during static construction.
HK_RpmNeighbours &HK_RPM::no_neighbours()
{
    static NoNeighbours none;
    return none;
}

HK_RPM::HK_RPM()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_RPM must be singleton");
    }
    _singleton = this;
}

HK_RPM::~HK_RPM()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        delete _drivers[i];
        _drivers[i] = nullptr;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_RPM::set_neighbours(HK_RpmNeighbours *n)
{
    // _neighbours is never null, which lets update() and the back ends use it unchecked.
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_RPM::convert_params()
{
    // The two instances used to share one flat table (old indices 0-6 and
    // 10-13); MIN_QUAL (4) was the only quality setting, so both take it.
    if (_params[0].type.configured_in_storage()) {
        return;
    }
    // The key is known only at run time, so the table below carries 0 and the loop fills the key
    // in.
    uint16_t key = 0;
    if (!HK_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    bool old_type_set = false;
    static const uint8_t OLD_TYPES[] = {0, 10};
    for (uint8_t old : OLD_TYPES) {
        alignas(4) uint8_t buf[12] = {};
        HK_Param *value = reinterpret_cast<HK_Param *>(buf);
        const HK_Param::ConversionInfo info{key, old, HK_PARAM_INT8, ""};
        if (HK_Param::find_old_parameter(&info, value) && buf[0] != 0) {
            old_type_set = true;
        }
    }
    // Without a non-zero old TYPE there is nothing worth moving, and the new settings keep their
    // defaults.
    if (!old_type_set) {
        return;
    }
    static const HK_Param::ConversionInfo conversions[] = {
        {0, 0, HK_PARAM_INT8, "RPM1_TYPE"},      {0, 1, HK_PARAM_FLOAT, "RPM1_SCALING"},
        {0, 2, HK_PARAM_FLOAT, "RPM1_MAX"},      {0, 3, HK_PARAM_FLOAT, "RPM1_MIN"},
        {0, 4, HK_PARAM_FLOAT, "RPM1_MIN_QUAL"}, {0, 5, HK_PARAM_INT8, "RPM1_PIN"},
        {0, 6, HK_PARAM_INT32, "RPM1_ESC_MASK"}, {0, 10, HK_PARAM_INT8, "RPM2_TYPE"},
        {0, 11, HK_PARAM_FLOAT, "RPM2_SCALING"}, {0, 4, HK_PARAM_FLOAT, "RPM2_MIN_QUAL"},
        {0, 12, HK_PARAM_INT8, "RPM2_PIN"},      {0, 13, HK_PARAM_INT32, "RPM2_ESC_MASK"},
    };
    for (const HK_Param::ConversionInfo &c : conversions) {
        const HK_Param::ConversionInfo info{key, c.old_group_element, c.old_type, c.new_name};
        HK_Param::convert_old_parameter(&info, 1.0f, 0);
    }
    // Marks the conversion done.
    _params[0].type.save(true);
}

void HK_RPM::init()
{
    // A repeated call would overwrite the pointers in _drivers and leak the back ends.
    if (_num_instances != 0) {
        return;
    }
    convert_params();
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        _state[i].instance = i;
        HK_RPM_Backend *b = nullptr;
        switch (Type(_params[i].type.get())) {
        case Type::PIN:
        case Type::PIN_ALT:
            b = new (std::nothrow) HK_RPM_Pin(*this, i, _state[i]);
            break;
        case Type::HARMONIC_NOTCH:
            b = new (std::nothrow) HK_RPM_HarmonicNotch(*this, i, _state[i]);
            break;
        case Type::ESC_TELEM:
            b = new (std::nothrow) HK_RPM_ESC_Telem(*this, i, _state[i]);
            break;
        default:
            break;
        }
        _drivers[i] = b;
        if (b != nullptr) {
            // This is the highest used slot plus one, not a count: with only RPM2 configured it is
            // 2 while _drivers[0] stays null.
            _num_instances = uint8_t(i + 1);
        }
    }
}

void HK_RPM::update()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (_drivers[i] == nullptr) {
            continue;
        }
        // A TYPE cleared at run time keeps its driver but drops the quality to 0, so the old rate
        // stops being served as current.
        if (_params[i].type == 0) {
            _state[i].signal_quality = 0.0f;
            continue;
        }
        _drivers[i]->update();
    }
    // Runs after all back ends have updated, so the feedback carries this cycle's rates. ESC_INDEX
    // counts from 1 and 0 turns it off: a value of 3 reports as ESC 2.
    for (uint8_t i = 0; i < _num_instances; i++) {
        const int8_t index = _params[i].esc_telem_outbound_index.get();
        if (index > 0 && healthy(i)) {
            _neighbours->esc_update_rpm(uint8_t(index - 1), _state[i].rate_rpm, 0.0f);
        }
    }
    if (enabled(0) || enabled(1)) {
        Log_RPM();
    }
}

bool HK_RPM::enabled(uint8_t i) const
{
    return i < _num_instances && _params[i].type != 0;
}

bool HK_RPM::healthy(uint8_t i) const
{
    // The comparison includes equality: the fixed quality 0.5 of the ESC and notch sources just
    // passes the default MIN_QUAL of 0.5, while 0.6 would reject them.
    return enabled(i) && _state[i].signal_quality >= _params[i].quality_min;
}

bool HK_RPM::get_rpm(uint8_t i, float &rpm_value) const
{
    // On failure rpm_value is left untouched, so callers must test the result.
    if (!healthy(i)) {
        return false;
    }
    rpm_value = _state[i].rate_rpm;
    return true;
}

bool HK_RPM::arming_checks(size_t buflen, char *buffer) const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        const Type t = Type(_params[i].type.get());
        if (t != Type::PIN && t != Type::PIN_ALT) {
            continue;
        }
        const int8_t pin = _params[i].pin.get();
        // Tested before the cast below, which would turn -1 into pin 255.
        if (pin == -1) {
            snprintf(buffer, buflen, "RPM%u_PIN not set", unsigned(i + 1));
            return false;
        }
        const HK_HAL::GPIO *gpio = hal.gpio;
        if (gpio == nullptr || !gpio->valid_pin(uint8_t(pin))) {
            // A pin claimed by a servo output gets a text naming the cure; servo_ch counts from 0,
            // so channel 4 prints as SERVO5.
            uint8_t servo_ch = 0;
            if (gpio != nullptr && gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
                snprintf(buffer, buflen, "RPM%u_PIN=%d, set SERVO%u_FUNCTION=-1", unsigned(i + 1),
                         int(pin), unsigned(servo_ch + 1));
            } else {
                snprintf(buffer, buflen, "RPM%u_PIN=%d invalid", unsigned(i + 1), int(pin));
            }
            return false;
        }
    }
    return true;
}

void HK_RPM::Log_RPM() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    // A logged -1 marks an instance without a healthy reading, which keeps it distinct from a true
    // 0 rpm.
    float r1 = -1.0f;
    float r2 = -1.0f;
    if (!get_rpm(0, r1)) {
        r1 = -1.0f;
    }
    if (!get_rpm(1, r2)) {
        r2 = -1.0f;
    }
    const log_RPM rec{HEAD_BYTE1, HEAD_BYTE2, LOG_RPM_MSG, HK_HAL::micros64(), r1, r2};
    (void)logger->WriteBlock(&rec, sizeof(rec));
}

HK_RPM *HK::rpm()
{
    return HK_RPM::get_singleton();
}
