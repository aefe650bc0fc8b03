#pragma once
// HK_RPM_Backend: the base of the RPM sources; update() (main thread,
// 10 Hz) fills the instance's state.

#include "sensors/rpm/HK_RPM.hpp"

class HK_RPM_Backend {
public:
    HK_RPM_Backend(HK_RPM &rpm, uint8_t instance, HK_RPM::RPM_State &state)
        : _rpm(rpm), _instance(instance), _state(state)
    {
        _state.instance = instance;
    }
    virtual ~HK_RPM_Backend() = default;
    HK_RPM_Backend(const HK_RPM_Backend &) = delete;
    HK_RPM_Backend &operator=(const HK_RPM_Backend &) = delete;

    virtual void update() = 0;

protected:
    HK_RPM_Params &params() { return _rpm._params[_instance]; }

    HK_RPM &_rpm;
    uint8_t _instance;
    HK_RPM::RPM_State &_state;
};
