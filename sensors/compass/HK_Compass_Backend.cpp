/*
 * Carries a sample from a driver's raw reading to its compass state in two halves joined by accum
 * and accum_count. accumulate_sample() rotates, feeds a calibrator, corrects and tests the
 * caller's vector, and takes the semaphore just for the sum. drain_accumulated_samples() divides
 * that sum, publishes it and clears it under the same semaphore. Registration has to come first,
 * because it yields the instance number that the setters and both halves use as an index into the
 * state array.
 */
#include "sensors/compass/HK_Compass_Backend.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "sensors/compass/CompassCalibrator.hpp"

#include <cfloat>
#include <cmath>

namespace {
// Magnitudes below this count as zero.
constexpr float ZERO_EPSILON = FLT_EPSILON;
// The range filter's weight of an accepted sample.
constexpr float FILTER_WEIGHT = 0.1f;
} // namespace

HK_Compass_Backend::HK_Compass_Backend()
    : _compass(HK::compass()), _sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr)
{
}

HK_Compass_Backend::~HK_Compass_Backend()
{
    delete _sem;
}

void HK_Compass_Backend::set_dev_id(uint8_t instance, uint32_t dev_id)
{
    if (instance >= Compass::COMPASS_MAX_INSTANCES) {
        return;
    }
    Compass::mag_state &s = _compass._state[instance];
    s.dev_id.set_and_notify(int32_t(dev_id));
    s.detected_dev_id = int32_t(dev_id);
}

void HK_Compass_Backend::set_external(uint8_t instance, bool external)
{
    if (instance >= Compass::COMPASS_MAX_INSTANCES) {
        return;
    }
    Compass::mag_state &s = _compass._state[instance];
    if (s.external.get() != 2) {
        s.external.set_and_notify(external ? 1 : 0);
    }
}

bool HK_Compass_Backend::is_external(uint8_t instance) const
{
    // The range test comes first, so a bad instance gives false without touching the array. Both 1
    // and the forced value 2 count as external.
    return instance < Compass::COMPASS_MAX_INSTANCES &&
           _compass._state[instance].external.get() != 0;
}

void HK_Compass_Backend::set_rotation(uint8_t instance, Rotation rotation)
{
    if (instance < Compass::COMPASS_MAX_INSTANCES) {
        _compass._state[instance].rotation = rotation;
    }
}

bool HK_Compass_Backend::register_bus_compass(HK_HAL::Device &dev, uint8_t device_type,
                                              Rotation rotation, bool force_external,
                                              uint8_t &instance)
{
    // The type is part of the bus id, so it must be set before get_bus_id() is read. Otherwise the
    // compass would register under a different id.
    dev.set_device_type(device_type);
    if (!register_compass(int32_t(dev.get_bus_id()), instance)) {
        return false;
    }
    set_dev_id(instance, dev.get_bus_id());
    set_rotation(instance, rotation);
    if (force_external) {
        set_external(instance, true);
    }
    return true;
}

void HK_Compass_Backend::print_found_on_bus(const char *name, uint32_t bus_id)
{
    if (hal.console != nullptr) {
        // Bits 3 to 7 of the id hold the bus and bits 8 to 15 the address: 0x0E11 prints bus 2, id
        // 3601 and address 0x0e.
        hal.console->printf("%s found on bus %u id %u address 0x%02x\n", name,
                            unsigned((bus_id >> 3) & 0x1F), unsigned(bus_id),
                            unsigned((bus_id >> 8) & 0xFF));
    }
}

void HK_Compass_Backend::delay_ms(uint16_t ms)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->delay(ms);
    }
}

void HK_Compass_Backend::console_text(const char *text)
{
    if (hal.console != nullptr) {
        hal.console->printf("%s", text);
    }
}

void HK_Compass_Backend::rotate_field(Vector3<float> &mag, uint8_t instance)
{
    // The instance is not checked here or in the other single steps; accumulate_sample() does it
    // for them, and a driver calling a step directly must do it itself.
    const Compass::mag_state &s = _compass._state[instance];
    mag.rotate(s.rotation);
    if (s.external.get() != 0) {
        mag.rotate(Rotation(uint8_t(s.orientation.get())));
    } else {
        mag.rotate(_compass._board_orientation);
    }
}

// Must run after the rotation and before correct_field(), so that the calibrator fits body-frame
// values free of the stored offsets.
void HK_Compass_Backend::publish_raw_field(const Vector3<float> &mag, uint8_t instance)
{
    // A calibration of this compass's position takes every raw sample.
    CompassCalibrator *cal = _compass.calibrator_for_state(instance);
    if (cal != nullptr) {
        cal->new_sample(mag);
    }
}

Vector3<float> HK_Compass_Backend::motor_offset(uint8_t instance) const
{
    const Compass::mag_state &s = _compass._state[instance];
    // Per-motor compensation serves instance 0 only; other instances use the throttle or current
    // method even when it is enabled.
    if (_compass._per_motor.enabled() && instance == 0) {
        return _compass._per_motor.compensate(*_compass._neighbours);
    }
    switch (_compass._motor_comp_type.get()) {
    case Compass::COMPASS_MOT_COMP_THROTTLE:
        return s.motor_compensation.get() * _compass._thr;
    case Compass::COMPASS_MOT_COMP_CURRENT: {
        float current_a = 0.0f;
        if (_compass._neighbours->battery_current_a(current_a)) {
            return s.motor_compensation.get() * current_a;
        }
        // Without a current reading the offset is zero, so an old value is not carried on.
        return Vector3<float>();
    }
    default:
        return Vector3<float>();
    }
}

// The order is part of the calibration's meaning: offsets are added before scaling, and the motor
// offset comes last so that neither scale factor nor matrix changes it.
void HK_Compass_Backend::correct_field(Vector3<float> &mag, uint8_t instance)
{
    Compass::mag_state &s = _compass._state[instance];
    mag += s.offset.get();
    if (_compass.have_scale_factor(instance)) {
        mag *= s.scale_factor.get();
    }
    const Vector3<float> &dia = s.diagonals.get();
    // Three zero diagonals mean that no matrix is set; applying it would wipe out the field's main
    // terms. One non-zero diagonal is enough to use it.
    if (!(fabsf(dia.x) < ZERO_EPSILON && fabsf(dia.y) < ZERO_EPSILON &&
          fabsf(dia.z) < ZERO_EPSILON)) {
        const Vector3<float> &odi = s.offdiagonals.get();
        // The matrix is symmetric, with odi.x coupling X and Y, odi.y X and Z, odi.z Y and Z. With
        // diagonals of 1 and odi = (0.1, 0, 0), the field (200, 100, 0) becomes (210, 120, 0).
        const Matrix3<float> soft_iron(dia.x, odi.x, odi.y, odi.x, dia.y, odi.z, odi.y, odi.z,
                                       dia.z);
        mag = soft_iron * mag;
    }
    s.motor_offset = motor_offset(instance);
    mag += s.motor_offset;
}

bool HK_Compass_Backend::field_ok(const Vector3<float> &field)
{
    // Has to precede the mean update, since a single NaN would stay in the mean for good.
    if (field.is_inf() || field.is_nan()) {
        return false;
    }
    const uint8_t range = _compass.get_filter_range();
    if (range == 0) {
        return true;
    }
    const float length = field.length();
    // A zero mean stands for no sample yet: the first length seeds it and passes. This also keeps
    // the division below from being 0 / 0.
    if (fabsf(_mean_field_length) < ZERO_EPSILON) {
        _mean_field_length = length;
        return true;
    }
    bool ok = true;
    const float d = fabsf(_mean_field_length - length) / (_mean_field_length + length);
    float weight = FILTER_WEIGHT;
    // With a mean of 500, a length of 700 and a range of 30, d is 0.167 and 200 d is 33.3, so the
    // sample is rejected. Its weight is 0.06 and the mean moves to 512.
    if (float(range) < 200.0f * d) {
        ok = false;
        _error_count++;
        // A rejected sample moves the mean less the further it is off;
        // below a range of 2 % that weight would exceed 1 and overshoot.
        weight = FILTER_WEIGHT / (10.0f * d);
        if (weight > 1.0f) {
            weight = 1.0f;
        }
    }
    // Rejected samples move the mean too, so a lasting change of field strength is accepted in the
    // end.
    _mean_field_length = _mean_field_length * (1.0f - weight) + length * weight;
    return ok;
}

void HK_Compass_Backend::accumulate_sample(Vector3<float> &field, uint8_t instance,
                                           uint32_t max_samples)
{
    if (instance >= Compass::COMPASS_MAX_INSTANCES) {
        return;
    }
    rotate_field(field, instance);
    publish_raw_field(field, instance);
    correct_field(field, instance);
    // A sample rejected here has already reached the calibrator.
    if (!field_ok(field)) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    Compass::mag_state &s = _compass._state[instance];
    s.accum += field;
    s.accum_count++;
    // With a limit of 10, the tenth sample turns a sum of 4000 into 2000 over 5 samples; the mean
    // stays 400 and the count stays bounded if nobody drains it.
    if (max_samples != 0 && s.accum_count >= max_samples) {
        s.accum_count /= 2;
        s.accum /= 2.0f;
    }
}

void HK_Compass_Backend::drain_accumulated_samples(uint8_t instance, const Vector3<float> *scaling)
{
    if (instance >= Compass::COMPASS_MAX_INSTANCES) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    Compass::mag_state &s = _compass._state[instance];
    // Leaves the field and its timestamps as they were, so their age shows that no new sample
    // came, and avoids a division by zero.
    if (s.accum_count == 0) {
        return;
    }
    if (scaling != nullptr) {
        s.accum.x *= scaling->x;
        s.accum.y *= scaling->y;
        s.accum.z *= scaling->z;
    }
    s.accum /= float(s.accum_count);
    // accum holds the mean at this point, so it must be published before it is cleared.
    publish_filtered_field(s.accum, instance);
    s.accum.zero();
    s.accum_count = 0;
}

void HK_Compass_Backend::publish_filtered_field(const Vector3<float> &mag, uint8_t instance)
{
    Compass::mag_state &s = _compass._state[instance];
    s.field = mag;
    s.last_update_ms = HK_HAL::millis();
    s.last_update_usec = HK_HAL::micros();
}
