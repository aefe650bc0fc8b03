#pragma once
// The decoded DroneCAN magnetometer messages the compass reads, declared by
// hand from their definitions (can/dsdl/uavcan/equipment/ahrs/), with the
// definitions' field names; float16 fields are held as float and the
// covariance, which the compass does not read, is left out. The DroneCAN
// node's generated serialisers replace this header.
//
// The node object and the transfer header are the DroneCAN seams the
// barometer declared (sensors/baro/HK_DroneCAN_AirData.hpp).

#include "sensors/baro/HK_DroneCAN_AirData.hpp"

#include <cstdint>

// uavcan.equipment.ahrs.MagneticFieldStrength (deprecated by ...2)
struct uavcan_equipment_ahrs_MagneticFieldStrength {
    static constexpr uint16_t ID = 1001;
    float magnetic_field_ga[3]; // gauss, body frame (float16)
};

// uavcan.equipment.ahrs.MagneticFieldStrength2
struct uavcan_equipment_ahrs_MagneticFieldStrength2 {
    static constexpr uint16_t ID = 1002;
    uint8_t sensor_id;
    float magnetic_field_ga[3]; // gauss, body frame (float16)
};
