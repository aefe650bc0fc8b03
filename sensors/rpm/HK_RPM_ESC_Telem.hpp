#pragma once
// HK_RPM_ESC_Telem (TYPE 5): the mean motor speed of the ESCs in
// ESC_MASK from ESC telemetry x SCALING, quality 0.5.
//
// Context: main thread.

#include "sensors/rpm/HK_RPM_Backend.hpp"

class HK_RPM_ESC_Telem : public HK_RPM_Backend {
public:
    using HK_RPM_Backend::HK_RPM_Backend;
    void update() override;
};
