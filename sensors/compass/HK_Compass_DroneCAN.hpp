#pragma once
// HK_Compass_DroneCAN: a magnetometer on a DroneCAN node. The CAN thread's
// handlers of MagneticFieldStrength (1001, sensor 0) and
// MagneticFieldStrength2 (1002, its sensor id) remember each sending
// module (node object, node id, sensor id) in a registry of three, kept
// sorted by node id, highest first. probe(index), from the front end's
// start-up and its run-time detection while disarmed, gives module index
// a driver: it registers with the front end as an external compass with
// device id (bus type 3, the node object's driver index, node id, sensor
// id + 1). From then on that module's fields (gauss x 1000 = mG) are
// accumulated, at most 10 per read. A module refused by the front end
// (an extra compass) gets no driver and its messages only keep the
// registry current.
//
// The handlers are what the DroneCAN node calls for each decoded message;
// until the node exists, tests call them with decoded messages.
//
// Context: handlers on the CAN thread; probe() and read() on the main
// thread; the registry under its own semaphore.

#include "core/math/Vector3.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"
#include "sensors/compass/HK_DroneCAN_Magnetometer.hpp"

#include <cstdint>

class HK_Compass_DroneCAN : public HK_Compass_Backend {
public:
    static constexpr uint8_t MAX_MODULES = 3;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr uint8_t BUS_TYPE_DRONECAN = 3;

    // The driver of detected module index (0..2), or null when that entry
    // is empty, already has a driver, or the front end refused it.
    static HK_Compass_Backend *probe(uint8_t index);

    static void handle_magnetic_field(HK_DroneCANNode *node, const HK_DroneCANTransfer &transfer,
                                      const uavcan_equipment_ahrs_MagneticFieldStrength &msg);
    static void handle_magnetic_field_2(HK_DroneCANNode *node, const HK_DroneCANTransfer &transfer,
                                        const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg);

    // The registry (tests): device id and node id of entry index, 0 when
    // empty.
    static uint32_t module_dev_id(uint8_t index);
    static uint8_t module_node_id(uint8_t index);
    // Forgets every module (tests; the system keeps them for its life).
    static void reset_registry();

    void read() override;
    // One field from the node, in milligauss (CAN thread).
    void handle_mag_msg(const Vector3<float> &field_mg);
    ~HK_Compass_DroneCAN() override;

private:
    explicit HK_Compass_DroneCAN(uint32_t dev_id) : _devid(dev_id) {}
    bool init();
    static HK_Compass_DroneCAN *get_dronecan_backend(HK_DroneCANNode *node, uint8_t node_id,
                                                     uint8_t sensor_id);
    static void handle(HK_DroneCANNode *node, uint8_t node_id, uint8_t sensor_id,
                       const float field_ga[3]);

    struct Module {
        HK_DroneCANNode *node;
        uint8_t node_id;
        uint8_t sensor_id;
        HK_Compass_DroneCAN *driver;
        uint32_t dev_id;
    };
    static Module _detected_modules[MAX_MODULES];
    static HK_HAL::Semaphore *registry_sem();

    uint8_t _instance = 0;
    uint32_t _devid;
};
