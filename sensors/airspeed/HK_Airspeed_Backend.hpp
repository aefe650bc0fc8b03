#pragma once
// HK_Airspeed_Backend: the base of every air and water speed driver. The
// front end creates one per configured sensor and calls init() once, then
// the reading operations from its 10 Hz update. Bus drivers sample on
// their bus threads and add to a SampleSums under this base's semaphore;
// a read hands over the average.
//
// Owned by the front end, never removed after a successful init().

#include "hal/Semaphore.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"

#include <cstdint>

class HK_Airspeed_Backend {
public:
    HK_Airspeed_Backend(HK_Airspeed &frontend, uint8_t instance);
    virtual ~HK_Airspeed_Backend();
    HK_Airspeed_Backend(const HK_Airspeed_Backend &) = delete;
    HK_Airspeed_Backend &operator=(const HK_Airspeed_Backend &) = delete;

    // Finds the sensor; false when there is none (the front end then
    // deletes the driver). Start-up, main thread.
    virtual bool init() = 0;
    // The differential pressure (Pa) of the samples since the last call;
    // false (pressure not written) when nothing fresh. Default false.
    virtual bool get_differential_pressure(float &pressure_pa)
    {
        (void)pressure_pa;
        return false;
    }
    // The sensor's temperature, °C; false when it has none.
    virtual bool get_temperature(float &temperature_c) = 0;
    // True for a sensor that measures speed directly (get_airspeed).
    virtual bool has_airspeed() { return false; }
    virtual bool get_airspeed(float &airspeed_m_s)
    {
        (void)airspeed_m_s;
        return false;
    }

    uint8_t instance() const { return _instance; }

protected:
    // The instance's settings.
    int8_t get_pin() const { return _frontend.params(_instance).pin.get(); }
    float get_psi_range() const { return _frontend.params(_instance).psi_range.get(); }
    uint8_t get_bus() const { return uint8_t(_frontend.params(_instance).bus.get()); }
    // BUS was set explicitly (else the driver may scan).
    bool bus_is_configured() const { return _frontend.params(_instance).bus.configured(); }
    int8_t get_tube_order() const { return _frontend.params(_instance).tube_order.get(); }
    float get_airspeed_ratio() const { return _frontend.params(_instance).ratio.get(); }
    // Sets and saves the instance's DEVID.
    void set_bus_id(uint32_t id);
    // Marks the sensor as needing no zero offset: SKIP_CAL 1 and OFFSET 0
    // in memory (not saved).
    void set_skip_cal();
    // Sets USE in memory (not saved).
    void set_use(int8_t use);

    // The sample sums of a bus driver, guarded by _sem. add() from the bus
    // thread, take_*() from the reading operations.
    struct SampleSums {
        // A sample older than this is not handed over, ms.
        static constexpr uint32_t MAX_AGE_MS = 100;
        float press_sum = 0.0f;
        uint32_t press_count = 0;
        float temp_sum = 0.0f;
        uint32_t temp_count = 0;
        float pressure = 0.0f;    // last average, Pa
        float temperature = 0.0f; // last average, °C
        uint32_t last_sample_ms = 0;

        void add(float pressure_pa, float temperature_c, uint32_t now_ms);
        // The average since the last call (or the last one when no sample
        // came since) while the last sample is at most MAX_AGE_MS old;
        // false otherwise, out not written.
        bool take_pressure(uint32_t now_ms, float &out);
        bool take_temperature(uint32_t now_ms, float &out);
    };

    HK_Airspeed &_frontend;
    const uint8_t _instance;
    HK_HAL::Semaphore *_sem;
};
