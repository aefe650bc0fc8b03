/*
 * Refreshes the rangefinder records from the front end each frame and notes which instances have a
 * backend. Readers check that note first, because a record without a backend keeps its last
 * contents.
 */
#include "estimation/dal/HK_DAL_RangeFinder.hpp"

#include "estimation/dal/HK_DAL.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

HK_DAL_RangeFinder::HK_DAL_RangeFinder()
{
    for (uint8_t i = 0; i < NUM_SENSORS; i++) {
        _RRNI[i].body.instance = i;
    }
}

void HK_DAL_RangeFinder::start_frame(HK_DAL &dal, const RangeFinder *rf)
{
    const log_RRNH old = _RRNH.body;
    const uint8_t count = rf != nullptr ? rf->num_sensors() : 0;
    _RRNH.body.ground_clearance_cm =
        rf != nullptr ? rf->ground_clearance_cm_orient(ROTATION_PITCH_270) : 0;
    _RRNH.body.max_distance_cm = rf != nullptr ? rf->max_distance_cm_orient(ROTATION_PITCH_270) : 0;
    _RRNH.body.num_sensors = count < NUM_SENSORS ? count : NUM_SENSORS;
    dal.WriteLogMessage(LOG_RRNH_MSG, _RRNH, &old);
    for (uint8_t i = 0; i < NUM_SENSORS; i++) {
        // The index test comes first, so rf is not touched when it is null: the count is then 0.
        const HK_RangeFinder_Backend *b = i < _RRNH.body.num_sensors ? rf->get_backend(i) : nullptr;
        // Updated before the skip below, so a backend that goes away is marked absent in the same
        // frame.
        _present[i] = b != nullptr;
        if (b == nullptr) {
            continue;
        }
        // The old payload is copied before any field changes; otherwise the writer would compare
        // the record with itself.
        const log_RRNI old_i = _RRNI[i].body;
        const Vector3<float> &pos = b->get_pos_offset();
        _RRNI[i].body.pos_offset_x = pos.x;
        _RRNI[i].body.pos_offset_y = pos.y;
        _RRNI[i].body.pos_offset_z = pos.z;
        _RRNI[i].body.distance_cm = b->distance_cm();
        _RRNI[i].body.orientation = uint8_t(b->orientation());
        _RRNI[i].body.status = uint8_t(b->status());
        dal.WriteLogMessage(LOG_RRNI_MSG, _RRNI[i], &old_i);
    }
}
