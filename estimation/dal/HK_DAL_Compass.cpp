/*
 * Takes one compass reading set per frame, stores it as a header plus one record per counted
 * compass, and hands each to the log writer beside a copy of its former payload.
 */
#include "estimation/dal/HK_DAL_Compass.hpp"

#include "estimation/dal/HK_DAL.hpp"

HK_DAL_Compass::HK_DAL_Compass()
{
    for (uint8_t i = 0; i < NUM_COMPASSES; i++) {
        _RMGI[i].body.instance = i;
    }
}

void HK_DAL_Compass::start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors)
{
    const log_RMGH old = _RMGH.body;
    const HK_AHRS_Sensors::CompassSet set =
        sensors != nullptr ? sensors->compass_set() : HK_AHRS_Sensors::CompassSet();
    log_RMGH &h = _RMGH.body;
    h.declination = set.declination_rad;
    // Both conditions must hold: a set that is available but not enabled is recorded as 0.
    h.available = (set.enabled && set.available) ? 1 : 0;
    h.count = set.count < NUM_COMPASSES ? set.count : NUM_COMPASSES;
    h.auto_declination_enabled = set.auto_declination ? 1 : 0;
    h.num_enabled = set.enabled_count;
    h.learn_offsets_enabled = set.learn_in_flight ? 1 : 0;
    h.consistent = set.consistent ? 1 : 0;
    h.first_usable = set.first_usable;
    dal.WriteLogMessage(LOG_RMGH_MSG, _RMGH, &old);
    // The capped count bounds the index into _RMGI and is 0 without sensors if the default set is
    // empty. Records past it are neither refreshed nor written this frame.
    for (uint8_t i = 0; i < h.count; i++) {
        const log_RMGI old_i = _RMGI[i].body;
        const HK_AHRS_Sensors::Compass c = sensors->compass(i);
        log_RMGI &r = _RMGI[i].body;
        r.last_update_usec = c.last_update_us;
        r.offsets_x = c.offsets_mgauss.x;
        r.offsets_y = c.offsets_mgauss.y;
        r.offsets_z = c.offsets_mgauss.z;
        r.field_x = c.field_mgauss.x;
        r.field_y = c.field_mgauss.y;
        r.field_z = c.field_mgauss.z;
        r.use_for_yaw = c.use_for_yaw ? 1 : 0;
        r.healthy = c.healthy ? 1 : 0;
        r.have_scale_factor = c.have_scale_factor ? 1 : 0;
        dal.WriteLogMessage(LOG_RMGI_MSG, _RMGI[i], &old_i);
    }
}
