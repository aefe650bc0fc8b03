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
// The handlers receive the generated records through subscribers that
// subscribe_msgs(node) puts on the handler list of the node's driver index
// (called by the DroneCAN node's start-up; they live until power-off).
//
// Context: handlers on the CAN thread; probe() and read() on the main
// thread; the registry under its own semaphore.

#include "core/math/Vector3.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"

#include "dronecan/uavcan/equipment/ahrs/MagneticFieldStrength.hpp"
#include "dronecan/uavcan/equipment/ahrs/MagneticFieldStrength2.hpp"

#include <cstdint>

class HK_Compass_DroneCAN : public HK_Compass_Backend {
public:
    static constexpr uint8_t MAX_MODULES = 3;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr uint8_t BUS_TYPE_DRONECAN = 3;

    // The driver of detected module index (0..2), or null when that entry
    // is empty, already has a driver, or the front end refused it.
    static HK_Compass_Backend *probe(uint8_t index);

    typedef HK_DSDL::uavcan::equipment::ahrs::MagneticFieldStrength MagneticFieldStrength;
    typedef HK_DSDL::uavcan::equipment::ahrs::MagneticFieldStrength2 MagneticFieldStrength2;

    // Subscribes the handlers on node (from the node's start-up; a second
    // call replaces the first subscribers); false
    // when a subscriber could not be allocated.
    static bool subscribe_msgs(HK_DroneCANNodeIface *node);
    static void handle_magnetic_field(HK_DroneCANNodeIface *node,
                                      const Canard::RxTransfer &transfer,
                                      const MagneticFieldStrength &msg);
    static void handle_magnetic_field_2(HK_DroneCANNodeIface *node,
                                        const Canard::RxTransfer &transfer,
                                        const MagneticFieldStrength2 &msg);

    // The registry (tests): device id and node id of entry index, 0 when
    // empty.
    static uint32_t module_dev_id(uint8_t index);
    static uint8_t module_node_id(uint8_t index);
    // Forgets every module and drops the subscribers (tests; the system
    // keeps both for its life).
    static void reset_registry();

    void read() override;
    // One field from the node, in milligauss (CAN thread).
    void handle_mag_msg(const Vector3<float> &field_mg);
    ~HK_Compass_DroneCAN() override;

private:
    explicit HK_Compass_DroneCAN(uint32_t dev_id) : _devid(dev_id) {}
    bool init();
    static HK_Compass_DroneCAN *get_dronecan_backend(HK_DroneCANNodeIface *node, uint8_t node_id,
                                                     uint8_t sensor_id);
    static void field_cb(void *node, const Canard::RxTransfer &transfer,
                         const MagneticFieldStrength &msg);
    static void field2_cb(void *node, const Canard::RxTransfer &transfer,
                          const MagneticFieldStrength2 &msg);
    static void handle(HK_DroneCANNodeIface *node, uint8_t node_id, uint8_t sensor_id,
                       const float field_ga[3]);

    struct Module {
        HK_DroneCANNodeIface *node;
        uint8_t node_id;
        uint8_t sensor_id;
        HK_Compass_DroneCAN *driver;
        uint32_t dev_id;
    };
    static Module _detected_modules[MAX_MODULES];
    static Canard::Subscriber<MagneticFieldStrength> *_field_sub;
    static Canard::Subscriber<MagneticFieldStrength2> *_field2_sub;
    static HK_HAL::Semaphore *registry_sem();

    uint8_t _instance = 0;
    uint32_t _devid;
};
