#pragma once
// HK_InertialSensor_Backend: the base of every IMU chip driver. It turns
// each raw sample a driver reads from its chip into calibrated, rotated,
// integrated and filtered data inside the front end (HK_InertialSensor),
// and publishes it to the main thread once per loop.
//
// Per sample (bus thread): the driver scales to SI units, then
// _rotate_and_correct_accel/gyro (sensor orientation, offsets and scales,
// board orientation) and _notify_new_accel/gyro_raw_sample (rate
// measurement, time step, vibration and clipping, delta accumulation with
// coning correction, low-pass and notch filtering, new-data flag, raw
// logging). Per loop (main thread): the driver's update() calls
// update_accel/update_gyro, which publish and retune the filters.
//
// All per-instance data live in the front end; the back end's semaphore
// guards what both threads touch. Owned by the front end, never removed.

#include "hal/Device.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"

#include <cstdint>

class HK_InertialSensor_Backend {
public:
    // Clip limit by default: 15.5 g in m/s².
    static constexpr float DEFAULT_CLIP_LIMIT_M_S2 = 15.5f * 9.80665f;
    // A sensor silent for longer than this starts its integrals afresh.
    static constexpr uint32_t SAMPLE_GAP_RESET_US = 100000;

    explicit HK_InertialSensor_Backend(HK_InertialSensor &imu);
    virtual ~HK_InertialSensor_Backend() = default;
    HK_InertialSensor_Backend(const HK_InertialSensor_Backend &) = delete;
    HK_InertialSensor_Backend &operator=(const HK_InertialSensor_Backend &) = delete;

    // Publishes this driver's instances (main thread); true.
    virtual bool update() = 0;
    // Called while the main loop waits for data; default nothing.
    virtual void accumulate() {}
    // Registers the instances and starts the bus callback; default nothing.
    virtual void start() {}
    // A text for the console, e.g. the fast-sampling note; default false.
    virtual bool get_output_banner(char *buf, uint8_t len)
    {
        (void)buf;
        (void)len;
        return false;
    }

    float get_clip_limit() const { return _clip_limit; }

    // The sample path, public for the bench and tests; see the class
    // comment. Bus thread.
    void _rotate_and_correct_accel(uint8_t instance, Vector3f &accel);
    void _rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro);
    void _notify_new_accel_raw_sample(uint8_t instance, const Vector3f &accel,
                                      uint64_t sample_us = 0);
    void _notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro,
                                     uint64_t sample_us = 0);
    // Publication and filter upkeep of one instance (main thread).
    void update_accel(uint8_t instance);
    void update_gyro(uint8_t instance);

protected:
    void _publish_temperature(uint8_t instance, float celsius);
    void _inc_accel_error_count(uint8_t instance);
    void _inc_gyro_error_count(uint8_t instance);
    // The rate measurement restarts after a FIFO reset.
    void notify_accel_fifo_reset(uint8_t instance);
    void notify_gyro_fifo_reset(uint8_t instance);
    // Writes an IREG record for a register that failed its check.
    void log_register_change(uint32_t bus_id, const HK_HAL::Device::checkreg &reg);

    void _set_accel_orientation(uint8_t instance, Rotation r)
    {
        _imu._accel_orientation[instance] = r;
    }
    void _set_gyro_orientation(uint8_t instance, Rotation r)
    {
        _imu._gyro_orientation[instance] = r;
    }
    void _set_accel_raw_sample_rate(uint8_t instance, uint16_t rate_hz)
    {
        _imu._accel_raw_sample_rates[instance] = float(rate_hz);
    }
    void _set_gyro_raw_sample_rate(uint8_t instance, uint16_t rate_hz)
    {
        _imu._gyro_raw_sample_rates[instance] = float(rate_hz);
    }
    void _set_raw_sample_accel_multiplier(uint8_t instance, uint16_t mul)
    {
        _imu._accel_raw_sampling_multiplier[instance] = mul;
    }
    // 1 << INS_GYRO_RATE.
    uint8_t get_fast_sampling_rate() const
    {
        return uint8_t(1u << uint8_t(_imu._fast_sampling_rate.get() & 7));
    }
    bool enable_fast_sampling(uint8_t accel_instance) const
    {
        return (_imu._fast_sampling_mask.get() & (1 << accel_instance)) != 0;
    }
    uint16_t get_loop_rate_hz() const { return _imu._loop_rate; }

    HK_InertialSensor &_imu;
    HK_HAL::Semaphore *_sem;
    float _clip_limit = DEFAULT_CLIP_LIMIT_M_S2;

private:
    // True while the rate estimate converges (first 30 s after boot).
    static bool converging();
    void update_sensor_rate(uint16_t &count, uint32_t &start_us, float &rate_hz) const;
    // Time step of a sample; false to drop it (no time and rate below 40 Hz).
    bool sample_dt(uint64_t &sample_us, uint64_t &last_us, float rate_hz, float &dt) const;
    void apply_gyro_filters(uint8_t instance, const Vector3f &gyro);
    void log_accel_raw(uint8_t instance, uint64_t sample_us, const Vector3f &accel);
    void log_gyro_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw,
                      const Vector3f &filtered);
    bool should_log_imu_raw() const;

    int16_t _last_accel_filter_hz = -1;
    int16_t _last_gyro_filter_hz = 0;
};
