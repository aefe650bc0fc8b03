// HK_InertialSensor::BatchSampler: bursts of raw samples for off-line
// vibration analysis. The bus thread fills one sensor's buffers (write
// offset below the batch size); the main thread drains them into one ISBH
// and batch size / 32 ISBD records, rotates to the next sensor and only
// then resets the write offset, which hands the buffers back: one producer,
// one consumer, no lock.
#include "sensors/imu/HK_InertialSensor.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "sensors/imu/LogStructure_INS.hpp"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// INS_LOG_BAT_OPT bits.
constexpr int8_t OPT_SENSOR_RATE = 1 << 0;
constexpr int8_t OPT_POST_FILTER = 1 << 1;
constexpr int8_t OPT_PRE_POST_FILTER = 1 << 2;

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// BAT_MASK defaults to 0, which makes init() return before it allocates, so the buffers cost no
// memory until init() runs with a sensor bit set.
const HK_Param::GroupInfo HK_InertialSensor::BatchSampler::var_info[] = {
    {"BAT_CNT",
     ptrdiff_t(offsetof(BatchSampler, _batch_size_param)),
     {1024.0f},
     0,
     1,
     HK_PARAM_INT16},
    {"BAT_MASK", ptrdiff_t(offsetof(BatchSampler, _sensor_mask)), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"BAT_OPT", ptrdiff_t(offsetof(BatchSampler, _batch_options)), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"BAT_LGCT",
     ptrdiff_t(offsetof(BatchSampler, _samples_per_msg)),
     {32.0f},
     0,
     4,
     HK_PARAM_INT16},
    {"BAT_LGIN",
     ptrdiff_t(offsetof(BatchSampler, _push_interval_ms)),
     {20.0f},
     0,
     5,
     HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_InertialSensor::BatchSampler::BatchSampler(HK_InertialSensor &imu) : _imu(imu) {}

uint16_t HK_InertialSensor::BatchSampler::samples_per_push() const
{
    // Below 1 the read offset would never advance (0) or run backwards.
    const int16_t n = _samples_per_msg.get();
    return n < 1 ? 1 : uint16_t(n);
}

// Sizes and allocates the three axis buffers and picks the first sensor. The early returns do not
// set _initialised, and while it is false sample() and push_data_to_log() do nothing.
void HK_InertialSensor::BatchSampler::init()
{
    if (_sensor_mask.get() == 0 || _batch_size_param.get() <= 0) {
        return;
    }
    // Clearing the low five bits rounds down to a multiple of 32: 1000 becomes 992, and 31 becomes
    // 0, which the check below turns into no sampling. The result is written back so that the
    // parameter shows the size in use.
    _batch_size = uint16_t(_batch_size_param.get() & ~0x1F);
    _batch_size_param.set(int16_t(_batch_size));
    if (_batch_size == 0) {
        return;
    }
    // Three axes of two bytes each: a batch of 1024 takes 6144 bytes.
    const uint32_t total = 6u * _batch_size;
    HK_HAL::StatusTextSink::send(7, "INS: alloc %u bytes for ISB (free=%u)", unsigned(total),
                                 unsigned(hal.util != nullptr ? hal.util->available_memory() : 0));
    _data_x = new (std::nothrow) int16_t[_batch_size];
    _data_y = new (std::nothrow) int16_t[_batch_size];
    _data_z = new (std::nothrow) int16_t[_batch_size];
    // All three or none: delete[] accepts null, so whichever allocations succeeded are freed, and
    // no pointer to freed memory is kept.
    if (_data_x == nullptr || _data_y == nullptr || _data_z == nullptr) {
        delete[] _data_x;
        delete[] _data_y;
        delete[] _data_z;
        _data_x = _data_y = _data_z = nullptr;
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "Failed to allocate %u bytes for IMU batch sampling",
                                     unsigned(total));
        return;
    }
    // Instance, type and multiplier must be chosen before _initialised lets sample() use them.
    rotate_to_next_sensor();
    _initialised = true;
}

void HK_InertialSensor::BatchSampler::periodic()
{
    if (_sensor_mask.get() == 0) {
        return;
    }
    push_data_to_log();
}

// With bit 1 of BAT_OPT alone this holds for every batch. With bit 2, whether or not bit 1 is set
// too, it follows _post_filter, which flips when the rotation wraps round.
bool HK_InertialSensor::BatchSampler::doing_post_filter_logging() const
{
    return (_doing_post_filter_logging && (_post_filter || !_doing_pre_post_filter_logging)) ||
           (_doing_pre_post_filter_logging && _post_filter);
}

void HK_InertialSensor::BatchSampler::sample(uint8_t instance, IMU_SENSOR_TYPE type,
                                             uint64_t sample_us, const Vector3f &v)
{
    // Samples of the sensors not being logged, and all samples while the buffer is full, are
    // dropped here: the bus thread does not wait for the logger.
    if (!_initialised || _sensor_mask.get() == 0 || instance != _instance || type != _type ||
        _write_offset >= _batch_size) {
        return;
    }
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr || !logger->should_log(0xFFFF)) {
        return;
    }
    const uint16_t at = _write_offset;
    // The first sample's time goes into the ISBH header as the start of the batch; the ISBD
    // records carry the time of their writing instead.
    if (at == 0) {
        _measurement_started_us = sample_us;
    }
    // The header carries this multiplier, so a reader of the log can divide by it to get back to
    // SI units. The casts cut towards zero: 126.9 is stored as 126 and -126.9 as -126.
    const float mul = float(_multiplier);
    _data_x[at] = int16_t(int32_t(v.x * mul));
    _data_y[at] = int16_t(int32_t(v.y * mul));
    _data_z[at] = int16_t(int32_t(v.z * mul));
    // Advanced after all three axes are stored, since push_data_to_log() takes everything below
    // this offset as ready to read.
    _write_offset = uint16_t(at + 1);
}

uint8_t HK_InertialSensor::BatchSampler::logged_instance() const
{
    // Post-filter batches are logged under instance numbers above the real ones, to tell them from
    // the pre-filter batches of the same sensor: gyro 1 of 3 appears as instance 4.
    const bool shifted =
        _post_filter && (_doing_pre_post_filter_logging ||
                         (_doing_post_filter_logging && _doing_sensor_rate_logging));
    if (!shifted) {
        return _instance;
    }
    return uint8_t(_instance +
                   (_type == IMU_SENSOR_TYPE_GYRO ? _imu._gyro_count : _imu._accel_count));
}

void HK_InertialSensor::BatchSampler::push_data_to_log()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    const uint16_t per_push = samples_per_push();
    const uint32_t now_ms = HK_HAL::millis();
    // The unsigned difference wraps when the write offset is behind: 0 - 32 gives 65504 and would
    // pass as plenty of data, hence the separate comparison. At the defaults, 1024 samples go out
    // in 32 pushes at least 20 ms apart, so draining a batch takes 620 ms or more.
    if (!_initialised || _sensor_mask.get() == 0 || logger == nullptr ||
        uint16_t(_write_offset - _read_offset) < per_push || _write_offset < _read_offset ||
        now_ms - _last_sent_ms < uint32_t(_push_interval_ms.get())) {
        return;
    }
    const uint64_t now_us = HK_HAL::micros64();
    if (!_header_sent && _read_offset == 0) {
        float rate = _type == IMU_SENSOR_TYPE_GYRO ? _imu._gyro_raw_sample_rates[_instance]
                                                   : _imu._accel_raw_sample_rates[_instance];
        if (_doing_sensor_rate_logging) {
            rate *= float(_type == IMU_SENSOR_TYPE_GYRO ? _imu._gyro_over_sampling[_instance]
                                                        : _imu._accel_over_sampling[_instance]);
        }
        const log_ISBH hdr{HEAD_BYTE1,
                           HEAD_BYTE2,
                           LOG_ISBH_MSG,
                           now_us,
                           _batch_number,
                           uint8_t(_type),
                           logged_instance(),
                           _multiplier,
                           _batch_size,
                           _measurement_started_us,
                           rate};
        // If the header is refused, nothing has changed and the next call tries again. Once it is
        // written, _header_sent keeps a failed data record from causing a second header.
        if (!logger->WriteBlock_first_succeed(&hdr, sizeof(hdr))) {
            return;
        }
        _header_sent = true;
    }
    log_ISBD rec{};
    rec.head1 = HEAD_BYTE1;
    rec.head2 = HEAD_BYTE2;
    rec.msgid = LOG_ISBD_MSG;
    rec.time_us = now_us;
    rec.isb_seqno = _batch_number;
    // Position of the record in its batch: at 32 samples per push, read offset 64 gives 2.
    rec.seqno = uint16_t(_read_offset / per_push);
    // Never past the end of the batch: a short tail is zero-filled.
    const uint16_t left = uint16_t(_batch_size - _read_offset);
    const uint16_t n = left < SAMPLES_PER_RECORD ? left : SAMPLES_PER_RECORD;
    memcpy(rec.x, &_data_x[_read_offset], n * sizeof(int16_t));
    memcpy(rec.y, &_data_y[_read_offset], n * sizeof(int16_t));
    memcpy(rec.z, &_data_z[_read_offset], n * sizeof(int16_t));
    // A refused record leaves the read offset alone, so the next call sends the same samples under
    // the same sequence number.
    if (!logger->WriteBlock_first_succeed(&rec, sizeof(rec))) {
        return;
    }
    _read_offset = uint16_t(_read_offset + per_push);
    _last_sent_ms = now_ms;
    // The write offset stands at the batch size here, because the push above needed that many
    // samples. sample() therefore drops everything while the sensor changes, and two sensors
    // cannot mix in one batch.
    if (_read_offset >= _batch_size) {
        _read_offset = 0;
        _batch_number++;
        _header_sent = false;
        rotate_to_next_sensor();
        _write_offset = 0; // hands the buffers back to the bus thread
    }
}

// Called on rotation, so a bit newly set in BAT_OPT takes effect with the next sensor, not within
// a batch.
void HK_InertialSensor::BatchSampler::update_doing_sensor_rate_logging()
{
    const int8_t opt = _batch_options.get();
    if (opt & OPT_POST_FILTER) {
        _doing_post_filter_logging = true;
    }
    if (opt & OPT_PRE_POST_FILTER) {
        _doing_pre_post_filter_logging = true;
    }
    // No driver of this board samples faster than it delivers: the
    // sensor-rate flag stays clear.
    _doing_sensor_rate_logging = false;
    (void)OPT_SENSOR_RATE;
}

// Goes from the accel to the gyro of the same instance, then to the accel of the next instance in
// the mask. Mask 5 with three sensor pairs gives accel 0, gyro 0, accel 2, gyro 2, then accel 0
// again with _post_filter flipped.
void HK_InertialSensor::BatchSampler::rotate_to_next_sensor()
{
    const uint8_t mask = uint8_t(_sensor_mask.get());
    if (mask == 0) {
        return;
    }
    // True when the mask has no bit at or above the current instance, as after a change to a
    // smaller mask: at instance 2, mask 3 is below 4.
    if (mask < (1u << _instance)) {
        _instance = 0;
        _post_filter = false;
    }
    if (_type == IMU_SENSOR_TYPE_ACCEL) {
        _type = IMU_SENSOR_TYPE_GYRO;
        _multiplier = _imu._gyro_raw_sampling_multiplier[_instance];
        update_doing_sensor_rate_logging();
        return;
    }
    _type = IMU_SENSOR_TYPE_ACCEL;
    // The smaller count, because each instance is logged as a pair of accel and gyro.
    const uint8_t count =
        _imu._accel_count < _imu._gyro_count ? _imu._accel_count : _imu._gyro_count;
    bool found = false;
    for (uint8_t i = uint8_t(_instance + 1); i < count; i++) {
        if (mask & (1u << i)) {
            _instance = i;
            found = true;
            break;
        }
    }
    if (!found) {
        // The search includes the current instance, so a mask with a single sensor selects it
        // again and still flips _post_filter.
        for (uint8_t i = 0; i <= _instance && i < count; i++) {
            if (mask & (1u << i)) {
                _instance = i;
                _post_filter = !_post_filter;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        _instance = 0;
        _post_filter = false;
        return;
    }
    _multiplier = _imu._accel_raw_sampling_multiplier[_instance];
    update_doing_sensor_rate_logging();
}
