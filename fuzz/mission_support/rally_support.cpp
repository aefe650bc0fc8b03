// What the rally store reaches beyond itself, absent in the mission file
// fuzz target: no AHRS (no home), no logger (the store is built without
// one, so no RALY record is written), and the item frames the link maps,
// here as the MAVLink common set defines them (0/5 global, 3/6 relative to
// home, 10/11 above terrain).
#include "core/logger/HK_Logger.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "gcs/GCS_MAVLINK.hpp"

HK_AHRS *HK_AHRS::_singleton = nullptr;

void HK_Logger::Write_RallyPoint(uint8_t, uint8_t, int32_t, int32_t, int16_t, uint8_t) {}

uint16_t HK_Logger::pack_rally_point(uint8_t *, uint16_t, uint8_t, uint8_t, int32_t, int32_t,
                                     int16_t, uint8_t)
{
    return 0;
}

bool GCS_MAVLINK::alt_frame_from_mav_frame(uint8_t mav_frame, Location::AltFrame &frame)
{
    switch (mav_frame) {
    case 0:
    case 5:
        frame = Location::AltFrame::ABSOLUTE;
        return true;
    case 3:
    case 6:
        frame = Location::AltFrame::ABOVE_HOME;
        return true;
    case 10:
    case 11:
        frame = Location::AltFrame::ABOVE_TERRAIN;
        return true;
    default:
        return false;
    }
}
