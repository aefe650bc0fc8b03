#pragma once
// HK_Compass_Backend: the base of every magnetometer driver. It turns each
// raw sample (milligauss, the chip's frame) into the corrected body-frame
// field of its compass state: rotation by the chip's mounting, then by
// the state's orientation (external) or the board's; offsets; scale
// factor; soft-iron matrix; motor interference; the range filter; and the
// sum that drain_accumulated_samples() averages into the published field
// at each 10 Hz read.
//
// Owned by the front end, never removed. Context: accumulate_sample() from
// the driver's bus thread; read() and drain_accumulated_samples() from the
// main thread; both meet only under this driver's semaphore.

#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/compass/HK_Compass.hpp"

#include <cstdint>
#include <new>

class HK_Compass_Backend {
public:
    HK_Compass_Backend();
    virtual ~HK_Compass_Backend();
    HK_Compass_Backend(const HK_Compass_Backend &) = delete;
    HK_Compass_Backend &operator=(const HK_Compass_Backend &) = delete;

    // Publishes what the bus thread accumulated (main thread).
    virtual void read() = 0;

    // The sample path (bus thread): rotate, correct, filter, sum. field is
    // corrected in place. max_samples 0 is unlimited; reaching it halves
    // sum and count, so the mean stays and older samples lose weight.
    void accumulate_sample(Vector3<float> &field, uint8_t instance, uint32_t max_samples = 10);
    // The mean since the last drain, component-wise times scaling when
    // given, becomes the state's field (main thread). Nothing without
    // samples.
    void drain_accumulated_samples(uint8_t instance, const Vector3<float> *scaling = nullptr);

    // The steps, usable by drivers directly.
    void rotate_field(Vector3<float> &mag, uint8_t instance);
    void publish_raw_field(const Vector3<float> &mag, uint8_t instance);
    void correct_field(Vector3<float> &mag, uint8_t instance);
    void publish_filtered_field(const Vector3<float> &mag, uint8_t instance);
    // False for a NaN or infinite sample and, with COMPASS_FLTR_RNG R
    // non-zero, for one whose length L differs from the running mean M by
    // more than R percent of their average (d = |M - L| / (M + L),
    // rejected when R < 200 d). The mean moves by 0.1 of the difference,
    // or by 0.1 / (10 d) (at most all of it) for a rejected sample.
    bool field_ok(const Vector3<float> &field);

    // Samples the range filter rejected.
    uint32_t get_error_count() const { return _error_count; }
    float get_mean_field_length() const { return _mean_field_length; }

protected:
    Compass &_compass;
    HK_HAL::Semaphore *_sem;

    // The probe of a bus driver T: builds it on dev and keeps it when its
    // init() succeeds, otherwise deletes it (and with it the device).
    // T's constructor and init() may be private: T befriends this base.
    template <typename T>
    static HK_Compass_Backend *probe_bus_driver(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                                bool force_external, Rotation rotation)
    {
        if (!dev) {
            return nullptr;
        }
        T *sensor = new (std::nothrow)
            T(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), force_external, rotation);
        if (sensor == nullptr || !sensor->init()) {
            delete sensor;
            return nullptr;
        }
        return sensor;
    }

    bool register_compass(int32_t dev_id, uint8_t &instance) const
    {
        return _compass.register_compass(dev_id, instance);
    }
    void set_dev_id(uint8_t instance, uint32_t dev_id);
    // Sets EXTERNAL unless the user forced it (2).
    void set_external(uint8_t instance, bool external);
    bool is_external(uint8_t instance) const;
    void set_rotation(uint8_t instance, Rotation rotation);
    // The common end of a bus driver's start-up: the device type into the
    // bus id, registration with the front end under that id, then the
    // state's device id, mounting rotation and, when forced, the external
    // flag. False when the front end refuses the compass (an extra one).
    bool register_bus_compass(HK_HAL::Device &dev, uint8_t device_type, Rotation rotation,
                              bool force_external, uint8_t &instance);
    // "NAME found on bus B id I address 0xAA" for a bus id.
    static void print_found_on_bus(const char *name, uint32_t bus_id);
    // Start-up waits and texts on the console (nothing without a board).
    static void delay_ms(uint16_t ms);
    static void console_text(const char *text);

private:
    Vector3<float> motor_offset(uint8_t instance) const;

    float _mean_field_length = 0.0f;
    uint32_t _error_count = 0;
};
