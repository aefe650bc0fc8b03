#pragma once
// HK_RPM_HarmonicNotch (TYPE 4): the speed the IMU's harmonic notches
// track: the first centre frequency of each enabled, tracking notch set
// x 60 x SCALING (the second set wins when both qualify), quality 0.5.
//
// Context: main thread.

#include "sensors/rpm/HK_RPM_Backend.hpp"

class HK_RPM_HarmonicNotch : public HK_RPM_Backend {
public:
    using HK_RPM_Backend::HK_RPM_Backend;
    void update() override;
};
