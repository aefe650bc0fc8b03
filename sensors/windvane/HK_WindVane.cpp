/*
 * Creates the wind sensors chosen by the parameters and turns their raw readings into filtered
 * apparent and true wind. In each update() the drivers come first and are expected to deliver raw
 * apparent values; then one wind is computed from the other, and filtering and logging close the
 * cycle. The conversions run before the filters, so wherever they use a filtered value it is the
 * one from the previous cycle. Yaw, velocity and arming state come through the neighbours object.
 * Calibration requests are only noted when made and are carried out by the next update().
 */
#include "sensors/windvane/HK_WindVane.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/windvane/HK_WindVane_Airspeed.hpp"
#include "sensors/windvane/HK_WindVane_Analog.hpp"
#include "sensors/windvane/HK_WindVane_Backend.hpp"
#include "sensors/windvane/HK_WindVane_Home.hpp"
#include "sensors/windvane/HK_WindVane_ModernDevice.hpp"
#include "sensors/windvane/HK_WindVane_NMEA.hpp"
#include "sensors/windvane/HK_WindVane_RPM.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>

namespace {
constexpr float RAD_TO_DEG = 57.295776f;
} // namespace

HK_WindVane *HK_WindVane::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define WV_OFS(m) offsetof(HK_WindVane, m)
// The constructor applies the defaults given here. TYPE defaults to 0, so the vane stays disabled
// until a sensor type is chosen.
const HK_Param::GroupInfo HK_WindVane::var_info[] = {
    {"TYPE", WV_OFS(_direction_type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"DIR_PIN", WV_OFS(_dir_analog_pin), {-1.0f}, 0, 3, HK_PARAM_INT8},
    {"DIR_V_MIN", WV_OFS(_dir_analog_volt_min), {0.0f}, 0, 4, HK_PARAM_FLOAT},
    {"DIR_V_MAX", WV_OFS(_dir_analog_volt_max), {3.3f}, 0, 5, HK_PARAM_FLOAT},
    {"DIR_OFS", WV_OFS(_dir_analog_bearing_offset), {0.0f}, 0, 6, HK_PARAM_FLOAT},
    {"DIR_FILT", WV_OFS(_dir_filt_hz), {0.5f}, 0, 7, HK_PARAM_FLOAT},
    {"CAL", WV_OFS(_calibration), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"DIR_DZ", WV_OFS(_dir_analog_deadzone), {0.0f}, 0, 9, HK_PARAM_FLOAT},
    {"SPEED_MIN", WV_OFS(_dir_speed_cutoff), {0.0f}, 0, 10, HK_PARAM_FLOAT},
    {"SPEED_TYPE", WV_OFS(_speed_sensor_type), {0.0f}, 0, 11, HK_PARAM_INT8},
    {"SPEED_PIN", WV_OFS(_speed_sensor_speed_pin), {-1.0f}, 0, 12, HK_PARAM_INT8},
    {"TEMP_PIN", WV_OFS(_speed_sensor_temp_pin), {-1.0f}, 0, 13, HK_PARAM_FLOAT},
    {"SPEED_OFS", WV_OFS(_speed_sensor_voltage_offset), {1.346f}, 0, 14, HK_PARAM_FLOAT},
    {"SPEED_FILT", WV_OFS(_speed_filt_hz), {0.5f}, 0, 15, HK_PARAM_FLOAT},
    {"TRUE_FILT", WV_OFS(_true_filt_hz), {0.05f}, 0, 16, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef WV_OFS
#pragma GCC diagnostic pop

// _neighbours points to the neutral object from the start and set_neighbours() replaces null with
// it, so the other methods use it without a check.
HK_WindVane::HK_WindVane() : _neighbours(&no_neighbours())
{
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many wind vanes");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_WindVane::~HK_WindVane()
{
    // One object may serve as both drivers, as with NMEA for direction and speed; it must then be
    // deleted only once.
    if (_speed_driver != _direction_driver) {
        delete _speed_driver;
    }
    delete _direction_driver;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_WindVaneNeighbours &HK_WindVane::no_neighbours()
{
    // Created on first use, so it exists even when a wind vane is constructed during static
    // initialisation.
    static NoNeighbours none;
    return none;
}

void HK_WindVane::set_neighbours(HK_WindVaneNeighbours *n)
{
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_WindVane::set_backends(HK_WindVane_Backend *direction, HK_WindVane_Backend *speed)
{
    _direction_driver = direction;
    _speed_driver = speed;
}

void HK_WindVane::init(const HK_SerialManager &serial_manager)
{
    // One existing driver is enough to stop here, so a repeated call, or a call after
    // set_backends() installed a sensor, creates nothing.
    if (_direction_driver != nullptr || _speed_driver != nullptr || !enabled()) {
        return;
    }
    switch (_direction_type.get()) {
    case WINDVANE_HOME_HEADING:
    case WINDVANE_HOME_HEADING_RC:
        // If memory runs out, the driver stays null and update() treats that sensor as absent.
        _direction_driver = new (std::nothrow) HK_WindVane_Home(*this);
        break;
    case WINDVANE_ANALOG_PIN:
        _direction_driver = new (std::nothrow) HK_WindVane_Analog(*this);
        break;
    case WINDVANE_NMEA:
        _direction_driver = new (std::nothrow) HK_WindVane_NMEA(*this);
        if (_direction_driver != nullptr) {
            _direction_driver->init(serial_manager);
        }
        break;
    default:
        break;
    }
    switch (_speed_sensor_type.get()) {
    case WINDSPEED_AIRSPEED:
        _speed_driver = new (std::nothrow) HK_WindVane_Airspeed(*this);
        break;
    case WINDSPEED_MODERN_DEVICE:
        _speed_driver = new (std::nothrow) HK_WindVane_ModernDevice(*this);
        break;
    case WINDSPEED_RPM:
        _speed_driver = new (std::nothrow) HK_WindVane_RPM(*this);
        break;
    case WINDSPEED_NMEA:
        if (_direction_type.get() == WINDVANE_NMEA) {
            // One NMEA object delivers both direction and speed, so it is shared instead of
            // opening a second one. It has already been initialised above.
            _speed_driver = _direction_driver;
        } else {
            _speed_driver = new (std::nothrow) HK_WindVane_NMEA(*this);
            if (_speed_driver != nullptr) {
                _speed_driver->init(serial_manager);
            }
        }
        break;
    default:
        break;
    }
}

bool HK_WindVane::start_direction_calibration()
{
    if (enabled() && _calibration.get() == CAL_NONE) {
        // Set in memory only and not saved; the next update() finds the request. While any request
        // is pending, a new one is refused.
        _calibration.set(CAL_DIRECTION);
        return true;
    }
    return false;
}

bool HK_WindVane::start_speed_calibration()
{
    if (enabled() && _calibration.get() == CAL_NONE) {
        _calibration.set(CAL_SPEED);
        return true;
    }
    return false;
}

void HK_WindVane::run_calibration(bool &skip_speed)
{
    const int8_t cal = _calibration.get();
    if (cal == CAL_NONE) {
        return;
    }
    if (_neighbours->armed()) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "WindVane: disarm for cal");
        // Clearing the request keeps the message from repeating in every cycle and makes room for
        // a new request.
        _calibration.set_and_save(0);
        return;
    }
    // Any value other than the two known requests selects no driver and ends in the message below,
    // as does a request for a sensor that was not created.
    HK_WindVane_Backend *driver =
        cal == CAL_DIRECTION ? _direction_driver : (cal == CAL_SPEED ? _speed_driver : nullptr);
    if (driver == nullptr) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "WindVane: driver not found");
        _calibration.set_and_save(0);
        return;
    }
    // The request is not cleared here after the call, so the driver is called again in each
    // update() for as long as the request stays set.
    driver->calibrate();
    if (cal == CAL_SPEED) {
        // The speed is read here, right after the calibration step, and the flag keeps update()
        // from reading it a second time in the same cycle.
        driver->update_speed();
        skip_speed = true;
    }
}

void HK_WindVane::update()
{
    if (!enabled() || (_direction_driver == nullptr && _speed_driver == nullptr)) {
        return;
    }
    bool skip_speed = false;
    run_calibration(skip_speed);
    if (_speed_driver != nullptr && !skip_speed) {
        _speed_driver->update_speed();
    }
    if (_direction_driver != nullptr) {
        _direction_driver->update_direction();
    }
    if (_direction_driver == nullptr || _speed_driver == nullptr) {
        // With only one sensor the wind triangle cannot be solved, so the true direction is just
        // the apparent one turned by the yaw. For example 0.5 + 3.0 = 3.5 rad wraps to about
        // -2.78.
        _direction_true_raw_rad = wrap_PI(_direction_apparent_raw_rad + _neighbours->yaw_rad());
        _speed_true_raw_m_s = 0.0f;
    } else if (_speed_apparent_m_s >= _dir_speed_cutoff.get()) {
        // The choice uses the filtered apparent speed of the previous cycle, as filter_results()
        // runs later. With the default cutoff of 0, any speed that is not negative takes this
        // branch.
        update_true_wind_from_apparent();
    } else {
        // Below the cutoff the raw true wind keeps its last value, and the apparent wind computed
        // from it replaces what the sensors delivered in this cycle.
        update_apparent_wind_from_true();
    }
    filter_results();
    write_log();
}

void HK_WindVane::update_true_wind_from_apparent()
{
    float vn = 0.0f, ve = 0.0f;
    if (!_neighbours->velocity_ne(vn, ve)) {
        _direction_true_raw_rad = _direction_apparent_raw_rad;
        _speed_true_raw_m_s = _speed_apparent_m_s;
        return;
    }
    // Where the wind blows to, from north.
    const float to_rad = _direction_apparent_raw_rad + _neighbours->yaw_rad() + HK_PI;
    // Adding the vehicle's velocity to the apparent wind vector gives the wind over ground.
    // Heading north at 5 m/s with 8 m/s from the bow: wn = -8 + 5 = -3 and we = 0, so the true
    // wind is 3 m/s from north.
    const float wn = cosf(to_rad) * _speed_apparent_m_s + vn;
    const float we = sinf(to_rad) * _speed_apparent_m_s + ve;
    // Subtracting pi turns "blows to" back into "comes from"; the wrap brings the result into
    // -pi..pi.
    _direction_true_raw_rad = wrap_PI(atan2f(we, wn) - HK_PI);
    _speed_true_raw_m_s = sqrtf(wn * wn + we * we);
}

void HK_WindVane::update_apparent_wind_from_true()
{
    float vn = 0.0f, ve = 0.0f;
    // Without a velocity the raw values just read from the sensors stay in place.
    if (!_neighbours->velocity_ne(vn, ve)) {
        return;
    }
    // Starts from the filtered true wind, turned to the direction it blows to.
    const float to_rad = _direction_true_rad + HK_PI;
    // The reverse of the sum above: 3 m/s true wind from north, with the vehicle going north at 5
    // m/s, gives an = -3 - 5 = -8, so 8 m/s from the bow.
    const float an = cosf(to_rad) * _speed_true_m_s - vn;
    const float ae = sinf(to_rad) * _speed_true_m_s - ve;
    // Besides the half turn, the yaw is taken off, because the apparent direction counts from the
    // bow and not from north.
    _direction_apparent_raw_rad = wrap_PI(atan2f(ae, an) - HK_PI - _neighbours->yaw_rad());
    _speed_apparent_raw_m_s = sqrtf(an * an + ae * ae);
}

void HK_WindVane::filter_results()
{
    // A cutoff of 0 or less switches the filter off and passes the raw value through. The filter
    // is not fed meanwhile.
    if (_speed_filt_hz.get() >= FLT_EPSILON) {
        // Set in every cycle, so a changed parameter takes effect without a restart.
        _speed_apparent_filt.set_cutoff_frequency(_speed_filt_hz.get());
        // The step is a constant and not measured, so the cutoffs are true in Hz only if update()
        // runs at 20 Hz.
        _speed_apparent_m_s = _speed_apparent_filt.apply(_speed_apparent_raw_m_s, UPDATE_DT_S);
    } else {
        _speed_apparent_m_s = _speed_apparent_raw_m_s;
    }
    // Averaging 179° and -179° as angles would give 0°. Their sines cancel and their cosines stay
    // near -1, so the result is 180°. The same pair also feeds the tack filters below.
    const float s = sinf(_direction_apparent_raw_rad);
    const float c = cosf(_direction_apparent_raw_rad);
    if (_dir_filt_hz.get() >= FLT_EPSILON) {
        _dir_sin_filt.set_cutoff_frequency(_dir_filt_hz.get());
        _dir_cos_filt.set_cutoff_frequency(_dir_filt_hz.get());
        _direction_apparent_rad =
            atan2f(_dir_sin_filt.apply(s, UPDATE_DT_S), _dir_cos_filt.apply(c, UPDATE_DT_S));
    } else {
        _direction_apparent_rad = _direction_apparent_raw_rad;
    }
    // These filters keep the 0.1 Hz they were built with, whatever DIR_FILT says, so short wind
    // shifts hardly move the tack direction.
    _direction_tack_rad =
        atan2f(_tack_sin_filt.apply(s, UPDATE_DT_S), _tack_cos_filt.apply(c, UPDATE_DT_S));
    // True for wind on the positive side of the bow; the small margin makes an angle of exactly 0
    // count as positive.
    _current_tack = _direction_tack_rad > -FLT_EPSILON;
    if (_true_filt_hz.get() >= FLT_EPSILON) {
        _speed_true_filt.set_cutoff_frequency(_true_filt_hz.get());
        _true_dir_sin_filt.set_cutoff_frequency(_true_filt_hz.get());
        _true_dir_cos_filt.set_cutoff_frequency(_true_filt_hz.get());
        // Filtered even in cycles that did not recompute the true wind, so the result keeps
        // settling towards the last raw value.
        _speed_true_m_s = _speed_true_filt.apply(_speed_true_raw_m_s, UPDATE_DT_S);
        _direction_true_rad =
            atan2f(_true_dir_sin_filt.apply(sinf(_direction_true_raw_rad), UPDATE_DT_S),
                   _true_dir_cos_filt.apply(cosf(_direction_true_raw_rad), UPDATE_DT_S));
    } else {
        _speed_true_m_s = _speed_true_raw_m_s;
        _direction_true_rad = _direction_true_raw_rad;
    }
}

void HK_WindVane::write_log() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    // Labels, units, multipliers and format each describe the same seven fields, so a new field
    // needs an entry in all four strings and a value in the matching place. Directions are logged
    // in degrees, unlike the members, which hold radians.
    logger->WriteStreaming(
        "WIND", "TimeUS,DrRaw,DrApp,DrTru,SpdRaw,SpdApp,SpdTru", "sddhnnn", "F000000", "Qffffff",
        HK_HAL::micros64(), double(_direction_apparent_raw_rad * RAD_TO_DEG),
        double(_direction_apparent_rad * RAD_TO_DEG), double(_direction_true_rad * RAD_TO_DEG),
        double(_speed_apparent_raw_m_s), double(_speed_apparent_m_s), double(_speed_true_m_s));
}
