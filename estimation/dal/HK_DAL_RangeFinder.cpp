#include "estimation/dal/HK_DAL_RangeFinder.hpp"

#include "estimation/dal/HK_DAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/InternalErrorReport.hpp"

HK_DAL_RangeFinder::HK_DAL_RangeFinder()
{
    for (uint8_t i = 0; i < NUM_SENSORS; i++) {
        _RRNI[i].body.instance = i;
    }
}

void HK_DAL_RangeFinder::start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors)
{
    const HK_AHRS_Sensors::RangeFinderSet set =
        sensors != nullptr ? sensors->rangefinder_set() : HK_AHRS_Sensors::RangeFinderSet();
    if (set.num_sensors == 0 && _RRNH.body.num_sensors == 0) {
        return;
    }
    const log_RRNH old = _RRNH.body;
    _RRNH.body.ground_clearance_cm = set.ground_clearance_cm_down;
    _RRNH.body.max_distance_cm = set.max_distance_cm_down;
    _RRNH.body.num_sensors = set.num_sensors < NUM_SENSORS ? set.num_sensors : NUM_SENSORS;
    dal.WriteLogMessage(LOG_RRNH_MSG, _RRNH, &old);
    for (uint8_t i = 0; i < _RRNH.body.num_sensors; i++) {
        const log_RRNI old_i = _RRNI[i].body;
        const HK_AHRS_Sensors::RangeFinder r = sensors->rangefinder(i);
        _RRNI[i].body.pos_offset_x = r.pos_offset_m.x;
        _RRNI[i].body.pos_offset_y = r.pos_offset_m.y;
        _RRNI[i].body.pos_offset_z = r.pos_offset_m.z;
        _RRNI[i].body.distance_cm = r.distance_cm;
        _RRNI[i].body.orientation = r.orientation;
        _RRNI[i].body.status = r.status;
        dal.WriteLogMessage(LOG_RRNI_MSG, _RRNI[i], &old_i);
    }
}

int16_t HK_DAL_RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    if (orientation != ROTATION_PITCH_270) {
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        return 0;
    }
    return _RRNH.body.ground_clearance_cm;
}

int16_t HK_DAL_RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    if (orientation != ROTATION_PITCH_270) {
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        return 0;
    }
    return _RRNH.body.max_distance_cm;
}
