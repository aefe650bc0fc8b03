#pragma once
// The decoded DroneCAN air-data messages the barometer reads, declared by
// hand from their definitions (can/dsdl/uavcan/equipment/air_data/), with
// the definitions' field names; float16 fields are held as float. The
// DroneCAN node's generated serialisers replace this header.
//
// Also the seams to the DroneCAN node (built in can/, above the sensors):
// the node object as the barometer sees it, and a received transfer's
// header.

#include <cstdint>

// uavcan.equipment.air_data.StaticPressure
struct uavcan_equipment_air_data_StaticPressure {
    static constexpr uint16_t ID = 1028;
    float static_pressure;          // Pa (float32)
    float static_pressure_variance; // Pa² (float16)
};

// uavcan.equipment.air_data.StaticTemperature
struct uavcan_equipment_air_data_StaticTemperature {
    static constexpr uint16_t ID = 1029;
    float static_temperature;          // K (float16)
    float static_temperature_variance; // K² (float16)
};

// The header of a received transfer that the handlers read.
struct HK_DroneCANTransfer {
    uint8_t source_node_id;
};

// One DroneCAN interface (node object) as its message subscribers see it.
class HK_DroneCANNode {
public:
    typedef void (*PressureHandler)(HK_DroneCANNode *node, const HK_DroneCANTransfer &transfer,
                                    const uavcan_equipment_air_data_StaticPressure &msg);
    typedef void (*TemperatureHandler)(HK_DroneCANNode *node, const HK_DroneCANTransfer &transfer,
                                       const uavcan_equipment_air_data_StaticTemperature &msg);

    // The CAN manager's index of this interface's driver (the bus number
    // of device ids).
    virtual uint8_t get_driver_index() const = 0;
    // Calls handler for every message of the type received (CAN thread);
    // false when the subscription could not be made.
    virtual bool subscribe(PressureHandler handler) = 0;
    virtual bool subscribe(TemperatureHandler handler) = 0;

protected:
    ~HK_DroneCANNode() = default;
};
