/*
 * Front end for the gyros and accelerometers: backends register their sensors here, and the main
 * loop gets one consistent set of readings per loop. init() starts the backends, then sets up the
 * pacing and the notch filters, which need the registered sample rates. Each update() waits in
 * wait_for_sample() until the loop is due and the sensors have delivered, lets the backends
 * publish, judges health and picks the primary sensors. The readers serve what that update left,
 * and _have_sample links the two calls so that one wait belongs to one update.
 */
#include "sensors/imu/HK_InertialSensor.hpp"

#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"

#include <cmath>
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "sensors/imu/HK_InertialSensor_BMI270.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"
#include "sensors/imu/HK_InertialSensor_Invensensev3.hpp"
#include "sensors/imu/LogStructure_INS.hpp"

#include <cstddef>
#include <cstring>

HK_InertialSensor *HK_InertialSensor::_singleton;

namespace {

struct NoNeighbours final : HK_InsNeighbours {};

// The notch sets' parameter group, from the notch settings' own table.
constexpr uint8_t NOTCH_GROUP_MAX = 16;
HK_Param::GroupInfo notch_group[NOTCH_GROUP_MAX + 1];

// Converts the notch settings' table into HK_Param form at the first call. The constructor calls
// this function rather than reading NOTCH_GROUP, so it also works when an object is built before
// this file's globals are initialised.
const HK_Param::GroupInfo *notch_group_info()
{
    static bool built = false;
    if (!built) {
        if (HarmonicNotchFilterParams::PARAM_COUNT > NOTCH_GROUP_MAX) {
            HK_HAL::panic("notch parameter table too long");
        }
        for (uint8_t i = 0; i < HarmonicNotchFilterParams::PARAM_COUNT; i++) {
            const HK_ControlParamInfo &p = HarmonicNotchFilterParams::PARAM_TABLE[i];
            // Indexed by the numeric value of p.type, so the order here must follow that
            // enumeration.
            static const uint8_t TYPES[] = {HK_PARAM_INT8, HK_PARAM_INT16, HK_PARAM_INT32,
                                            HK_PARAM_FLOAT};
            notch_group[i] = HK_Param::GroupInfo{
                p.name,
                ptrdiff_t(p.offset),
                {p.default_value},
                uint16_t((p.flags & HK_ControlParamInfo::FLAG_ENABLE) ? HK_Param::FLAG_ENABLE : 0),
                p.index,
                TYPES[uint8_t(p.type)]};
        }
        // The entry with an empty name and type HK_PARAM_NONE ends the table; the array has one
        // element more than NOTCH_GROUP_MAX to hold it.
        notch_group[HarmonicNotchFilterParams::PARAM_COUNT] =
            HK_Param::GroupInfo{"", 0, {0.0f}, 0, 0, HK_PARAM_NONE};
        built = true;
    }
    return notch_group;
}

// Read through its address (FLAG_INFO_POINTER), so the table below is
// constant-initialised whatever the order of start-up.
const HK_Param::GroupInfo *NOTCH_GROUP = notch_group_info();

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define INS_OFS(member) ptrdiff_t(offsetof(HK_InertialSensor, member))
// The fields are name, member offset, default, flags, index and type. Some defaults carry meaning
// elsewhere: an accel offset still at 0 counts as not calibrated in accel_calibrated_ok_all(), and
// a scale of 1 is accepted there for an empty slot.
const HK_Param::GroupInfo HK_InertialSensor::var_info[] = {
    {"GYROFFS", INS_OFS(_gyro_offset[0]), {0.0f}, 0, 0, HK_PARAM_VECTOR3F},
    {"GYR2OFFS", INS_OFS(_gyro_offset[1]), {0.0f}, 0, 1, HK_PARAM_VECTOR3F},
    {"ACCSCAL", INS_OFS(_accel_scale[0]), {1.0f}, 0, 2, HK_PARAM_VECTOR3F},
    {"ACC2SCAL", INS_OFS(_accel_scale[1]), {1.0f}, 0, 3, HK_PARAM_VECTOR3F},
    {"ACCOFFS", INS_OFS(_accel_offset[0]), {0.0f}, 0, 4, HK_PARAM_VECTOR3F},
    {"ACC2OFFS", INS_OFS(_accel_offset[1]), {0.0f}, 0, 5, HK_PARAM_VECTOR3F},
    {"GYRO_FILTER", INS_OFS(_gyro_filter_cutoff), {4.0f}, 0, 6, HK_PARAM_INT16},
    {"ACCEL_FILTER", INS_OFS(_accel_filter_cutoff), {10.0f}, 0, 7, HK_PARAM_INT16},
    {"USE", INS_OFS(_use[0]), {1.0f}, 0, 8, HK_PARAM_INT8},
    {"USE2", INS_OFS(_use[1]), {1.0f}, 0, 9, HK_PARAM_INT8},
    {"STILL_THRESH", INS_OFS(_still_threshold), {0.1f}, 0, 10, HK_PARAM_FLOAT},
    {"GYR_CAL", INS_OFS(_gyro_cal_timing), {1.0f}, 0, 11, HK_PARAM_INT8},
    {"TRIM_OPTION", INS_OFS(_trim_option), {1.0f}, 0, 12, HK_PARAM_INT8},
    {"ACC_BODYFIX", INS_OFS(_acc_body_aligned), {2.0f}, 0, 13, HK_PARAM_INT8},
    {"POS1", INS_OFS(_accel_pos[0]), {0.0f}, 0, 14, HK_PARAM_VECTOR3F},
    {"POS2", INS_OFS(_accel_pos[1]), {0.0f}, 0, 15, HK_PARAM_VECTOR3F},
    {"GYR_ID", INS_OFS(_gyro_id[0]), {0.0f}, 0, 16, HK_PARAM_INT32},
    {"GYR2_ID", INS_OFS(_gyro_id[1]), {0.0f}, 0, 17, HK_PARAM_INT32},
    {"ACC_ID", INS_OFS(_accel_id[0]), {0.0f}, 0, 18, HK_PARAM_INT32},
    {"ACC2_ID", INS_OFS(_accel_id[1]), {0.0f}, 0, 19, HK_PARAM_INT32},
    {"FAST_SAMPLE", INS_OFS(_fast_sampling_mask), {1.0f}, 0, 20, HK_PARAM_INT8},
    {"GYRO_RATE", INS_OFS(_fast_sampling_rate), {0.0f}, 0, 21, HK_PARAM_INT8},
    {"ENABLE_MASK", INS_OFS(_enable_mask), {127.0f}, 0, 22, HK_PARAM_INT8},
    {"RAW_LOG_OPT", INS_OFS(_raw_logging_options), {0.0f}, 0, 23, HK_PARAM_INT16},
    {"LOG_",
     INS_OFS(batchsampler),
     {BatchSampler::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     24,
     HK_PARAM_GROUP},
    {"HNTCH_",
     INS_OFS(_harmonic_notch[0].params_),
     {&NOTCH_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     25,
     HK_PARAM_GROUP},
    {"HNTC2_",
     INS_OFS(_harmonic_notch[1].params_),
     {&NOTCH_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     26,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef INS_OFS
#pragma GCC diagnostic pop

HK_InsNeighbours &HK_InertialSensor::no_neighbours()
{
    static NoNeighbours none;
    return none;
}

HK_InertialSensor::HK_InertialSensor()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many inertial sensors");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
    HK_Param::setup_object_defaults(&batchsampler, BatchSampler::var_info);
    for (HarmonicNotch &n : _harmonic_notch) {
        HK_Param::setup_object_defaults(&n.params_, notch_group_info());
    }
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        // Gyros begin as calibrated; register_instance() withdraws this when the stored id belongs
        // to another sensor.
        _gyro_cal_ok[i] = true;
    }
    HK_AccelCal::register_client(this);
}

HK_InertialSensor::~HK_InertialSensor()
{
    // Only at power-off (or a test's end): the bus threads have stopped.
    for (uint8_t i = 0; i < _backend_count; i++) {
        delete _backends[i];
    }
    delete _acal;
    delete[] _accel_calibrator;
    // HK_AccelCal holds this object's pointer in a static list, which would dangle after the
    // destructor.
    HK_AccelCal::clear_clients();
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_InertialSensor &HK::ins()
{
    // The constructor sets the singleton itself, so the new pointer is not needed here, and an
    // instance made earlier is used in place of a new one.
    if (HK_InertialSensor::get_singleton() == nullptr) {
        static HK_InertialSensor *built = new HK_InertialSensor();
        (void)built;
    }
    return *HK_InertialSensor::get_singleton();
}

void HK_InertialSensor::set_neighbours(HK_InsNeighbours *n)
{
    // Null is replaced by an object with the default behaviour, so _neighbours can be used without
    // a null test.
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_InertialSensor::set_backend_semaphores(HK_HAL::Semaphore *const sems[MAX_BACKENDS])
{
    for (uint8_t i = 0; i < MAX_BACKENDS; i++) {
        _backend_sems[i] = sems[i];
    }
}

// ---------------------------------------------------------------- registration

bool HK_InertialSensor::register_instance(bool gyro, uint8_t &instance, uint16_t rate_hz,
                                          uint32_t id)
{
    uint8_t &count = gyro ? _gyro_count : _accel_count;
    HK_Int32 *ids = gyro ? _gyro_id : _accel_id;
    if (count >= (gyro ? MAX_GYROS : MAX_ACCELS)) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     gyro ? "Failed to register gyro id %u"
                                          : "Failed to register accel id %u",
                                     unsigned(id));
        return false;
    }
    // An id that is already registered is refused without a message, and neither the count nor the
    // caller's instance changes.
    for (uint8_t i = 0; i < count; i++) {
        if (uint32_t(ids[i].get()) == id) {
            return false;
        }
    }
    const uint8_t n = count;
    // What the slot's id parameter holds in storage (the RAM value may have
    // been set by an earlier registration's run-time default).
    HK_Int32 &slot = ids[n];
    const int32_t saved_value = slot.get();
    const bool stored = slot.load();
    const bool matches = stored && uint32_t(slot.get()) == id;
    // With nothing in storage the slot gets back the value it had before the load.
    if (!stored) {
        slot.set(saved_value);
    }
    if (gyro) {
        _gyro_raw_sample_rates[n] = float(rate_hz);
        _gyro_over_sampling[n] = 1;
        _gyro_raw_sampling_multiplier[n] = GYRO_RAW_MULTIPLIER;
        // The two kinds treat a missing id differently. If storage holds another sensor's id, both
        // count as uncalibrated. If it holds none, the gyro keeps its good flag, while the accel,
        // which needs a match, does not.
        if (stored && !matches) {
            _gyro_cal_ok[n] = false;
        }
    } else {
        _accel_raw_sample_rates[n] = float(rate_hz);
        _accel_over_sampling[n] = 1;
        _accel_raw_sampling_multiplier[n] = ACCEL_RAW_MULTIPLIER;
        _accel_id_ok[n] = matches;
    }
    // Written after the comparison above, which needs the stored id and not the one just found.
    slot.set(int32_t(id));
    instance = n;
    count++;
    return true;
}

bool HK_InertialSensor::register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    return register_instance(true, instance, raw_sample_rate_hz, id);
}

bool HK_InertialSensor::register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    return register_instance(false, instance, raw_sample_rate_hz, id);
}

// Tells which instance the next registration would get, without reserving it; false when the slots
// are full.
bool HK_InertialSensor::get_gyro_instance(uint8_t &instance) const
{
    instance = _gyro_count;
    return _gyro_count < MAX_GYROS;
}

bool HK_InertialSensor::get_accel_instance(uint8_t &instance) const
{
    instance = _accel_count;
    return _accel_count < MAX_ACCELS;
}

bool HK_InertialSensor::_add_backend(HK_InertialSensor_Backend *backend)
{
    // A null backend means that the probe gave no driver, which is not an error by itself;
    // detect_backends() stops the start only when none was added.
    if (backend == nullptr) {
        return false;
    }
    if (_backend_count >= MAX_BACKENDS) {
        HK_HAL::panic("Too many INS backends");
    }
    _backends[_backend_count++] = backend;
    return true;
}

// ---------------------------------------------------------------- start

void HK_InertialSensor::detect_backends()
{
    if (_backends_detected) {
        return;
    }
    _backends_detected = true;
    if (hal.spi != nullptr) {
        // The probe order fixes the order in _backends, and with it the order in which the
        // backends are started.
        if ((_enable_mask.get() & ENABLE_BMI270) != 0) {
            (void)_add_backend(HK_InertialSensor_BMI270::probe(*this, hal.spi->get_device("bmi270"),
                                                               ROTATION_ROLL_180_YAW_270));
        }
        if ((_enable_mask.get() & ENABLE_INVENSENSEV3) != 0) {
            (void)_add_backend(HK_InertialSensor_Invensensev3::probe(
                *this, hal.spi->get_device("icm42688"), ROTATION_NONE));
        }
    }
    if (_backend_count == 0) {
        if (hal.console != nullptr) {
            hal.console->printf("INS: unable to initialise driver\n");
        }
        HK_HAL::StatusTextSink::send(7, "INS: unable to initialise driver");
        if (HK_BoardConfig *board = HK::boardConfig()) {
            board->config_error("INS: unable to initialise driver");
        }
        HK_HAL::panic("INS: unable to initialise driver");
    }
}

void HK_InertialSensor::_start_backends()
{
    detect_backends();
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->start();
    }
    if (_gyro_count == 0 || _accel_count == 0) {
        HK_HAL::panic("INS needs at least 1 gyro and 1 accel");
    }
    // Slots without a sensor lose their id, because a leftover id, say from a sensor since
    // removed, would make the calibrated_ok_all() checks fail.
    for (uint8_t i = _accel_count; i < MAX_ACCELS; i++) {
        _accel_id[i].set(0);
    }
    for (uint8_t i = _gyro_count; i < MAX_GYROS; i++) {
        _gyro_id[i].set(0);
    }
}

bool HK_InertialSensor::gyro_calibration_timing() const
{
    // A watchdog reset can happen while the vehicle is moving, when the gyro offsets cannot be
    // measured.
    if (hal.util != nullptr && hal.util->was_watchdog_reset()) {
        return false;
    }
    return _gyro_cal_timing.get() != 0;
}

uint8_t HK_InertialSensor::notch_imu_count() const
{
    return uint8_t(_use[0].get() + _use[1].get());
}

void HK_InertialSensor::init_notches()
{
    uint32_t count = 0;
    for (HarmonicNotch &n : _harmonic_notch) {
        if (!n.params_.enabled()) {
            continue;
        }
        // Every slot gets the centre frequency, so a tracked slot has a usable value before its
        // first update; the update functions keep the old value when they are given an unusable
        // one.
        for (float &f : n.calculated_notch_freq_hz) {
            f = n.params_.center_freq_hz();
        }
        n.num_calculated_notch_frequencies = 1;
        n.num_dynamic_notches = 1;
        const bool all_imus = (n.params_.options() & (1 << 3)) != 0;
        // Harmonics 3 (two bits set) with double notches make 2 * 1 * 2 = 4 filters; with the
        // option for all IMUs and both in use they count as 8.
        count += uint32_t(__builtin_popcount(n.params_.harmonics())) * n.num_dynamic_notches *
                 n.composite_notches() * (all_imus ? notch_imu_count() : 1u);
    }
    if (count > MAX_NOTCH_FILTERS) {
        if (HK_BoardConfig *board = HK::boardConfig()) {
            board->config_error("Too many notches: %u > %u", unsigned(count),
                                unsigned(MAX_NOTCH_FILTERS));
        }
        HK_HAL::panic("Too many notches: %u > %u", unsigned(count), unsigned(MAX_NOTCH_FILTERS));
    }
    const uint8_t gyros = _gyro_count < MAX_GYROS ? _gyro_count : MAX_GYROS;
    for (uint8_t i = 0; i < gyros; i++) {
        if (_use[i].get() == 0) {
            continue;
        }
        for (HarmonicNotch &n : _harmonic_notch) {
            if (!n.params_.enabled()) {
                continue;
            }
            n.filter[i].allocate_filters(n.num_dynamic_notches, n.params_.harmonics(),
                                         n.composite_notches());
            n.filter[i].init(_gyro_raw_sample_rates[i], n.calculated_notch_freq_hz[0],
                             n.params_.bandwidth_hz(), n.params_.attenuation_dB());
        }
    }
}

void HK_InertialSensor::init(uint16_t loop_rate_hz)
{
    _loop_rate = loop_rate_hz;
    // At 400 Hz the period is 2.5 ms and the cap 25 ms. A loop rate of 0 gives 0 for both instead
    // of a division by zero.
    _loop_delta_t = loop_rate_hz > 0 ? 1.0f / float(loop_rate_hz) : 0.0f;
    _loop_delta_t_max = 10.0f * _loop_delta_t;

    if (_gyro_count == 0 && _accel_count == 0) {
        _start_backends();
    }
    if (gyro_calibration_timing()) {
        init_gyro();
    }
    _sample_period_usec = loop_rate_hz > 0 ? 1000000u / loop_rate_hz : 0;
    // Zero in both _delta_time and _next_sample_usec sends the next wait_for_sample() through its
    // first-call branch, so the time spent on calibration above is not taken for a late loop.
    _delta_time = 0.0f;
    _next_sample_usec = 0;
    _last_sample_usec = 0;
    _have_sample = false;
    batchsampler.init();
    init_notches();
}

// ---------------------------------------------------------------- pacing

void HK_InertialSensor::wait_for_sample()
{
    if (_have_sample) {
        return;
    }
    uint32_t now = HK_HAL::micros();
    if (_next_sample_usec == 0 && _delta_time <= 0.0f) {
        // Placing the last sample one period back makes the first _delta_time about one period
        // plus the polling time, rather than the time since boot.
        _last_sample_usec = now - _sample_period_usec;
        _next_sample_usec = now + _sample_period_usec;
    } else {
        // Unsigned arithmetic: when the due time has passed, the difference wraps to a huge value
        // and fails the test below. At 400 Hz the period is 2500 µs, so 800 µs ahead means a sleep
        // of 800 µs.
        const uint32_t ahead = _next_sample_usec - now;
        if (ahead <= _sample_period_usec) {
            hal.scheduler->delay_microseconds_boost(uint16_t(ahead));
            _next_sample_usec += _sample_period_usec;
        } else {
            const uint32_t late = now - _next_sample_usec;
            // A small delay, below 312 µs at 400 Hz, keeps the old schedule: 200 µs late leaves
            // the next loop due in 2300 µs, so the average rate holds. A longer one starts a new
            // schedule from now, since catching up would bring a burst of short loops.
            if (late < (_sample_period_usec >> 3)) {
                _next_sample_usec += _sample_period_usec;
            } else {
                _next_sample_usec = now + _sample_period_usec;
            }
        }
    }

    // A third of the loop period, in 100 µs polls.
    const uint8_t max_wait = uint8_t(uint32_t(_loop_delta_t * 1.0e6f) / 300u);
    uint8_t gyro_available = 0;
    uint8_t accel_available = 0;
    for (uint8_t wait_counter = 0;; wait_counter++) {
        for (uint8_t i = 0; i < _backend_count; i++) {
            _backends[i]->accumulate();
        }
        for (uint8_t i = 0; i < _gyro_count; i++) {
            if (_new_gyro_data[i]) {
                gyro_available |= uint8_t(1u << i);
                // A sensor in use joins the wait mask as soon as it delivers, which is also how a
                // dropped one comes back. One that is not in use is removed, so it cannot hold up
                // the loop.
                if (_use[i].get() != 0) {
                    _gyro_wait_mask |= uint8_t(1u << i);
                } else {
                    _gyro_wait_mask &= uint8_t(~(1u << i));
                }
            }
        }
        for (uint8_t i = 0; i < _accel_count; i++) {
            if (_new_accel_data[i]) {
                accel_available |= uint8_t(1u << i);
                if (_use[i].get() != 0) {
                    _accel_wait_mask |= uint8_t(1u << i);
                } else {
                    _accel_wait_mask &= uint8_t(~(1u << i));
                }
            }
        }
        const bool both = gyro_available != 0 && accel_available != 0;
        // At 400 Hz max_wait is 2500 / 300 = 8 polls. Until then each sensor in the masks must
        // have delivered. Afterwards one gyro and one accel are enough: with mask 0b11 and only
        // gyro 0 present, the mask becomes 0b01 and later loops do not wait for gyro 1. Without at
        // least one of each the polling goes on.
        if (wait_counter < max_wait) {
            if (both && (_gyro_wait_mask & gyro_available) == _gyro_wait_mask &&
                (_accel_wait_mask & accel_available) == _accel_wait_mask) {
                break;
            }
        } else if (both) {
            // A dead sensor is no longer waited for, until it delivers.
            _gyro_wait_mask &= gyro_available;
            _accel_wait_mask &= accel_available;
            break;
        }
        hal.scheduler->delay_microseconds_boost(100);
        if (wait_counter == 255) {
            // The loop's increment would wrap 255 to 0 and start the strict phase again. From here
            // it lands just above max_wait, or on 255, so the relaxed test stays in force.
            wait_counter = uint8_t(max_wait < 254 ? max_wait : 254);
        }
    }

    now = HK_HAL::micros();
    _delta_time = float(now - _last_sample_usec) * 1.0e-6f;
    _last_sample_usec = now;
    _have_sample = true;
}

// ---------------------------------------------------------------- publication

void HK_InertialSensor::update()
{
    wait_for_sample();
    // Health and validity are cleared for each loop, so a sensor that is not published again in
    // this one does not pass off old data as new.
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        _gyro_healthy[i] = false;
        _delta_angle_valid[i] = false;
    }
    for (uint8_t i = 0; i < MAX_ACCELS; i++) {
        _accel_healthy[i] = false;
        _delta_velocity_valid[i] = false;
    }
    for (uint8_t i = 0; i < _backend_count; i++) {
        (void)_backends[i]->update();
    }

    // For the first two seconds or so the baselines follow the error counters, so errors made
    // while the sensors start are not held against them later. _startup_ms uses 0 for "not set",
    // hence the 1 when the clock itself reads 0.
    if (!_startup_error_counts_set) {
        for (uint8_t i = 0; i < MAX_GYROS; i++) {
            _gyro_startup_error_count[i] = _gyro_error_count[i];
        }
        for (uint8_t i = 0; i < MAX_ACCELS; i++) {
            _accel_startup_error_count[i] = _accel_error_count[i];
        }
        const uint32_t now_ms = HK_HAL::millis();
        if (_startup_ms == 0) {
            _startup_ms = now_ms == 0 ? 1 : now_ms;
        } else if (now_ms - _startup_ms > 2000) {
            _startup_error_counts_set = true;
        }
    }
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        // If a counter goes back, say from 5 to 0, the baseline follows it down; otherwise the
        // next five errors would go unnoticed.
        if (_gyro_error_count[i] < _gyro_startup_error_count[i]) {
            _gyro_startup_error_count[i] = _gyro_error_count[i];
        }
    }
    for (uint8_t i = 0; i < MAX_ACCELS; i++) {
        if (_accel_error_count[i] < _accel_startup_error_count[i]) {
            _accel_startup_error_count[i] = _accel_error_count[i];
        }
    }

    bool gyro_clean = false;
    bool accel_clean = false;
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        // A sensor with new errors is marked unhealthy only when another healthy one has none.
        // With gyro 0 at 3 errors over a baseline of 1 and gyro 1 without new ones, gyro 0 is
        // dropped; if both have new errors, both stay, as poor data is better than none.
        gyro_clean = gyro_clean ||
                     (_gyro_healthy[i] && _gyro_error_count[i] <= _gyro_startup_error_count[i]);
    }
    for (uint8_t i = 0; i < MAX_ACCELS; i++) {
        accel_clean = accel_clean ||
                      (_accel_healthy[i] && _accel_error_count[i] <= _accel_startup_error_count[i]);
    }
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        if (gyro_clean && _gyro_healthy[i] && _gyro_error_count[i] > _gyro_startup_error_count[i]) {
            _gyro_healthy[i] = false;
        }
    }
    for (uint8_t i = 0; i < MAX_ACCELS; i++) {
        if (accel_clean && _accel_healthy[i] &&
            _accel_error_count[i] > _accel_startup_error_count[i]) {
            _accel_healthy[i] = false;
        }
    }

    // The lowest healthy instance in use wins. When neither qualifies, the primary stays as it
    // was, so the index remains valid.
    if (_gyro_healthy[0] && _use[0].get() != 0) {
        _primary_gyro = 0;
    } else if (_gyro_healthy[1] && _use[1].get() != 0) {
        _primary_gyro = 1;
    }
    if (_accel_healthy[0] && _use[0].get() != 0) {
        _primary_accel = 0;
    } else if (_accel_healthy[1] && _use[1].get() != 0) {
        _primary_accel = 1;
    }
    _last_update_usec = HK_HAL::micros();
    // Releases the next wait_for_sample(), which returns at once while this is set.
    _have_sample = false;
}

void HK_InertialSensor::periodic()
{
    batchsampler.periodic();
}

// ---------------------------------------------------------------- readers

float HK_InertialSensor::get_delta_time() const
{
    // Caps the step at ten loop periods, so a long stall does not reach the consumers as one huge
    // time step.
    return _delta_time < _loop_delta_t_max ? _delta_time : _loop_delta_t_max;
}

bool HK_InertialSensor::get_delta_angle(uint8_t i, Vector3f &delta_angle,
                                        float &delta_angle_dt) const
{
    if (i >= MAX_GYROS) {
        return false;
    }
    // The time is written for every index in range, even when the function then returns false. The
    // cap below limits the time alone; the angle is not scaled with it.
    float dt = (_delta_angle_valid[i] && _delta_angle_dt[i] > 0.0f) ? _delta_angle_dt[i]
                                                                    : get_delta_time();
    delta_angle_dt = dt < _loop_delta_t_max ? dt : _loop_delta_t_max;
    if (_delta_angle_valid[i]) {
        delta_angle = _delta_angle[i];
        return true;
    }
    if (i < _gyro_count && _gyro_healthy[i]) {
        // Without a published angle the rate stands in: 0.1 rad/s over 2.5 ms gives 0.00025 rad.
        // The time returned is the same get_delta_time(), so dividing the two gives the rate back.
        delta_angle = _gyro[i] * get_delta_time();
        return true;
    }
    return false;
}

bool HK_InertialSensor::get_delta_velocity(uint8_t i, Vector3f &delta_velocity,
                                           float &delta_velocity_dt) const
{
    if (i >= MAX_ACCELS) {
        return false;
    }
    // The published time counts only when above 0: after a gap the
    // accumulator restarts with dt 0, and consumers divide by it.
    float dt = (_delta_velocity_valid[i] && _delta_velocity_dt[i] > 0.0f) ? _delta_velocity_dt[i]
                                                                          : get_delta_time();
    delta_velocity_dt = dt < _loop_delta_t_max ? dt : _loop_delta_t_max;
    if (_delta_velocity_valid[i]) {
        delta_velocity = _delta_velocity[i];
        return true;
    }
    if (i < _accel_count && _accel_healthy[i]) {
        delta_velocity = _accel[i] * get_delta_time();
        return true;
    }
    return false;
}

bool HK_InertialSensor::use_gyro(uint8_t i) const
{
    return i < MAX_GYROS && i < _gyro_count && _gyro_healthy[i] && _use[i].get() != 0;
}

bool HK_InertialSensor::use_accel(uint8_t i) const
{
    return i < MAX_ACCELS && i < _accel_count && _accel_healthy[i] && _use[i].get() != 0;
}

bool HK_InertialSensor::get_gyro_health_all() const
{
    const uint8_t n = _gyro_count < MAX_GYROS ? _gyro_count : MAX_GYROS;
    for (uint8_t i = 0; i < n; i++) {
        if (!_gyro_healthy[i]) {
            return false;
        }
    }
    return n > 0;
}

bool HK_InertialSensor::get_accel_health_all() const
{
    const uint8_t n = _accel_count < MAX_ACCELS ? _accel_count : MAX_ACCELS;
    for (uint8_t i = 0; i < n; i++) {
        if (!_accel_healthy[i]) {
            return false;
        }
    }
    return n > 0;
}

bool HK_InertialSensor::gyro_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < _gyro_count; i++) {
        if (!_gyro_cal_ok[i]) {
            return false;
        }
    }
    for (uint8_t i = _gyro_count; i < MAX_GYROS; i++) {
        // An id in a slot without a sensor means that the stored setup expects a gyro that did not
        // register.
        if (_gyro_id[i].get() != 0) {
            return false;
        }
    }
    return _gyro_count > 0;
}

bool HK_InertialSensor::accel_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < _accel_count; i++) {
        // All three are needed: the stored id matches, the scale is not zero, and the offset is
        // not zero, since an offset of exactly zero is the value before a calibration.
        if (!_accel_id_ok[i] || _accel_scale[i].get().is_zero() ||
            _accel_offset[i].get().is_zero()) {
            return false;
        }
    }
    for (uint8_t i = _accel_count; i < MAX_ACCELS; i++) {
        if (_accel_id[i].get() != 0 || !_accel_offset[i].get().is_zero()) {
            return false;
        }
        const Vector3f &s = _accel_scale[i].get();
        for (float c : {s.x, s.y, s.z}) {
            // An empty slot may hold scales of 0 or 1, each component on its own; another value is
            // taken as left over from a sensor that is gone.
            if (!(fabsf(c) < FLT_EPSILON || fabsf(c - 1.0f) < FLT_EPSILON)) {
                return false;
            }
        }
    }
    return true;
}

Vector3f HK_InertialSensor::get_vibration_levels(uint8_t i) const
{
    if (i != 0) {
        return Vector3f();
    }
    // The filter holds the mean of the squared deviations, so the root turns it back into m/s²: a
    // steady swing of 3 about the floor gives 9 in the filter and 3 here. The filters run for
    // accel 0 alone, so others read zero.
    const Vector3f v = _accel_vibe_filter.get();
    return Vector3f(safe_sqrt(v.x), safe_sqrt(v.y), safe_sqrt(v.z));
}

uint32_t HK_InertialSensor::get_accel_clip_count(uint8_t i) const
{
    const uint8_t n = _accel_count < MAX_ACCELS ? _accel_count : MAX_ACCELS;
    return i < n ? _accel_clip_count[i] : 0;
}

bool HK_InertialSensor::calibrating() const
{
    return _calibrating_accel || _calibrating_gyro || _trimming_accel ||
           (_acal != nullptr && _acal->running());
}

bool HK_InertialSensor::get_output_banner(uint8_t backend, char *buf, uint8_t len)
{
    return backend < _backend_count && _backends[backend]->get_output_banner(buf, len);
}

// ---------------------------------------------------------------- vibration

const Vector3f &HK_InertialSensor::VibeFilter::apply(const Vector3f &v, float dt_s)
{
    // A NaN or an infinity in one component makes the sum non-finite, so a single test covers all
    // three. Let into the output, it would stay there for good. The negated comparison also
    // catches a NaN time.
    if (!std::isfinite(v.x + v.y + v.z) || !(dt_s > 0.0f) || !std::isfinite(dt_s)) {
        return out; // dropped; a zero step leaves the output too
    }
    if (!started) {
        // The first sample sets the output directly; rising from zero would show gravity as
        // vibration for a while.
        out = v;
        started = true;
        return out;
    }
    if (dt_s != last_dt_s) {
        last_dt_s = dt_s;
        const float rc_s = 1.0f / (2.0f * HK_PI * cutoff_hz);
        // For a cutoff of 5 Hz rc_s is about 0.0318 s, so steps of 1 ms give an alpha of about
        // 0.03. It is worked out again only when the step changes.
        alpha = dt_s / (dt_s + rc_s);
    }
    out += (v - out) * alpha;
    return out;
}

void HK_InertialSensor::calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel,
                                                    float dt)
{
    if (instance >= _backend_count) {
        return;
    }
    // The accel instance doubles as the backend index, so this relies on backends and accels being
    // numbered alike.
    const float limit = _backends[instance]->get_clip_limit();
    if (fabsf(accel.x) > limit || fabsf(accel.y) > limit || fabsf(accel.z) > limit) {
        // One sample counts once, however many axes are over the limit.
        _accel_clip_count[instance] = _accel_clip_count[instance] + 1;
    }
    if (instance == 0) {
        // The floor follows gravity and slow motion; what is left after subtracting it is the
        // vibration, squared per axis before the second filter.
        const Vector3f floor = _accel_vibe_floor_filter.apply(accel, dt);
        const Vector3f diff = accel - floor;
        (void)_accel_vibe_filter.apply(Vector3f(diff.x * diff.x, diff.y * diff.y, diff.z * diff.z),
                                       dt);
    }
}

// ---------------------------------------------------------------- log records

void HK_InertialSensor::Write_IMU() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const uint64_t now = HK_HAL::micros64();
    const uint8_t g = _gyro_count < MAX_GYROS ? _gyro_count : MAX_GYROS;
    const uint8_t a = _accel_count < MAX_ACCELS ? _accel_count : MAX_ACCELS;
    // With unequal counts the larger one decides, and the missing sensor's fields are still
    // written, with its health as 0.
    const uint8_t n = g > a ? g : a;
    for (uint8_t i = 0; i < n; i++) {
        // Filled by position, so the order must match log_IMU. All records of one call share one
        // time stamp.
        const log_IMU rec{HEAD_BYTE1,
                          HEAD_BYTE2,
                          LOG_IMU_MSG,
                          now,
                          i,
                          _gyro[i].x,
                          _gyro[i].y,
                          _gyro[i].z,
                          _accel[i].x,
                          _accel[i].y,
                          _accel[i].z,
                          _gyro_error_count[i],
                          _accel_error_count[i],
                          _temperature[i],
                          uint8_t(i < _gyro_count && _gyro_healthy[i]),
                          uint8_t(i < _accel_count && _accel_healthy[i]),
                          uint16_t(float(_gyro_over_sampling[i]) * _gyro_raw_sample_rates[i]),
                          uint16_t(float(_accel_over_sampling[i]) * _accel_raw_sample_rates[i])};
        (void)logger->WriteBlock(&rec, sizeof(rec));
    }
}

void HK_InertialSensor::Write_Vibration() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const uint64_t now = HK_HAL::micros64();
    for (uint8_t i = 0; i < MAX_ACCELS; i++) {
        if (!use_accel(i)) {
            continue;
        }
        const Vector3f v = get_vibration_levels(i);
        const log_VIBE rec{HEAD_BYTE1, HEAD_BYTE2, LOG_VIBE_MSG,           now, i, v.x,
                           v.y,        v.z,        get_accel_clip_count(i)};
        (void)logger->WriteBlock(&rec, sizeof(rec));
    }
}

// ---------------------------------------------------------------- notches

uint8_t HK_InertialSensor::HarmonicNotch::composite_notches() const
{
    const int16_t opts = params_.options();
    // Bit 0 wins when both bits are set: options 17 gives 2, options 16 gives 3.
    return (opts & (1 << 0)) ? 2 : ((opts & (1 << 4)) ? 3 : 1);
}

void HK_InertialSensor::HarmonicNotch::update_freq_hz(float freq_hz)
{
    // Zero, negative and NaN frequencies fail this test, so the filter stays at the last good
    // frequency.
    if (freq_hz >= FLT_EPSILON) {
        calculated_notch_freq_hz[0] = freq_hz;
    }
    num_calculated_notch_frequencies = 1;
}

void HK_InertialSensor::HarmonicNotch::update_frequencies_hz(uint8_t num_freqs,
                                                             const float *freqs_hz)
{
    if (num_freqs > MAX_NOTCH_FREQS) {
        num_freqs = MAX_NOTCH_FREQS;
    }
    for (uint8_t k = 0; k < num_freqs; k++) {
        // Each slot holds its own last good value: {80, 0, 120} over {70, 75, 75} becomes {80, 75,
        // 120}.
        if (freqs_hz[k] >= FLT_EPSILON) {
            calculated_notch_freq_hz[k] = freqs_hz[k];
        }
    }
    num_calculated_notch_frequencies = num_freqs;
}

void HK_InertialSensor::HarmonicNotch::update_params(uint8_t i, bool converging, float gyro_rate_hz)
{
    const float centre = calculated_notch_freq_hz[0];
    const bool fixed = params_.tracking_mode() == 0;
    // The last values are kept per gyro, so a changed bandwidth rebuilds each gyro's filter on
    // that gyro's own call. A moved centre rebuilds only in fixed mode; tracking modes take the
    // cheaper update() below, except while converging, when every call starts the filter afresh.
    if (!is_equal(params_.bandwidth_hz(), last_bandwidth_hz[i]) ||
        !is_equal(params_.attenuation_dB(), last_attenuation_dB[i]) ||
        (fixed && !is_equal(centre, last_center_freq_hz[i])) || converging) {
        filter[i].init(gyro_rate_hz, centre, params_.bandwidth_hz(), params_.attenuation_dB());
        last_center_freq_hz[i] = centre;
        last_bandwidth_hz[i] = params_.bandwidth_hz();
        last_attenuation_dB[i] = params_.attenuation_dB();
    } else if (!fixed) {
        // With several frequencies each gets its own notch; init() above takes just the first, so
        // the others come in with the next update.
        if (num_calculated_notch_frequencies > 1) {
            filter[i].update(num_calculated_notch_frequencies, calculated_notch_freq_hz);
        } else {
            filter[i].update(centre);
        }
        last_center_freq_hz[i] = centre;
    }
}
