#pragma once
// ModeUnbuilt: a numbered autopilot mode whose navigation this firmware
// does not host yet (Loiter, Follow, Dock, Circle, Auto, RTL, SmartRTL,
// Guided). Its entry refuses, so a change to it reports "Flight mode
// change failed" and the failsafe chains fall through to Hold; it never
// becomes current, so it never drives.

#include "vehicle/modes/Mode.hpp"

class ModeUnbuilt : public Mode {
public:
    // name: the four-letter name (static string); arming: whether the mode
    // would allow arming (RTL and SmartRTL do not).
    ModeUnbuilt(Trakon &vehicle, Number number, const char *name, bool arming)
        : Mode(vehicle), _number(number), _name(name), _arming(arming)
    {
    }
    Number mode_number() const override { return _number; }
    const char *name4() const override { return _name; }
    void update() override {}
    bool is_autopilot_mode() const override { return true; }
    bool allows_arming() const override { return _arming; }

protected:
    bool _enter() override { return false; }

private:
    Number _number;
    const char *_name;
    bool _arming;
};
