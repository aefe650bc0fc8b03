#pragma once
// HK_DAL_Compass: the frame's snapshot of the compasses: RMGH
// (declination, availability, counts, auto-declination, learning,
// consistency, first usable) and RMGI per compass below the count (last
// update, offsets, field, use for yaw, health, scale factor).
//
// Context: main thread, inside HK_DAL::start_frame.

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

class HK_DAL;

class HK_DAL_Compass {
public:
    static constexpr uint8_t NUM_COMPASSES = HK_AHRS_Sensors::MAX_COMPASSES;

    HK_DAL_Compass();
    void start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors);

    const log_RMGH &header() const { return _RMGH.body; }
    const log_RMGI &instance(uint8_t i) const { return _RMGI[i % NUM_COMPASSES].body; }

private:
    HK_DAL_Record<log_RMGH> _RMGH;
    HK_DAL_Record<log_RMGI> _RMGI[NUM_COMPASSES];
};
