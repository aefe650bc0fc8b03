/*
 * Keeps the shared table of barometer sensors and derives heights, climb rate and air density from
 * it. init() probes the drivers, which register sensors, and calibrate() then sets the reference
 * pressures. After that, update() runs periodically: it pulls driver data into _sensors, computes
 * each altitude from pressure and reference, feeds the climb-rate filter, picks the primary and
 * writes the log. Readers without an instance follow _primary. A changed field elevation re-zeroes
 * the references through update_calibration(), which also discards the cached airspeed ratio and
 * the climb-rate history.
 */
#include "sensors/baro/HK_Baro.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "sensors/baro/HK_Baro_BMP280.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"
#include "sensors/baro/HK_Baro_DroneCAN.hpp"
#include "sensors/baro/HK_Baro_LPS2XH.hpp"
#include "sensors/baro/HK_Baro_MS56XX.hpp"
#include "sensors/baro/LogStructure_Baro.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

HK_Baro *HK_Baro::_singleton = nullptr;

namespace {

// Ground pressures below this are "not set".
constexpr float GROUND_PRESSURE_MIN_PA = 1.19e-7f;
// Calibration: settling rounds and averaged samples, 100 ms apart.
constexpr uint8_t CALIBRATION_SETTLE_ROUNDS = 10;
constexpr uint8_t CALIBRATION_SAMPLES = 5;
// Limits each single wait for a healthy primary, not the calibration as a whole.
constexpr uint32_t CALIBRATION_TIMEOUT_MS = 500;
// Announcement of the ground pressures at most this often.
constexpr uint32_t NOTIFY_INTERVAL_MS = 10000;
// A field elevation change waits this long after the last one.
constexpr uint32_t FIELD_ELEVATION_HOLD_MS = 1000;
// set_external_temperature holds for this long.
constexpr uint32_t EXTERNAL_TEMPERATURE_HOLD_MS = 10000;
// The guessed outside air is never taken warmer than this (°C): a sensor
// on a sunlit board reads high.
constexpr float EXTERNAL_TEMPERATURE_MAX_C = 35.0f;
// The cached EAS2TAS holds within this altitude change (m).
constexpr float EAS2TAS_HOLD_M = 25.0f;

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Offsets count from the start of a WindCoeff, not of the front end, so one table serves the
// nested group of each sensor.
#define WCF_OFS(member) ptrdiff_t(offsetof(HK_Baro::WindCoeff, member))
const HK_Param::GroupInfo HK_Baro::WindCoeff::var_info[] = {
    {"ENABLE", WCF_OFS(enable), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"FWD", WCF_OFS(xp), {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"BCK", WCF_OFS(xn), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"RGT", WCF_OFS(yp), {0.0f}, 0, 4, HK_PARAM_FLOAT},
    {"LFT", WCF_OFS(yn), {0.0f}, 0, 5, HK_PARAM_FLOAT},
    {"UP", WCF_OFS(zp), {0.0f}, 0, 6, HK_PARAM_FLOAT},
    {"DN", WCF_OFS(zn), {0.0f}, 0, 7, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef WCF_OFS

#define BARO_OFS(member) ptrdiff_t(offsetof(HK_Baro, member))
// Names are appended to the group name "BARO", so "1_GND_PRESS" is BARO1_GND_PRESS. The digit
// counts from 1 while _sensors counts from 0.
const HK_Param::GroupInfo HK_Baro::var_info[] = {
    {"1_GND_PRESS",
     BARO_OFS(_sensors[0].ground_pressure),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     2,
     HK_PARAM_FLOAT},
    {"_GND_TEMP", BARO_OFS(_user_ground_temperature), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"_ALT_OFFSET", BARO_OFS(_alt_offset), {0.0f}, 0, 5, HK_PARAM_FLOAT},
    {"_PRIMARY", BARO_OFS(_primary_baro), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"_EXT_BUS", BARO_OFS(_ext_bus), {-1.0f}, 0, 7, HK_PARAM_INT8},
    {"_SPEC_GRAV", BARO_OFS(_specific_gravity), {1.0f}, 0, 8, HK_PARAM_FLOAT},
    {"2_GND_PRESS",
     BARO_OFS(_sensors[1].ground_pressure),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     9,
     HK_PARAM_FLOAT},
    {"3_GND_PRESS",
     BARO_OFS(_sensors[2].ground_pressure),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     11,
     HK_PARAM_FLOAT},
    {"_FLTR_RNG", BARO_OFS(_filter_range), {0.0f}, 0, 13, HK_PARAM_INT8},
    {"1_DEVID",
     BARO_OFS(_sensors[0].bus_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     15,
     HK_PARAM_INT32},
    {"2_DEVID",
     BARO_OFS(_sensors[1].bus_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     16,
     HK_PARAM_INT32},
    {"3_DEVID",
     BARO_OFS(_sensors[2].bus_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     17,
     HK_PARAM_INT32},
    {"1_WCF_",
     BARO_OFS(_sensors[0].wind_coeff),
     {WindCoeff::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     18,
     HK_PARAM_GROUP},
    {"2_WCF_",
     BARO_OFS(_sensors[1].wind_coeff),
     {WindCoeff::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     19,
     HK_PARAM_GROUP},
    {"3_WCF_",
     BARO_OFS(_sensors[2].wind_coeff),
     {WindCoeff::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     20,
     HK_PARAM_GROUP},
    {"_FIELD_ELV", BARO_OFS(_field_elevation), {0.0f}, 0, 22, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BARO_OFS
#pragma GCC diagnostic pop

// A function-local static is built on first use, so it is ready even when the front end itself is
// constructed during static initialisation.
HK_BaroNeighbours &HK_Baro::no_neighbours()
{
    static NoNeighbours none;
    return none;
}

HK_Baro::HK_Baro() : _neighbours(&no_neighbours())
{
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many barometer front ends");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
    // These members have no initialisers in the struct, so they must be set here. calibrated and
    // alt_ok start false, which keeps healthy() false until calibrate() has run.
    for (sensor &s : _sensors) {
        s.last_update_ms = 0;
        s.last_change_ms = 0;
        s.pressure = 0.0f;
        s.temperature = 0.0f;
        s.altitude = 0.0f;
        s.p_correction = 0.0f;
        s.type = BARO_TYPE_AIR;
        s.healthy = false;
        s.alt_ok = false;
        s.calibrated = false;
        HK_Param::setup_object_defaults(&s.wind_coeff, WindCoeff::var_info);
    }
    // Read only after the parameter defaults have been applied above.
    _field_elevation_active = _field_elevation.get();
    // The front end's lock comes from the board in init(): the board's
    // objects may not be built yet while the static constructors run.
}

HK_Baro::~HK_Baro()
{
    // Only at power-off or a test's end: the bus threads have stopped.
    for (uint8_t i = 0; i < _num_drivers; i++) {
        // The front end owns the drivers handed to _add_backend() and the lock made in init().
        delete _drivers[i];
    }
    delete _sem;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_Baro &HK::baro()
{
    if (HK_Baro::get_singleton() == nullptr) {
        HK_HAL::panic("no barometer front end");
    }
    return *HK_Baro::get_singleton();
}

void HK_Baro::set_neighbours(HK_BaroNeighbours *n)
{
    // The constructor and this setter both store a valid object, so the code below calls
    // _neighbours without a null check.
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_Baro::fatal(const char *text)
{
    if (HK_BoardConfig *board = HK::boardConfig()) {
        board->config_error("%s", text);
    }
    // Reached when there is no board configuration object to report through; it also backs the
    // promise not to return.
    HK_HAL::panic("%s", text);
}

// ---------------------------------------------------------------- registration

uint8_t HK_Baro::register_sensor()
{
    if (_num_sensors >= MAX_SENSORS) {
        HK_HAL::panic("Too many barometers");
    }
    // Returns the count before the increment, so instances are 0, 1 and 2 in order of registration
    // and index _sensors directly.
    return _num_sensors++;
}

// Takes ownership of the backend. Null leaves the list unchanged, so probe_drivers() can pass on a
// probe's result directly.
bool HK_Baro::_add_backend(HK_Baro_Backend *backend)
{
    if (backend == nullptr) {
        return false;
    }
    if (_num_drivers >= MAX_DRIVERS) {
        HK_HAL::panic("Too many barometer drivers");
    }
    _drivers[_num_drivers++] = backend;
    return true;
}

bool HK_Baro::_have_i2c_driver(uint8_t bus, uint8_t address) const
{
    // Built with device type 0, so that the id holds only the parts that the mask below keeps.
    const uint32_t id = HK_HAL::Device::make_bus_id(HK_HAL::Device::BUS_TYPE_I2C, bus, address, 0);
    for (uint8_t i = 0; i < _num_sensors; i++) {
        // Compare bus type, bus and address; the device type may differ.
        if ((uint32_t(_sensors[i].bus_id.get()) & 0xFFFFU) == id) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- start-up

void HK_Baro::init()
{
    // The null check keeps a repeated init() from replacing, and so leaking, the first lock.
    if (_sem == nullptr && hal.util != nullptr) {
        _sem = hal.util->new_semaphore();
    }
    _init_done = true;
    // The negated comparison is also true for NaN, so a stored NaN is cleared too. A value that is
    // already 0 costs no storage write.
    if (!(_field_elevation.get() == 0.0f)) {
        _field_elevation.set_and_save(0.0f);
        _field_elevation.notify();
    }
    _field_elevation_active = 0.0f;
    // Must come before probing: clearing later would wipe the ids that drivers store through
    // set_bus_id().
    for (sensor &s : _sensors) {
        s.bus_id.set(0);
    }
    probe_drivers();
    if (_num_drivers == 0 || _num_sensors == 0 || _drivers[0] == nullptr) {
        fatal("Baro: unable to initialise driver");
    }
}

// Probe order matters: sensors get their instance numbers in this order, and update() falls back
// to the lowest healthy instance. Each probe is preceded by drivers_full(), because one
// registration beyond the limit panics instead of failing softly.
void HK_Baro::probe_drivers()
{
    // DroneCAN nodes heard so far, up to three.
    for (uint8_t i = 0; i < MAX_DRIVERS; i++) {
        if (!drivers_full()) {
            (void)_add_backend(HK_Baro_DroneCAN::probe(*this));
        }
    }
    if (hal.spi != nullptr && !drivers_full()) {
        (void)_add_backend(HK_Baro_BMP280::probe(*this, hal.spi->get_device("bmp280")));
    }
    if (hal.spi != nullptr && !drivers_full()) {
        (void)_add_backend(HK_Baro_LPS2XH::probe(*this, hal.spi->get_device("lps22h")));
    }
    // A negative bus number disables the external sensor. The address check keeps a second driver
    // off a chip that is already registered.
    const int8_t bus = _ext_bus.get();
    if (bus >= 0 && hal.i2c_mgr != nullptr && !drivers_full() &&
        !_have_i2c_driver(uint8_t(bus), MS5611_I2C_ADDR)) {
        (void)_add_backend(HK_Baro_MS56XX::probe(
            *this, hal.i2c_mgr->get_device(uint8_t(bus), MS5611_I2C_ADDR, 400000, false, 4),
            HK_Baro_MS56XX::BARO_MS5611));
    }
}

// Runs update() at least once, so health is judged on fresh driver data. The time limit is tested
// before health, and the unsigned difference stays right when millis() wraps. Without sleep it
// polls update() in a tight loop.
void HK_Baro::wait_for_healthy_primary(bool sleep)
{
    const uint32_t start_ms = HK_HAL::millis();
    do {
        update();
        if (HK_HAL::millis() - start_ms > CALIBRATION_TIMEOUT_MS) {
            fatal("Baro: unable to calibrate");
        }
        if (!healthy() && sleep) {
            hal.scheduler->delay(10);
        }
    } while (!healthy());
}

void HK_Baro::calibrate(bool save)
{
    // healthy() requires both flags, so they are granted in advance. Otherwise the waits below
    // could never see a healthy primary and would end in fatal().
    for (sensor &s : _sensors) {
        s.calibrated = true;
        s.alt_ok = true;
    }
    // Returning here keeps the stored ground pressures and altitude offset, so a reset in flight
    // does not make the current height the new zero. The flags set above already let the sensors
    // count as calibrated.
    if (hal.util != nullptr && hal.util->was_watchdog_reset()) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "Baro: skipping calibration after WDG reset");
        return;
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Calibrating barometer");
    _alt_offset.set_and_save(0.0f);

    // Let the sensors settle: the first samples after power-up read off.
    for (uint8_t round = 0; round < CALIBRATION_SETTLE_ROUNDS; round++) {
        wait_for_healthy_primary(true);
        hal.scheduler->delay(100);
    }

    // Each sensor has its own sum and count, because one may miss rounds. Three good samples of
    // 100000, 100010 and 100020 Pa average to 100010 Pa, whatever the other sensors delivered.
    float sum_pa[MAX_SENSORS] = {};
    uint8_t count[MAX_SENSORS] = {};
    for (uint8_t n = 0; n < CALIBRATION_SAMPLES; n++) {
        wait_for_healthy_primary(false);
        for (uint8_t i = 0; i < _num_sensors; i++) {
            if (healthy(i)) {
                sum_pa[i] += get_pressure(i);
                count[i]++;
            }
        }
        hal.scheduler->delay(100);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        // A sensor without a single sample loses the flag granted at the start, which makes
        // healthy(i) false and keeps it from being chosen as primary. This happens even when save
        // is false.
        if (count[i] == 0) {
            _sensors[i].calibrated = false;
        } else if (save) {
            _sensors[i].ground_pressure.set_and_save(get_sealevel_pressure(sum_pa[i] / count[i]));
        }
    }
    // get_ground_temperature() returns this guess as long as the user's ground temperature is 0.
    _guessed_ground_temp = get_external_temperature();
    // The altitudes so far were taken 10 ms apart against the zero being
    // set: not a climb.
    _climb_rate_filter.reset();

    uint8_t calibrated = 0;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (_sensors[i].calibrated) {
            HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                         "Barometer %u calibration complete", unsigned(i + 1));
            calibrated++;
        }
    }
    // Reached when every sensor missed all rounds, or none is registered.
    if (calibrated == 0) {
        fatal("Baro: all sensors uncalibrated");
    }
}

void HK_Baro::update_calibration()
{
    const uint32_t now_ms = HK_HAL::millis();
    // _last_notify_ms starts at 0, so nothing is announced during the first 10 s of uptime either.
    const bool do_notify = now_ms - _last_notify_ms > NOTIFY_INTERVAL_MS;
    if (do_notify) {
        _last_notify_ms = now_ms;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        // An unhealthy sensor keeps its old reference, since its pressure may be stale.
        if (!healthy(i)) {
            continue;
        }
        const float corrected_pa = get_pressure(i) + _sensors[i].p_correction;
        _sensors[i].ground_pressure.set(get_sealevel_pressure(corrected_pa));
        if (do_notify) {
            _sensors[i].ground_pressure.notify();
        }
    }
    _guessed_ground_temp = get_external_temperature();
    // Zero marks the cache as empty, so the next get_EAS2TAS() computes afresh even if the
    // altitude has moved less than the hold distance.
    _EAS2TAS = 0.0f;
    // The altitudes jump to the new zero: not a climb.
    _climb_rate_filter.reset();
}

// ---------------------------------------------------------------- readers

bool HK_Baro::healthy(uint8_t i) const
{
    // The range check comes first, so an instance number out of range reads as unhealthy and never
    // indexes the array.
    return i < MAX_SENSORS && _sensors[i].healthy && _sensors[i].alt_ok && _sensors[i].calibrated;
}

bool HK_Baro::all_healthy() const
{
    // Without this test the loop would find no fault in an empty list and return true.
    if (_num_sensors == 0) {
        return false;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (!healthy(i)) {
            return false;
        }
    }
    return true;
}

float HK_Baro::get_climb_rate()
{
    // The filter's times are milliseconds.
    return _climb_rate_filter.slope() * 1000.0f;
}

float HK_Baro::get_ground_temperature() const
{
    // Zero stands for "not set", so a real ground temperature of exactly 0 °C cannot be entered.
    if (fabsf(_user_ground_temperature.get()) < FLT_EPSILON) {
        return _guessed_ground_temp;
    }
    return _user_ground_temperature.get();
}

float HK_Baro::get_external_temperature(uint8_t i) const
{
    // A time stamp of 0 means that no external value was ever set; without that test the initial 0
    // °C would pass as fresh just after start-up.
    if (_last_external_temperature_ms != 0 &&
        HK_HAL::millis() - _last_external_temperature_ms < EXTERNAL_TEMPERATURE_HOLD_MS) {
        return _external_temperature_c;
    }
    float airspeed_c = 0.0f;
    if (_neighbours->airspeed_temperature_c(airspeed_c)) {
        return airspeed_c;
    }
    const float t = get_temperature(i < MAX_SENSORS ? i : 0);
    // A sensor reading 42 °C gives 35 °C. A NaN reading also gives 35 °C, because the comparison
    // is then false.
    return t < EXTERNAL_TEMPERATURE_MAX_C ? t : EXTERNAL_TEMPERATURE_MAX_C;
}

void HK_Baro::set_external_temperature(float temp_c)
{
    _external_temperature_c = temp_c;
    _last_external_temperature_ms = HK_HAL::millis();
}

// Standard-atmosphere formula with its constant factored out: 5000 / 769231 is the lapse rate of
// 0.0065 K/m. At elevation 0 the result is practically the input. At 100 m and 15 °C, 100000 Pa
// becomes about 101194 Pa.
float HK_Baro::get_sealevel_pressure(float pressure_pa) const
{
    const float temp_k = get_ground_temperature() + 273.15f;
    const float h = _field_elevation_active;
    return pressure_pa * 8.651155e30f * powf(769231.0f - (5000.0f * h) / temp_k, -5.2559934f);
}

// expf(k * logf(x)) is x to the power k. With elevation 0 and 15 °C, a base of 101325 Pa and a
// pressure of 100125 Pa give about 100 m. When the base is a sea-level equivalent, the first part
// is height above sea level, and subtracting the field elevation makes it height above the field.
float HK_Baro::get_altitude_difference(float base_pressure_pa, float pressure_pa) const
{
    const float temp_k = get_ground_temperature() + 273.15f;
    const float scaling = pressure_pa / base_pressure_pa;
    return 153.8462f * temp_k * (1.0f - expf(0.190259f * logf(scaling))) - _field_elevation_active;
}

float HK_Baro::get_EAS2TAS()
{
    const float altitude = get_altitude();
    // Reuses the last ratio while the altitude stays within the hold distance, which saves the
    // square root and divisions on most calls in level flight.
    if (fabsf(altitude - _EAS2TAS_altitude) < EAS2TAS_HOLD_M && !(_EAS2TAS == 0.0f)) {
        return _EAS2TAS;
    }
    float pressure = get_pressure();
    // Before the first sample the pressure is 0, which would make the density 0 and the ratio
    // infinite.
    if (pressure == 0.0f) {
        pressure = 1.0f;
    }
    // The air is taken to cool by 6.5 K per km above the ground temperature: 15 °C at the ground
    // gives 281.65 K at 1000 m. With 89875 Pa there, the density is about 1.111 kg/m³, the ratio
    // 1.103 and the result 1.05.
    const float temp_k = get_ground_temperature() + 273.15f - 0.0065f * altitude;
    const float ratio = 1.225f / (pressure / (287.26f * temp_k));
    // Written as a negation so that NaN is caught along with zero and negative ratios. The
    // fallback is not cached, so the next call tries again.
    if (!(ratio > 0.0f)) {
        return 1.0f;
    }
    _EAS2TAS = sqrtf(ratio);
    _EAS2TAS_altitude = altitude;
    return _EAS2TAS;
}

float HK_Baro::get_air_density_ratio()
{
    const float eas2tas = get_EAS2TAS();
    if (eas2tas > 0.0f) {
        // The inverse of the square root above: an EAS2TAS of 1.05 means about 0.907 of sea-level
        // density.
        return 1.0f / (eas2tas * eas2tas);
    }
    return 1.0f;
}

bool HK_Baro::arming_checks(size_t buflen, char *buffer) const
{
    // The buffer is written only on failure; on success the caller's text stays as it was.
    if (!all_healthy()) {
        HK_HAL::Util::snprintf(buffer, buflen, "not healthy");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- update

float HK_Baro::wind_pressure_correction(uint8_t i)
{
    sensor &s = _sensors[i];
    const WindCoeff &wcoef = s.wind_coeff;
    Vector3f airspeed_m_s;
    // A disabled group or a missing airspeed estimate means no correction.
    if (wcoef.enable.get() == 0 || !_neighbours->ahrs_airspeed_vector_true(airspeed_m_s)) {
        return 0.0f;
    }
    // 0.5 rho v² with rho = 1.225 kg/m³ times the density ratio.
    const float q = 0.6125f * get_air_density_ratio();
    // Squaring drops the direction, so the signed copy below is kept for the BARD record, while
    // the unsigned values go into the sum.
    const Vector3f dp(airspeed_m_s.x * airspeed_m_s.x * q, airspeed_m_s.y * airspeed_m_s.y * q,
                      airspeed_m_s.z * airspeed_m_s.z * q);
    s.dynamic_pressure = Vector3f(copysignf(dp.x, airspeed_m_s.x), copysignf(dp.y, airspeed_m_s.y),
                                  copysignf(dp.z, airspeed_m_s.z));
    // The sign of the flow selects the coefficient. At sea-level density, 20 m/s forward gives
    // 0.6125 * 400 = 245 Pa, and a FWD coefficient of 0.1 then yields 24.5 Pa, which update()
    // subtracts from the pressure.
    const float kx = airspeed_m_s.x > FLT_EPSILON ? wcoef.xp.get() : wcoef.xn.get();
    const float ky = airspeed_m_s.y > FLT_EPSILON ? wcoef.yp.get() : wcoef.yn.get();
    const float kz = airspeed_m_s.z > FLT_EPSILON ? wcoef.zp.get() : wcoef.zn.get();
    return kx * dp.x + ky * dp.y + kz * dp.z;
}

float HK_Baro::altitude_of(uint8_t i, float corrected_pa) const
{
    const sensor &s = _sensors[i];
    switch (s.type) {
    case BARO_TYPE_AIR:
        return get_altitude_difference(s.ground_pressure.get(), corrected_pa);
    // With a specific gravity of 1, a pressure 98000 Pa above the reference gives -10 m.
    case BARO_TYPE_WATER:
        // Depth as a negative altitude: 9800 Pa per metre of fresh water.
        return (s.ground_pressure.get() - corrected_pa) / 9800.0f / _specific_gravity.get();
    }
    return s.altitude;
}

void HK_Baro::update()
{
    WITH_SEMAPHORE(_sem);

    // Slews the offset by 2 % of the remaining gap per call, so a changed parameter does not
    // appear as a sudden climb. From 0 to 10 m the steps reach 0.2, then 0.396, and take about 34
    // s at 10 Hz; the last centimetre is closed at once.
    if (fabsf(_alt_offset.get() - _alt_offset_active) > 0.01f) {
        _alt_offset_active = 0.98f * _alt_offset_active + 0.02f * _alt_offset.get();
    } else {
        _alt_offset_active = _alt_offset.get();
    }

    // Taken before the drivers refresh the flags, for the comparison at the end.
    const bool old_primary_healthy = _sensors[_primary].healthy;
    for (uint8_t i = 0; i < _num_drivers; i++) {
        _drivers[i]->backend_update(i);
    }

    for (uint8_t i = 0; i < _num_sensors; i++) {
        sensor &s = _sensors[i];
        // A sensor that is not healthy keeps its last altitude and alt_ok.
        if (!s.healthy) {
            continue;
        }
        const float gp = s.ground_pressure.get();
        // An unusable reference would turn the altitude into infinity or NaN, so the current
        // pressure takes its place and the altitude starts near zero.
        if (gp < GROUND_PRESSURE_MIN_PA || std::isnan(gp) || std::isinf(gp)) {
            s.ground_pressure.set(s.pressure);
        }
        float corrected_pa = s.pressure + s.p_correction;
        if (s.type == BARO_TYPE_AIR) {
            corrected_pa -= wind_pressure_correction(i);
        }
        const float altitude = altitude_of(i, corrected_pa);
        // A bad result leaves the last good altitude in place but makes healthy(i) false. The flag
        // is judged anew on each pass, so the sensor recovers with its next finite altitude.
        s.alt_ok = !(std::isnan(altitude) || std::isinf(altitude));
        if (s.alt_ok) {
            s.altitude = altitude + _alt_offset_active;
        }
    }

    // Uses the primary chosen by the previous update; the new choice follows below. An unhealthy
    // primary adds no point to the filter.
    if (healthy(_primary)) {
        _climb_rate_filter.update(get_altitude(), get_last_update());
    }

    const int8_t preferred = _primary_baro.get();
    // The user's choice counts only while that sensor exists and is healthy. With BARO_PRIMARY 0,
    // sensor 0 failed and 1 and 2 healthy, the loop picks 1. If none is healthy, _primary stays 0.
    if (preferred >= 0 && preferred < int8_t(_num_sensors) && healthy(uint8_t(preferred))) {
        _primary = uint8_t(preferred);
    } else {
        _primary = 0;
        for (uint8_t i = 0; i < _num_sensors; i++) {
            if (healthy(i)) {
                _primary = i;
                break;
            }
        }
    }

    update_field_elevation();

    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger != nullptr && _log_baro_bit != -1 && logger->should_log(uint32_t(_log_baro_bit))) {
        write_log();
    }
    // Compares the old primary's flag with that of the present one, so a failed sensor replaced by
    // a healthy one in the same pass writes no error record.
    if (logger != nullptr && _sensors[_primary].healthy != old_primary_healthy &&
        logger->logging_started()) {
        logger->Write_Error(
            LogErrorSubsystem(ERR_SUBSYSTEM_BARO),
            LogErrorCode(_sensors[_primary].healthy ? ERR_CODE_RESOLVED : ERR_CODE_UNHEALTHY));
    }
}

void HK_Baro::update_field_elevation()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Zero means that no change has been made yet, so the first one need not wait.
    if (_field_elevation_last_ms != 0 &&
        now_ms - _field_elevation_last_ms < FIELD_ELEVATION_HOLD_MS) {
        return;
    }
    bool changed = false;
    const float wanted_m = _field_elevation.get();
    const bool armed = _neighbours->armed();
    int32_t origin_alt_cm = 0;
    // Neither a user value nor an active one: while disarmed, the estimator's origin is adopted,
    // for example 58400 cm as 584 m. An origin at exactly 0 is no change, so the next update looks
    // again.
    if (_field_elevation_active == 0.0f && wanted_m == 0.0f) {
        if (!armed && _neighbours->ahrs_origin_alt_cm(origin_alt_cm)) {
            _field_elevation_active = float(origin_alt_cm) * 0.01f;
            changed = !(_field_elevation_active == 0.0f);
        }
    } else if (fabsf(_field_elevation_active - wanted_m) > 1.0f && !(wanted_m == 0.0f)) {
        // Moving the height reference in flight would make the altitude jump, so an armed vehicle
        // rejects the change. Writing the active value back to the parameter also stops the
        // message from repeating on each update.
        if (!armed) {
            _field_elevation_active = wanted_m;
            changed = true;
        } else {
            _field_elevation.set(_field_elevation_active);
            _field_elevation.notify();
            HK_HAL::StatusTextSink::send(1, "Failed to Set Field Elevation: Armed");
        }
    }
    if (changed) {
        _neighbours->ahrs_reset_height_datum();
        // _field_elevation_active must already hold the new value here, because the new ground
        // pressures are computed from it through get_sealevel_pressure().
        update_calibration();
        _field_elevation_last_ms = now_ms;
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "Field Elevation Set: %.0fm", double(_field_elevation_active));
    }
}

void HK_Baro::write_log()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    // One time stamp, climb rate and ground temperature are taken for the whole pass, so the
    // records of all sensors can be matched by time.
    const uint64_t time_us = HK_HAL::micros64();
    const float climb_rate_m_s = get_climb_rate();
    const float ground_temp_c = get_ground_temperature();
    for (uint8_t i = 0; i < _num_sensors; i++) {
        const sensor &s = _sensors[i];
        // Temperature is stored in hundredths of a degree: 25.34 °C becomes 2534.
        const log_BARO rec{HEAD_BYTE1,
                           HEAD_BYTE2,
                           LOG_BARO_MSG,
                           time_us,
                           i,
                           s.altitude,
                           s.pressure,
                           int16_t(s.temperature * 100.0f + 0.5f),
                           climb_rate_m_s,
                           s.last_update_ms,
                           _alt_offset_active,
                           ground_temp_c,
                           uint8_t(healthy(i))};
        (void)logger->WriteBlock(&rec, sizeof(rec));
        if (s.wind_coeff.enable.get() != 0) {
            const log_BARD bard{
                HEAD_BYTE1, HEAD_BYTE2,           LOG_BARD_MSG,         time_us,
                i,          s.dynamic_pressure.x, s.dynamic_pressure.y, s.dynamic_pressure.z};
            (void)logger->WriteBlock(&bard, sizeof(bard));
        }
    }
}
