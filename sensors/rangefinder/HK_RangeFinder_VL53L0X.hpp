#pragma once
// HK_RangeFinder_VL53L0X: the ST VL53L0X time-of-flight sensor on I2C at
// ADDR (TYPE 16 or 28, tried before the VL53L1X). Initialisation follows
// the chip maker's published procedure (reference SPADs, the default
// tuning settings, the timing budget, two reference calibrations) and
// starts back-to-back continuous ranging. The bus thread reads each
// sample (range mm, big-endian at 0x1E) every 33 ms and hands readings
// below 8000 mm over under the backend semaphore; a sensor without a
// sample for 200 ms is restarted.
//
// The sensor samples every 33 ms, slower than the 50 Hz update: an update
// without a new sample keeps the last reading until it is older than one
// sample period plus one update period, then no data, so a sensor
// sampling on time never flickers to no data.
//
// Context: detect at start-up (main thread, bus semaphore held, polls of
// up to 200 ms); timer on the bus thread; update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_VL53L0X : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t PERIOD_MS = 33;
    // The front end's update period, ms.
    static constexpr uint32_t UPDATE_PERIOD_MS = 20;
    static constexpr uint32_t HOLD_MS = PERIOD_MS + UPDATE_PERIOD_MS;
    static constexpr uint32_t RESTART_MS = 200;
    static constexpr uint16_t MAX_RANGE_MM = 8000; // readings below this count

    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    void update() override;
    // One pass of the bus thread's callback (public for tests).
    void timer();

    // The timing budget of the enabled sequence steps, µs (the maker's
    // arithmetic; public for tests).
    struct Steps {
        bool tcc, dss, msrc, pre_range, final_range;
    };
    struct StepTimeouts {
        uint32_t msrc_dss_tcc_us, pre_range_us, final_range_us;
    };
    static uint32_t budget_us(const Steps &en, const StepTimeouts &t);
    // Macro period, ns, of a VCSEL period in PCLKs.
    static uint32_t macro_period_ns(uint8_t vcsel_period_pclks);

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    HK_RangeFinder_VL53L0X(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params,
                           HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool check_id();
    bool init();
    bool wr(uint8_t reg, uint8_t v) { return _dev->write_register(reg, v); }
    bool rd(uint8_t reg, uint8_t &v) { return _dev->read_registers(reg, &v, 1); }
    bool rd16(uint8_t reg, uint16_t &v);
    bool wr16(uint8_t reg, uint16_t v);
    bool poll(uint8_t reg, uint8_t mask, bool want_set, uint16_t tries);
    bool get_spad_info(uint8_t &count, bool &aperture);
    bool set_reference_spads();
    bool write_tuning();
    bool get_step_timeouts(const Steps &en, StepTimeouts &t);
    bool get_budget(uint32_t &us);
    bool set_budget(uint32_t us);
    bool single_ref_calibration(uint8_t vhv_init_byte);
    bool start_continuous();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    uint8_t _stop_variable = 0;
    uint32_t _last_sample_ms = 0; // last sample or (re)start
};
