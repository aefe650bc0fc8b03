#pragma once
// GCS_MAVLINK_Parameters: one link's stream rates, the parameter group
// SRn_ of link n (the vehicle's table places groups 0..4 under their keys).
// Each rate is in Hz, 0 = off, for one group of outgoing messages; the link
// turns them into send intervals at its first send cycle and when a ground
// station asks for another rate (REQUEST_DATA_STREAM, saved when changed).
// A higher rate costs link bandwidth; PARAMS paces a parameter download.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class GCS_MAVLINK_Parameters {
public:
    // Stream groups, in parameter order.
    enum streams : uint8_t {
        STREAM_RAW_SENSORS = 0,
        STREAM_EXTENDED_STATUS,
        STREAM_RC_CHANNELS,
        STREAM_RAW_CONTROLLER,
        STREAM_POSITION,
        STREAM_EXTRA1,
        STREAM_EXTRA2,
        STREAM_EXTRA3,
        STREAM_PARAMS,
        STREAM_ADSB,
        NUM_STREAMS
    };

    // Every rate at its default (1 Hz; PARAMS 10 Hz; ADSB 0).
    GCS_MAVLINK_Parameters();

    // The rates, Hz (0..50 sensible; 0 off).
    HK_Int16 streamRates[NUM_STREAMS];

    static const HK_Param::GroupInfo var_info[];
};
