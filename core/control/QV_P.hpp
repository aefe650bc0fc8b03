// A bare proportional controller: output = error · P.
//
// Used for heading control and the follow function's position gain. The
// gain is a parameter group of one entry (PARAM_TABLE); its default comes
// from the constructor. Not locked; owned by one control routine.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlParamInfo.hpp"

class QV_P {
public:
    explicit QV_P(float initial_p = 0.0f) : _kp(initial_p) {}

    QV_P(const QV_P &) = delete;
    QV_P &operator=(const QV_P &) = delete;

    // error · P.
    float get_p(float error) const { return error * _kp; }

    float kP() const { return _kp; }
    void set_kP(float v) { _kp = v; }

    // The parameter group: P at index 0.
    static const HK_ControlParamInfo PARAM_TABLE[];
    static const uint8_t PARAM_COUNT;

private:
    float _kp;
};
