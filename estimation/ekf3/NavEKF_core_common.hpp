#pragma once
// NavEKF_core_common: scratch storage shared by every EKF core. Cores run
// one after the other in the main thread (inside the AHRS update), never
// at the same time, so one copy of the fusion gain products and of the
// predicted covariance serves them all and costs no per-core RAM.
//
// Context: main thread only.

#include <cstdint>

class NavEKF_core_common {
public:
    static constexpr uint8_t NUM_STATES = 24;
    static constexpr uint8_t KFUSION_SIZE = 28;
    typedef float Matrix24[NUM_STATES][NUM_STATES];

protected:
    // Nothing to prepare in this build; the hook stays for the cycle's order.
    void fill_scratch_variables() {}

    static Matrix24 KH;
    static Matrix24 KHP;
    static Matrix24 nextP;
    static float Kfusion[KFUSION_SIZE];
};
