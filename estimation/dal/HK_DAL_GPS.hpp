#pragma once
// HK_DAL_GPS: the frame's snapshot of the GPS receivers: RGPH (count,
// primary) and, for instances 0 to 2 always (the blended solution is
// instance 2), RGPI (antenna offset, lag, flags, status, satellites) and
// RGPJ (time, velocity, accuracies, yaw, position, HDOP). Absent
// instances stay zero, so after the first full frame they are written
// again only when they change. Each instance's location is also kept as a
// Location for the filter.
//
// Context: main thread, inside HK_DAL::start_frame.

#include "core/common/Location.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

class HK_DAL;

class HK_DAL_GPS {
public:
    static constexpr uint8_t NUM_INSTANCES = HK_AHRS_Sensors::MAX_GPS;
    // RGPI flag bits.
    static constexpr uint8_t FLAG_HAVE_VERTICAL_VELOCITY = 1U << 0;
    static constexpr uint8_t FLAG_HORIZONTAL_ACCURACY = 1U << 1;
    static constexpr uint8_t FLAG_VERTICAL_ACCURACY = 1U << 2;
    static constexpr uint8_t FLAG_LAG = 1U << 3;
    static constexpr uint8_t FLAG_SPEED_ACCURACY = 1U << 4;
    static constexpr uint8_t FLAG_GPS_YAW = 1U << 5;

    HK_DAL_GPS();
    void start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors);

    const log_RGPH &header() const { return _RGPH.body; }
    const log_RGPI &info(uint8_t i) const { return _RGPI[i % NUM_INSTANCES].body; }
    const log_RGPJ &fix(uint8_t i) const { return _RGPJ[i % NUM_INSTANCES].body; }
    const Location &location(uint8_t i) const { return _location[i % NUM_INSTANCES]; }

private:
    void fill(uint8_t i, const HK_AHRS_Sensors::Gps &g);

    HK_DAL_Record<log_RGPH> _RGPH;
    HK_DAL_Record<log_RGPI> _RGPI[NUM_INSTANCES];
    HK_DAL_Record<log_RGPJ> _RGPJ[NUM_INSTANCES];
    Location _location[NUM_INSTANCES];
};
