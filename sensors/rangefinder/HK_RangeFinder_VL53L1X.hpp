#pragma once
// HK_RangeFinder_VL53L1X: the ST VL53L1X time-of-flight sensor on I2C at
// ADDR (TYPE 16 long distance mode, 28 short; tried after the VL53L0X).
// Registers have 16-bit addresses, multi-byte values are big-endian. The
// driver writes the chip maker's static configuration, sets the distance
// mode and a 40 ms timing budget, and runs continuous ranging every
// 50 ms; the bus thread reads each sample (range status 9 is a valid
// range) and hands readings up to 4000 mm over under the backend
// semaphore. No reading for 200 ms: no data.
//
// Context: detect at start-up (main thread, bus semaphore held; 1 s for
// the soft reset at the factory address); timer on the bus thread;
// update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_VL53L1X : public HK_RangeFinder_Backend {
public:
    enum class DistanceMode : uint8_t { Short = 0, Medium = 1, Long = 2 };

    static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
    static constexpr uint32_t PERIOD_MS = 50;
    static constexpr uint32_t TIMING_BUDGET_US = 40000;
    static constexpr uint32_t TIMEOUT_MS = 200;
    static constexpr uint16_t MAX_RANGE_MM = 4000;
    // RESULT__RANGE_STATUS of a valid range.
    static constexpr uint8_t RANGE_STATUS_VALID = 9;

    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev, DistanceMode mode);

    void update() override;
    // One pass of the bus thread's callback (public for tests).
    void timer();

    // Timeout arithmetic of the chip maker's description (also the
    // VL53L0X's): a count of macro periods encoded as mantissa and
    // exponent, and the conversions between µs and macro clocks.
    static uint16_t encode_timeout(uint32_t timeout_mclks);
    static uint32_t decode_timeout(uint16_t reg_val);
    static uint32_t timeout_us_to_mclks(uint32_t timeout_us, uint32_t macro_period_us);
    static uint32_t timeout_mclks_to_us(uint32_t timeout_mclks, uint32_t macro_period_us);
    // Macro period (µs, fixed point 12.12) for a VCSEL period register
    // value, from the fast oscillator frequency.
    static uint32_t macro_period_us(uint16_t fast_osc_frequency, uint8_t vcsel_period);

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    HK_RangeFinder_VL53L1X(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params,
                           HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool check_id();
    bool init(DistanceMode mode);
    bool read8(uint16_t reg, uint8_t &v);
    bool read16(uint16_t reg, uint16_t &v);
    bool write8(uint16_t reg, uint8_t v);
    bool write16(uint16_t reg, uint16_t v);
    bool write32(uint16_t reg, uint32_t v);
    bool write_static_config();
    bool set_distance_mode(DistanceMode mode);
    bool get_timing_budget(uint32_t &budget_us);
    bool set_timing_budget(uint32_t budget_us);
    bool start_continuous(uint32_t period_ms);
    bool data_ready();
    bool read_sample(uint16_t &range_mm, uint8_t &status);
    bool setup_manual_calibration();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    uint16_t _fast_osc_frequency = 0;
    uint16_t _osc_calibrate_val = 0;
    bool _calibrated = false;
};
