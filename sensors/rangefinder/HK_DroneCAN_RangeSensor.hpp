#pragma once
// The decoded DroneCAN message the DroneCAN rangefinder takes,
// uavcan.equipment.range_sensor.Measurement (data type id 1050), declared
// by hand from its definition until the CAN node's decoder provides it;
// field names and units follow the definition (float16 fields arrive as
// float, so they may be infinite or NaN).

#include <cstdint>

struct HK_DC_RangeSensorMeasurement {
    static constexpr uint16_t ID = 1050;
    // sensor_type
    static constexpr uint8_t SENSOR_TYPE_UNDEFINED = 0;
    static constexpr uint8_t SENSOR_TYPE_SONAR = 1;
    static constexpr uint8_t SENSOR_TYPE_LIDAR = 2;
    static constexpr uint8_t SENSOR_TYPE_RADAR = 3;
    // reading_type
    static constexpr uint8_t READING_TYPE_UNDEFINED = 0;
    static constexpr uint8_t READING_TYPE_VALID_RANGE = 1;
    static constexpr uint8_t READING_TYPE_TOO_CLOSE = 2;
    static constexpr uint8_t READING_TYPE_TOO_FAR = 3;

    uint64_t timestamp_usec;
    uint8_t sensor_id;
    float field_of_view; // rad
    uint8_t sensor_type;
    uint8_t reading_type;
    float range; // m
};
