#pragma once
// HK_DAL_Baro: the frame's snapshot of the barometers: RBRH (primary,
// count) and RBRI per sensor below the count (last update, altitude,
// health).
//
// Context: main thread, inside HK_DAL::start_frame.

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

class HK_DAL;

class HK_DAL_Baro {
public:
    static constexpr uint8_t NUM_BAROS = HK_AHRS_Sensors::MAX_BAROS;

    HK_DAL_Baro();
    void start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors);

    const log_RBRH &header() const { return _RBRH.body; }
    const log_RBRI &instance(uint8_t i) const { return _RBRI[i % NUM_BAROS].body; }

private:
    HK_DAL_Record<log_RBRH> _RBRH;
    HK_DAL_Record<log_RBRI> _RBRI[NUM_BAROS];
};
