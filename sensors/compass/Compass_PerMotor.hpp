#pragma once
// Compass_PerMotor: the magnetic interference of each of four motors,
// added to the field of the first compass when COMPASS_PMOT_EN is set.
// Each motor m contributes PMOTm (mG at full output) times its scaled
// output: o = (unity output + 1) / 2 from the last pulse sent on the
// channel carrying motor function 33 + m (none when o <= 0), then
// (o x voltage scale) ^ PMOT_EXP. The channels are looked up until all
// four motors are found, then kept.
//
// The voltage scale starts at 0 and nothing in this system sets it, so
// with the default exponent no motor contributes; an exponent of 0 makes
// each running motor contribute its whole vector. The calibrating flag
// (which stops compensation) is never set here either.
//
// Owned by the front end. Context: compensate() from the compass drivers'
// bus threads (reads of the parameters and the output driver).

#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"

#include <cstdint>

class HK_CompassNeighbours;

class Compass_PerMotor {
public:
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_MOTORS = 4;
    // Output function of motor 1; motors 2 to 4 follow.
    static constexpr uint8_t MOTOR1_FUNCTION = 33;

    bool enabled() const { return _enabled.get() != 0; }
    // The interference of all motors now, mG; zero while calibrating.
    Vector3<float> compensate(const HK_CompassNeighbours &neighbours);
    // Motor m's (0..3) scaled output.
    float scaled_output(uint8_t motor, const HK_CompassNeighbours &neighbours);

private:
    friend class SamplePath_PerMotorCompensationAddsEachRunningMotorsShare_Test;
    HK_Int8 _enabled;                      // PMOT_EN
    HK_Float _expo;                        // PMOT_EXP
    HK_Vector3f _compensation[NUM_MOTORS]; // PMOT1..PMOT4, mG at full output
    float _voltage_scale = 0.0f;
    bool _calibrating = false;
    bool _have_motor_map = false;
    uint8_t _motor_map[NUM_MOTORS] = {};
};
