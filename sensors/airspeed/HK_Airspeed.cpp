/*
 * Runs up to two airspeed sensors from parameters to a chosen primary reading. init() carries old
 * saved parameters over and allocate() builds one driver per configured sensor. After that,
 * update() is the periodic entry point: it reads both sensors, picks the primary, judges each
 * sensor against GPS speed and the estimator's innovation, then logs. The per-sensor State links
 * these steps: calibrate() just arms it, read() feeds the zero-offset average and the filter, and
 * the failure watch lowers or raises its health probability. The failure watch acts by rewriting
 * the sensor's USE parameter and remembering the old value, so use() needs no separate failure
 * flag.
 */
#include "sensors/airspeed/HK_Airspeed.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "sensors/airspeed/HK_Airspeed_ASP5033.hpp"
#include "sensors/airspeed/HK_Airspeed_Analog.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"
#include "sensors/airspeed/HK_Airspeed_DroneCAN.hpp"
#include "sensors/airspeed/HK_Airspeed_MS4525.hpp"
#include "sensors/airspeed/HK_Airspeed_MS5525.hpp"
#include "sensors/airspeed/HK_Airspeed_NMEA.hpp"
#include "sensors/airspeed/HK_Airspeed_SDP3X.hpp"
#include "sensors/airspeed/LogStructure_Airspeed.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>

namespace {

constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint8_t SEVERITY_INFO = 6;

// Sensor 1's defaults on top of the table's.
constexpr int8_t SENSOR1_DEFAULT_PIN = 15;
constexpr int8_t SENSOR1_DEFAULT_BUS = 1;

// Pressure filter: new = 0.7 old + 0.3 sample.
constexpr float PRESSURE_FILTER_KEEP = 0.7f;
// Zero-offset calibration: it lasts at least this long and this many
// reads; the first reads settle the sensor and are not used.
constexpr uint32_t CAL_MIN_MS = 1000;
// The first six reads (counts 0 to 5) are dropped and counts 6 to 15 may be averaged, so a healthy
// sensor gives at least 10 samples. The 17th read is the earliest that can finish, and its own
// pressure is not added.
constexpr uint16_t CAL_MIN_READS = 15;
constexpr uint16_t CAL_SKIPPED_READS = 5;
// Failure watch: interval, probability filter, limits, warning interval.
constexpr uint32_t CHECK_INTERVAL_MS = 200;
// Estimator data this old or older is ignored, which leaves the test ratio at 0 and so cannot
// count as inconsistent.
constexpr uint32_t HEALTH_DATA_MAX_AGE_MS = 1000;
// A failed check multiplies the probability by 0.9; from 1.0 it takes 22 failures in a row to fall
// below 0.1 (0.9^22 is about 0.098). With checks more than 200 ms apart, that is at least 4.4 s.
constexpr float PROB_FAIL_KEEP = 0.9f;
// A passed check moves the probability 2% of the way towards 1, so keep and add must sum to 1 for
// it to settle there. Climbing from 0.098 to above 0.95 takes about 144 passes, far slower than
// the fall, which stops a marginal sensor from flipping in and out of use.
constexpr float PROB_PASS_KEEP = 0.98f;
constexpr float PROB_PASS_ADD = 0.02f;
constexpr float PROB_DISABLE_BELOW = 0.1f;
constexpr float PROB_ENABLE_ABOVE = 0.95f;
constexpr float GATE_FACTOR_UNUSED = 0.7f;
constexpr uint32_t WARN_INTERVAL_MS = 15000;

// Where each member lay in the old flat layout, for sensors 1 and 2.
struct OldLayout {
    const char *member;
    // Index 0 belongs to sensor 1 and index 1 to sensor 2. convert_per_instance() hands these
    // numbers on unchanged to find the saved value, so they must stay as they are.
    uint32_t element[2];
    hk_var_type type;
};
const OldLayout OLD_LAYOUT[] = {
    {"TYPE", {0xFCA, 0x2CA}, HK_PARAM_INT8},       {"USE", {0x04A, 0x30A}, HK_PARAM_INT8},
    {"OFFSET", {0x08A, 0x34A}, HK_PARAM_FLOAT},    {"RATIO", {0x0CA, 0x38A}, HK_PARAM_FLOAT},
    {"PIN", {0x10A, 0x3CA}, HK_PARAM_INT8},        {"AUTOCAL", {0x14A, 0x40A}, HK_PARAM_INT8},
    {"TUBE_ORDR", {0x18A, 0x44A}, HK_PARAM_INT8},  {"SKIP_CAL", {0x1CA, 0x48A}, HK_PARAM_INT8},
    {"PSI_RANGE", {0x20A, 0x4CA}, HK_PARAM_FLOAT}, {"BUS", {0x24A, 0x50A}, HK_PARAM_INT8},
    {"DEVID", {0x60A, 0x64A}, HK_PARAM_INT32},
};

uint32_t now_ms()
{
    return HK_HAL::millis();
}

} // namespace

HK_Airspeed *HK_Airspeed::_singleton = nullptr;

HK_Airspeed *HK::airspeed()
{
    return HK_Airspeed::get_singleton();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define AS_OFS(m) offsetof(HK_Airspeed, m)
// Both sensors share one nested table and differ by prefix and offset: "_" gives names such as
// _TYPE, "2_" gives 2_TYPE. The row with the empty name and HK_PARAM_NONE ends the table and must
// stay last.
const HK_Param::GroupInfo HK_Airspeed::var_info[] = {
    {"_ENABLE", AS_OFS(_enable), {0.0f}, HK_Param::FLAG_ENABLE, 30, HK_PARAM_INT8},
    {"_PRIMARY", AS_OFS(_primary_index), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"_OPTIONS", AS_OFS(_options), {11.0f}, 0, 21, HK_PARAM_INT32},
    {"_WIND_MAX", AS_OFS(_wind_max), {0.0f}, 0, 22, HK_PARAM_FLOAT},
    {"_WIND_WARN", AS_OFS(_wind_warn), {0.0f}, 0, 23, HK_PARAM_FLOAT},
    {"_WIND_GATE", AS_OFS(_wind_gate), {5.0f}, 0, 26, HK_PARAM_FLOAT},
    // Meant for fixed-wing frames only: stored, never enumerated here.
    {"_OFF_PCNT", AS_OFS(_off_pcnt), {0.0f}, 0x0400, 27, HK_PARAM_INT8},
    {"_",
     AS_OFS(_params[0]),
     {HK_Airspeed_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     28,
     HK_PARAM_GROUP},
    {"2_",
     AS_OFS(_params[1]),
     {HK_Airspeed_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     29,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef AS_OFS
#pragma GCC diagnostic pop

HK_Airspeed::HK_Airspeed() : _neighbours(&no_neighbours())
{
    // A second live instance is a fatal error, because the static accessor can hand out just one.
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Airspeed must be singleton");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
    // Set after setup_object_defaults() so that sensor 1's own values are the last ones applied.
    _params[0].pin.set_default(SENSOR1_DEFAULT_PIN);
    _params[0].bus.set_default(SENSOR1_DEFAULT_BUS);
    _params[0].type.set_default(TYPE_NONE);
    for (State &s : _state) {
        // -1 means there is no USE value waiting to be restored; the failure watch stores a
        // positive value here when it disables a sensor.
        s.param_use_backup = -1;
    }
}

HK_Airspeed::~HK_Airspeed()
{
    // The drivers belong to this object, whether allocate() made them or set_driver() was given
    // them.
    for (HK_Airspeed_Backend *&d : _sensor) {
        delete d;
        d = nullptr;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_AirspeedNeighbours &HK_Airspeed::no_neighbours()
{
    static NoNeighbours none;
    return none;
}

void HK_Airspeed::set_neighbours(HK_AirspeedNeighbours *n)
{
    _neighbours = n != nullptr ? n : &no_neighbours();
}

// ---- start-up

void HK_Airspeed::convert_per_instance()
{
    // The old values are looked up under this object's parameter key; without a key there is
    // nothing to convert.
    uint16_t key = 0;
    if (!HK_Param::find_key_by_pointer(this, key)) {
        return;
    }
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        for (const OldLayout &row : OLD_LAYOUT) {
            // Sized for the longest names, such as ARSPD2_TUBE_ORDR: 16 characters plus the
            // terminator. A longer member name would be cut off by snprintf and no longer match
            // its parameter.
            char name[17];
            if (i == 0) {
                snprintf(name, sizeof(name), "ARSPD_%s", row.member);
            } else {
                snprintf(name, sizeof(name), "ARSPD%i_%s", int(i + 1), row.member);
            }
            const HK_Param::ConversionInfo info = {key, row.element[i], uint8_t(row.type), name};
            HK_Param::convert_old_parameter(&info, 1.0f, 0);
        }
    }
}

void HK_Airspeed::init()
{
    // Conversion comes first because the checks below read the sensor types, which may arrive from
    // the old layout.
    convert_per_instance();
    // A setup that has a sensor type but no stored enable value is switched on once and saved. An
    // enable value that was configured, including 0, is left alone.
    if (!_enable.configured() &&
        (_params[0].type.get() != TYPE_NONE || _params[1].type.get() != TYPE_NONE)) {
        _enable.set_and_save(1);
    }
    if (_enable.get() > 0 && _params[0].type.get() != TYPE_NONE) {
        allocate();
    }
}

// Returns a new driver that the caller owns, or null for an unknown type, a failed allocation or a
// DroneCAN sensor that is not found. The driver is not initialised yet; allocate() does that.
HK_Airspeed_Backend *HK_Airspeed::create_driver(uint8_t i)
{
    switch (_params[i].type.get()) {
    case TYPE_I2C_MS4525:
        return new (std::nothrow) HK_Airspeed_MS4525(*this, i);
    case TYPE_ANALOG:
        return new (std::nothrow) HK_Airspeed_Analog(*this, i);
    case TYPE_I2C_MS5525:
        return new (std::nothrow) HK_Airspeed_MS5525(*this, i, HK_Airspeed_MS5525::ADDR_AUTO);
    case TYPE_I2C_MS5525_ADDRESS_1:
        return new (std::nothrow) HK_Airspeed_MS5525(*this, i, HK_Airspeed_MS5525::ADDR_1);
    case TYPE_I2C_MS5525_ADDRESS_2:
        return new (std::nothrow) HK_Airspeed_MS5525(*this, i, HK_Airspeed_MS5525::ADDR_2);
    case TYPE_I2C_SDP3X:
        return new (std::nothrow) HK_Airspeed_SDP3X(*this, i);
    case TYPE_NMEA_WATER:
        return new (std::nothrow) HK_Airspeed_NMEA(*this, i);
    case TYPE_I2C_ASP5033:
        return new (std::nothrow) HK_Airspeed_ASP5033(*this, i);
    case TYPE_UAVCAN: {
        // The node of the saved DEVID first, then any node heard so far.
        HK_Airspeed_Backend *d =
            HK_Airspeed_DroneCAN::probe(*this, i, uint32_t(_params[i].bus_id.get()));
        return d != nullptr ? d : HK_Airspeed_DroneCAN::probe(*this, i, 0);
    }
    default:
        return nullptr;
    }
}

void HK_Airspeed::allocate()
{
    // A driver in the first slot marks allocation as done, so a repeated call does not replace it.
    if (_sensor[0] != nullptr) {
        return;
    }
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        // Each sensor starts fully trusted, and failed checks have to wear that down before it is
        // disabled.
        _state[i].health_prob = 1.0f;
        HK_Airspeed_Backend *d = create_driver(i);
        if (d == nullptr) {
            continue;
        }
        if (!d->init()) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Airspeed %u init failed",
                                         unsigned(i + 1));
            delete d;
            continue;
        }
        _sensor[i] = d;
        // This is the highest filled slot plus one, not a count of drivers: if just sensor 2
        // starts, it is 2.
        _num_sensors = uint8_t(i + 1);
    }
    // The bus id is cleared for slots without a driver. This waits until the drivers are created
    // because the DroneCAN probe reads the saved id to find its node again.
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        if (_sensor[i] == nullptr) {
            _params[i].bus_id.set(0);
        }
    }
}

// Takes ownership of the driver and deletes the one it replaces; null empties the slot. An index
// past the end wraps round, and _num_sensors grows when needed but does not shrink.
void HK_Airspeed::set_driver(uint8_t i, HK_Airspeed_Backend *driver)
{
    i %= MAX_SENSORS;
    delete _sensor[i];
    _sensor[i] = driver;
    _state[i].health_prob = 1.0f;
    if (driver != nullptr && _num_sensors < i + 1) {
        _num_sensors = uint8_t(i + 1);
    }
}

// ---- calibration

void HK_Airspeed::calibrate(bool in_startup)
{
    // Starts the calibration and returns at once. The samples are gathered by later read() calls,
    // so update() must keep running for it to finish.
    if (_enable.get() <= 0) {
        return;
    }
    // After a watchdog reset the vehicle may already be moving, and averaging real airflow would
    // give a false zero, so the present offset is kept.
    if (hal.util != nullptr && hal.util->was_watchdog_reset()) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Airspeed: skipping cal");
        return;
    }
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        if (!enabled(i)) {
            continue;
        }
        // Such a sensor needs no averaging: its offset is forced to zero and no calibration is
        // started.
        if (_state[i].use_zero_offset) {
            _params[i].offset.set(0.0f);
            continue;
        }
        // The skip setting applies at start-up; a calibration asked for later goes ahead
        // regardless.
        if (in_startup && _params[i].skip_cal.get() != 0) {
            continue;
        }
        if (_sensor[i] == nullptr) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Airspeed %u not initalized, cannot cal",
                                         unsigned(i + 1));
            continue;
        }
        // A non-zero start time is what makes read() pass samples to update_calibration(), which
        // sets it back to 0 at the end.
        _state[i].cal.start_ms = now_ms();
        _state[i].cal.count = 0;
        _state[i].cal.read_count = 0;
        _state[i].cal.sum = 0.0f;
        _state[i].cal.state = CalibrationState::IN_PROGRESS;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Airspeed %u calibration started",
                                     unsigned(i + 1));
    }
}

// Handles one read of a running calibration. The pressure comes in before the offset is
// subtracted, so the average is the new offset itself and does not depend on the old one.
void HK_Airspeed::update_calibration(uint8_t i, float raw_pressure)
{
    State &s = _state[i];
    // Both limits must be met. At 10 reads a second the read count decides, at 50 a second the
    // time does. Unhealthy reads advance read_count but not the average.
    if (now_ms() - s.cal.start_ms < CAL_MIN_MS || s.cal.read_count <= CAL_MIN_READS) {
        if (s.healthy && s.cal.read_count > CAL_SKIPPED_READS) {
            s.cal.sum += raw_pressure;
            s.cal.count++;
        }
        s.cal.read_count++;
        return;
    }
    // With no healthy sample there is nothing to divide by, so the old offset stays and the
    // calibration is marked as failed.
    if (s.cal.count > 0) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Airspeed %u calibrated", unsigned(i + 1));
        _params[i].offset.set_and_save(s.cal.sum / float(s.cal.count));
        s.cal.state = CalibrationState::SUCCESS;
    } else {
        HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "Airspeed %u unhealthy", unsigned(i + 1));
        s.cal.state = CalibrationState::FAILED;
    }
    s.cal.start_ms = 0;
}

// Combines the sensors in index order: the first that is running or failed decides the answer. One
// that was never calibrated does not hold back SUCCESS.
HK_Airspeed::CalibrationState HK_Airspeed::get_calibration_state() const
{
    for (const State &s : _state) {
        if (s.cal.state == CalibrationState::IN_PROGRESS ||
            s.cal.state == CalibrationState::FAILED) {
            return s.cal.state;
        }
    }
    return CalibrationState::SUCCESS;
}

// ---- reading

void HK_Airspeed::read(uint8_t i)
{
    if (!enabled(i) || _sensor[i] == nullptr) {
        return;
    }
    State &s = _state[i];
    s.last_update_ms = now_ms();
    if (_sensor[i]->has_airspeed()) {
        // Starts from the previous speed, so a driver that fails without writing a value leaves
        // the last one standing. Sensors of this kind bypass the offset, the filter and the tube
        // order.
        float speed_m_s = s.airspeed;
        s.healthy = _sensor[i]->get_airspeed(speed_m_s);
        s.airspeed = speed_m_s;
        s.raw_airspeed = speed_m_s;
        return;
    }
    // Taken before the driver's answer overwrites it, since the filter below needs the health of
    // the previous read.
    const bool prev_healthy = s.healthy;
    float pressure_pa = 0.0f;
    s.healthy = _sensor[i]->get_differential_pressure(pressure_pa);
    s.corrected_pressure = pressure_pa - _params[i].offset.get();
    if (s.cal.start_ms != 0) {
        update_calibration(i, pressure_pa);
    }
    // After an unhealthy read the filter restarts from the new sample instead of blending in a
    // stale value. Otherwise, with 100 Pa held and a sample of 110 Pa, it moves to 103 Pa.
    s.filtered_pressure = prev_healthy ? PRESSURE_FILTER_KEEP * s.filtered_pressure +
                                             (1.0f - PRESSURE_FILTER_KEEP) * s.corrected_pressure
                                       : s.corrected_pressure;
    const float ratio = _params[i].ratio.get();
    // Speed is sqrt(pressure * ratio): 200 Pa at a ratio of 2 gives 20 m/s. Order 0 expects
    // positive pressure and order 1 negative, with the wrong sign clamped to zero before the root;
    // other values accept either sign.
    switch (_params[i].tube_order.get()) {
    case 0:
        s.last_pressure = s.corrected_pressure;
        s.raw_airspeed = sqrtf(fmaxf(s.corrected_pressure, 0.0f) * ratio);
        s.airspeed = sqrtf(fmaxf(s.filtered_pressure, 0.0f) * ratio);
        break;
    case 1:
        s.last_pressure = -s.corrected_pressure;
        s.raw_airspeed = sqrtf(fmaxf(-s.corrected_pressure, 0.0f) * ratio);
        s.airspeed = sqrtf(fmaxf(-s.filtered_pressure, 0.0f) * ratio);
        break;
    default:
        s.last_pressure = fabsf(s.corrected_pressure);
        s.raw_airspeed = sqrtf(fabsf(s.corrected_pressure) * ratio);
        s.airspeed = sqrtf(fabsf(s.filtered_pressure) * ratio);
        break;
    }
}

void HK_Airspeed::update()
{
    if (_enable.get() <= 0) {
        return;
    }
    // The order below matters: the primary is chosen from health that was just read, and the log
    // comes last so that it shows this pass's results.
    const uint8_t old_primary = _primary;
    read(0);
    read(1);
    if (_params[1].type.get() != TYPE_NONE) {
        _neighbours->send_named_float("AS2", get_airspeed(1));
    }
    // A negative setting turns into a large unsigned number and fails the range test, so the
    // choice falls to the first healthy sensor. If none is healthy, the primary stays as it was.
    const uint8_t preferred = uint8_t(_primary_index.get());
    if (preferred < MAX_SENSORS && healthy(preferred)) {
        _primary = preferred;
    } else if (healthy(0)) {
        _primary = 0;
    } else if (healthy(1)) {
        _primary = 1;
    }
    check_sensor_failures();
    HK_Logger *logger = HK_Logger::get_singleton();
    if (_primary != old_primary && logger != nullptr) {
        logger->Write_Event(LogEvent(LOG_EVENT_PRIMARY_CHANGED));
    }
    if (_log_bit != UINT32_MAX && logger != nullptr && logger->should_log(_log_bit)) {
        write_log();
    }
}

// ---- use and health

bool HK_Airspeed::enabled(uint8_t i) const
{
    return _enable.get() > 0 && i < MAX_SENSORS && _params[i].type.get() != TYPE_NONE;
}

bool HK_Airspeed::use(uint8_t i) const
{
    if (_enable.get() <= 0 || _force_disable_use || !enabled(i)) {
        return false;
    }
    const int8_t u = _params[i].use.get();
    if (u == 0) {
        return false;
    }
    // A USE value of 2 allows the sensor just while the throttle output is zero.
    if (u == 2) {
        return fabsf(_neighbours->throttle_output()) < FLT_EPSILON;
    }
    return true;
}

// Needs a good last read and also a known zero point. An offset of exactly 0 counts as not
// calibrated, unless the sensor uses a zero offset or its calibration is skipped by parameter.
bool HK_Airspeed::healthy(uint8_t i) const
{
    if (i >= MAX_SENSORS || !enabled(i) || _sensor[i] == nullptr || !_state[i].healthy) {
        return false;
    }
    return fabsf(_params[i].offset.get()) > 0.0f || _state[i].use_zero_offset ||
           _params[i].skip_cal.get() != 0;
}

// Disabled sensors are passed over, so the answer is true when no sensor is enabled.
bool HK_Airspeed::all_healthy() const
{
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        if (enabled(i) && !healthy(i)) {
            return false;
        }
    }
    return true;
}

// -1 marks a sensor that is not enabled; the failure watch relies on this when it skips speeds
// that are not above zero.
float HK_Airspeed::get_airspeed(uint8_t i) const
{
    return enabled(i) ? _state[i].airspeed : -1.0f;
}

float HK_Airspeed::get_raw_airspeed(uint8_t i) const
{
    return enabled(i) ? _state[i].raw_airspeed : -1.0f;
}

// This pressure has the tube order applied, unlike get_corrected_pressure(), which keeps the
// sensor's own sign.
float HK_Airspeed::get_differential_pressure(uint8_t i) const
{
    return enabled(i) ? _state[i].last_pressure : 0.0f;
}

float HK_Airspeed::get_corrected_pressure(uint8_t i) const
{
    return enabled(i) ? _state[i].corrected_pressure : 0.0f;
}

bool HK_Airspeed::get_temperature(uint8_t i, float &temperature_c) const
{
    if (!enabled(i) || _sensor[i] == nullptr) {
        return false;
    }
    return _sensor[i]->get_temperature(temperature_c);
}

// ---- failure watch

void HK_Airspeed::check_sensor_failures()
{
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        check_sensor_ahrs_wind_max_failures(i);
    }
}

// Picks the lower of the two limits that are set, or -1 when neither is. Warn 15 with max 10 gives
// 10, warn 5 with max 10 gives 5, and warn 0 with max 10 gives 10.
float HK_Airspeed::warning_threshold() const
{
    const float warn = _wind_warn.get();
    const float max = _wind_max.get();
    if (warn >= FLT_EPSILON) {
        return (max >= FLT_EPSILON && max < warn) ? max : warn;
    }
    return max >= FLT_EPSILON ? max : -1.0f;
}

void HK_Airspeed::check_sensor_ahrs_wind_max_failures(uint8_t i)
{
    const uint32_t now = now_ms();
    State &s = _state[i];
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps.
    if (now - s.last_check_ms <= CHECK_INTERVAL_MS) {
        return;
    }
    s.last_check_ms = now;
    const float wind_max = _wind_max.get();
    const float gate = _wind_gate.get();
    if ((wind_max < FLT_EPSILON && gate < FLT_EPSILON) || !(get_airspeed(i) > 0.0f)) {
        return;
    }
    HK_Int8 &use_param = _params[i].use;
    // Without a 3D fix there is no ground speed to compare with, so the probability is left
    // unchanged. A sensor disabled here whose earlier USE was 1 is put back in service, as
    // airspeed is then worth more than no speed at all.
    if (!_neighbours->gps_fix_3d()) {
        if (use_param.get() == 0 && s.param_use_backup == 1) {
            HK_HAL::StatusTextSink::send(
                SEVERITY_NOTICE, "Airspeed sensor %d, Re-enabled as GPS fall-back", int(i + 1));
            use_param.set_and_notify(s.param_use_backup);
            s.param_use_backup = -1;
        }
        return;
    }
    float innovation = 0.0f, variance = 0.0f;
    uint32_t age_ms = 0;
    // Cleared first so that missing or old data reads as 0, not as the last ratio. An innovation
    // of 8 with a variance of 4 gives 8 / 2 = 4.
    s.test_ratio = 0.0f;
    if (_neighbours->airspeed_health(innovation, variance, age_ms) &&
        age_ms < HEALTH_DATA_MAX_AGE_MS && variance >= FLT_EPSILON) {
        s.test_ratio = fabsf(innovation) / sqrtf(variance);
    }
    bool inconsistent = false;
    if (gate >= FLT_EPSILON && (_options.get() & OPTION_USE_EKF_CONSISTENCY) != 0) {
        // A sensor out of use must pass a tighter gate to count as good. With the default gate of
        // 5 it needs 3.5 or less, so a ratio of 4 passes for a sensor in use and fails for one
        // that is not.
        const float g = use_param.get() != 0 ? fmaxf(gate, 0.0f) : GATE_FACTOR_UNUSED * gate;
        inconsistent = s.test_ratio > g;
    }
    const float speed_diff = fabsf(get_airspeed(i) - _neighbours->gps_speed_3d_m_s());
    if ((wind_max >= FLT_EPSILON && speed_diff > wind_max) || inconsistent) {
        s.health_prob = PROB_FAIL_KEEP * s.health_prob;
    } else {
        s.health_prob = PROB_PASS_KEEP * s.health_prob + PROB_PASS_ADD;
    }
    // A positive backup shows that this watch did the disabling. A sensor the user set to 0 has no
    // backup and is never switched on here.
    if (use_param.get() <= 0) {
        if ((_options.get() & OPTION_ON_RECOVERY_ENABLE) != 0 && s.param_use_backup > 0 &&
            s.health_prob > PROB_ENABLE_ABOVE) {
            HK_HAL::StatusTextSink::send(SEVERITY_NOTICE, "Airspeed sensor %d now OK. Re-enabled",
                                         int(i + 1));
            use_param.set_and_notify(s.param_use_backup);
            s.param_use_backup = -1;
        }
        return;
    }
    if ((_options.get() & OPTION_ON_FAILURE_DISABLE) != 0 && s.health_prob < PROB_DISABLE_BELOW) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Airspeed sensor %d failure. Disabling",
                                     int(i + 1));
        // The old USE value must be saved before it is overwritten, or recovery could not tell 1
        // from 2.
        s.param_use_backup = use_param.get();
        use_param.set_and_notify(0);
        // Holds until the next read() sets the flag again; for a pressure sensor, that read also
        // restarts the filter.
        s.healthy = false;
    }
    const float threshold = warning_threshold();
    // Still reached in the pass that disables the sensor; later passes return above while USE is
    // 0, so the warnings stop.
    if (threshold >= 0.0f && speed_diff > threshold && now - s.last_warn_ms > WARN_INTERVAL_MS) {
        HK_HAL::StatusTextSink::send(SEVERITY_WARNING,
                                     "Airspeed %d warning %0.1fm/s air to gnd speed diff",
                                     int(i + 1), double(speed_diff));
        s.last_warn_ms = now;
    }
}

// ---- log

void HK_Airspeed::write_log()
{
    // Used without a null check because update() calls this after testing the logger.
    HK_Logger *logger = HK_Logger::get_singleton();
    const uint64_t now_us = HK_HAL::micros64();
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        if (!enabled(i) || _sensor[i] == nullptr) {
            continue;
        }
        // A sensor without a temperature is logged as 0, the same as a true 0 degrees.
        float temperature_c = 0.0f;
        if (!get_temperature(i, temperature_c)) {
            temperature_c = 0.0f;
        }
        const State &s = _state[i];
        // The values are given by position and must follow the field order of log_ARSP.
        // Temperature is stored in hundredths of a degree, so 21.5 becomes 2150.
        const log_ARSP rec = {
            HEAD_BYTE1,
            HEAD_BYTE2,
            LOG_ARSP_MSG,
            now_us,
            i,
            s.raw_airspeed,
            s.last_pressure,
            int16_t(temperature_c * 100.0f),
            s.corrected_pressure,
            _params[i].offset.get(),
            uint8_t(use(i)),
            uint8_t(healthy(i)),
            s.health_prob,
            s.test_ratio,
            _primary,
        };
        (void)logger->WriteBlock(&rec, sizeof(rec));
    }
}
