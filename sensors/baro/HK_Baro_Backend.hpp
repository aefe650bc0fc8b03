#pragma once
// HK_Baro_Backend: the base of every barometer driver. A driver samples
// its chip in its bus thread (or the CAN thread) and accumulates under
// this base's semaphore; update(), from HK_Baro::update() in the main
// thread, hands the average to the front end with _copy_to_frontend().
// The base also judges health (update_healthy_flag) and holds the
// optional outlier filter of every sample (pressure_ok, BARO_FLTR_RNG).
//
// Owned by the front end, never removed.

#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/baro/HK_Baro.hpp"

#include <cstdint>
#include <new>

class HK_Baro_Backend {
public:
    explicit HK_Baro_Backend(HK_Baro &baro);
    virtual ~HK_Baro_Backend();
    HK_Baro_Backend(const HK_Baro_Backend &) = delete;
    HK_Baro_Backend &operator=(const HK_Baro_Backend &) = delete;

    // Copies the accumulated data to the front end (main thread).
    virtual void update() = 0;
    // Called while the main loop waits; default nothing.
    virtual void accumulate() {}
    // Sets the front end's health flag of sensor instance: updated within
    // 500 ms, changed within 2 s, pressure non-zero and temperature within
    // -200..200 °C. Main thread, under this driver's semaphore.
    virtual void update_healthy_flag(uint8_t instance);
    // update() then update_healthy_flag(instance).
    void backend_update(uint8_t instance);

    // The outlier filter: false for a NaN or infinite pressure and, with
    // BARO_FLTR_RNG non-zero, for one further from the running mean than
    // the range allows (d = |m - p| / (m + p), rejected when d x 200 >
    // range). Every sample moves the mean: by 0.1 of the difference, or by
    // 0.1 / (10 d) of it for a rejected one. Bus thread.
    bool pressure_ok(float pressure_pa);
    // Samples the filter rejected.
    uint32_t get_error_count() const { return _error_count; }
    float get_mean_pressure() const { return _mean_pressure; }

protected:
    // Stores pressure and temperature of instance with the current time,
    // and the time of change when either differs. Ignored for an instance
    // that is not registered. Main thread.
    void _copy_to_frontend(uint8_t instance, float pressure_pa, float temperature_c);

    // The probe of a bus driver T: builds it on dev and keeps it when its
    // init() succeeds, otherwise deletes it (and with it the device).
    // T's constructor and init() may be private: T befriends this base.
    template <typename T>
    static HK_Baro_Backend *probe_bus_driver(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
    {
        if (!dev) {
            return nullptr;
        }
        T *sensor = new (std::nothrow) T(baro, static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev));
        if (sensor == nullptr || !sensor->init()) {
            delete sensor;
            return nullptr;
        }
        return sensor;
    }

    // A bus driver's sensor joins the front end: a new instance, the
    // device typed devtype and its bus id recorded. Returns the instance.
    // Start-up, in init() with the bus held.
    uint8_t register_bus_sensor(HK_HAL::Device &dev, uint8_t devtype);

    HK_Baro &_frontend;
    HK_HAL::Semaphore *_sem;

private:
    float _mean_pressure = 0.0f;
    uint32_t _error_count = 0;
};
