#pragma once
// HK_DAL_RangeFinder: the frame's snapshot of the rangefinders, read from
// the front end (RangeFinder): RRNH (ground clearance and maximum range
// of the downward-facing sensor, number of instances) and RRNI per
// instance with a backend (position offset, distance in whole cm,
// orientation, status). Distances are converted to centimetres by the
// front end's saturating conversion, so a distance beyond 655.35 m
// reads 65535 and a non-finite one 0, never a wrapped value.
//
// Context: main thread, inside the estimator's frame.

#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"

class HK_DAL;

class HK_DAL_RangeFinder {
public:
    static constexpr uint8_t NUM_SENSORS = RangeFinder::MAX_INSTANCES;

    HK_DAL_RangeFinder();

    // Refreshes the snapshot from rf (borrowed; null: no sensors) and
    // writes the records that changed.
    void start_frame(HK_DAL &dal, const RangeFinder *rf);

    const log_RRNH &header() const { return _RRNH.body; }
    // Instance i's record; meaningful only while has_instance(i).
    const log_RRNI &instance(uint8_t i) const { return _RRNI[i % NUM_SENSORS].body; }
    bool has_instance(uint8_t i) const { return i < NUM_SENSORS && _present[i]; }

private:
    HK_DAL_Record<log_RRNH> _RRNH;
    HK_DAL_Record<log_RRNI> _RRNI[NUM_SENSORS];
    bool _present[NUM_SENSORS] = {};
};
