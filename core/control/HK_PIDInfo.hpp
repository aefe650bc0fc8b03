// The last step of one controller axis, kept by QV_PID and QV_PID_2D for
// the PID log records (columns "Tar", "Act", "Err", "P", "I", "D", "FF",
// "DFF", "Dmod", "SRate" and "Flags").
//
// Plain data, written by the controller's update and read by the owner.
#pragma once

#include <cstdint>

struct HK_PIDInfo {
    float target;    // filtered target (QV_PID) or target (QV_PID_2D)
    float actual;    // measurement
    float error;     // filtered error
    float P;         // P term as output
    float I;         // integrator
    float D;         // D term as output
    float FF;        // feed-forward term
    float DFF;       // derivative feed-forward term
    float Dmod;      // gain factor from the slew limiter
    float slew_rate; // output slew rate from the slew limiter or calculator
    bool limit;      // the integrator was held by the caller's limit flag
    bool PD_limit;   // P and D were scaled down by PDMX
    bool reset;      // the filters were reset in this step
    bool I_term_set; // the integrator was set (reset) since the previous step

    // The four flags packed as bits 0 to 3 of the log's "Flags" column.
    uint8_t flags() const
    {
        return uint8_t((limit ? 1U : 0U) | (PD_limit ? 2U : 0U) | (reset ? 4U : 0U) |
                       (I_term_set ? 8U : 0U));
    }
};
