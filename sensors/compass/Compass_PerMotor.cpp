/*
 * Predicts the magnetic disturbance of the motors from the pulses last sent to them. compensate()
 * sums one vector per motor, weighted by scaled_output(). That method finds the motors' output
 * channels on first use and keeps them.
 */
#include "sensors/compass/Compass_PerMotor.hpp"

#include "hal/RCOutput.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"

#include <cmath>
#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define PM_OFS(member) ptrdiff_t(offsetof(Compass_PerMotor, member))
const HK_Param::GroupInfo Compass_PerMotor::var_info[] = {
    {"_EN", PM_OFS(_enabled), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"_EXP", PM_OFS(_expo), {0.65f}, 0, 2, HK_PARAM_FLOAT},
    {"1", PM_OFS(_compensation[0]), {0.0f}, 0, 3, HK_PARAM_VECTOR3F},
    {"2", PM_OFS(_compensation[1]), {0.0f}, 0, 4, HK_PARAM_VECTOR3F},
    {"3", PM_OFS(_compensation[2]), {0.0f}, 0, 5, HK_PARAM_VECTOR3F},
    {"4", PM_OFS(_compensation[3]), {0.0f}, 0, 6, HK_PARAM_VECTOR3F},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef PM_OFS
#pragma GCC diagnostic pop

float Compass_PerMotor::scaled_output(uint8_t motor, const HK_CompassNeighbours &neighbours)
{
    // A lookup that fails part way leaves the flag clear, so the next call starts again from motor
    // 1.
    if (!_have_motor_map) {
        for (uint8_t m = 0; m < NUM_MOTORS; m++) {
            if (!neighbours.find_output_channel(uint8_t(MOTOR1_FUNCTION + m), _motor_map[m])) {
                return 0.0f;
            }
        }
        _have_motor_map = true;
    }
    if (motor >= NUM_MOTORS) {
        return 0.0f;
    }
    const uint16_t pwm = neighbours.output_pulse_us(_motor_map[motor]);
    // Maps -1..1 to 0..1: a unity output of 0.2 gives 0.6.
    const float output = (HK_HAL::RCOutput::scale_esc_to_unity(pwm) + 1.0f) * 0.5f;
    // Keeps a stopped motor at nothing even with an exponent of 0, since powf(0, 0) is 1.
    if (output <= 0.0f) {
        return 0.0f;
    }
    return powf(output * _voltage_scale, _expo.get());
}

Vector3<float> Compass_PerMotor::compensate(const HK_CompassNeighbours &neighbours)
{
    Vector3<float> result;
    if (_calibrating) {
        return result;
    }
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        result += _compensation[m].get() * scaled_output(m, neighbours);
    }
    return result;
}
