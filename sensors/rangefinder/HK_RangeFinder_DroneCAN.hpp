#pragma once
// HK_RangeFinder_DroneCAN: a rangefinder on the CAN bus speaking DroneCAN
// (TYPE 24). Instances with TYPE 24 are matched to measurements by ADDR =
// the message's sensor_id; the first measurement for a matching instance
// creates its backend, bound to the sending node ("RangeFinder[%u]: added
// DroneCAN node %u addr %u"); a second node with the same sensor id is
// ignored. Reading types: valid range (stored in whole cm, saturating),
// too close, too far; a range that is not finite is no reading. A
// measurement older than 500 ms is no data.
//
// Measurements are the generated uavcan.equipment.range_sensor.Measurement
// records, received by the subscriber subscribe_msgs(node) puts on the
// node's handler list (from the DroneCAN node's start-up).
//
// Context: handle_measurement on the DroneCAN thread (hands over under the
// backend's semaphore); update on the main thread.

#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

#include "dronecan/uavcan/equipment/range_sensor/Measurement.hpp"

class HK_RangeFinder_DroneCAN : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t TIMEOUT_MS = 500;

    using HK_RangeFinder_Backend::HK_RangeFinder_Backend;

    typedef HK_DSDL::uavcan::equipment::range_sensor::Measurement Measurement;

    void update() override;

    // Subscribes to measurements on node (from the node's start-up; a
    // second call replaces the first subscriber); false when the
    // subscriber could not be allocated.
    static bool subscribe_msgs(HK_DroneCANNodeIface *node);
    // One received measurement from node_id on node (the receiving CAN
    // node, an identity only). DroneCAN thread.
    static void handle_measurement(const void *node, uint8_t node_id, const Measurement &msg);
    // The backend bound to (node, node_id) for sensor_id; with create_new,
    // made for the first TYPE 24 instance with ADDR sensor_id that has
    // none. Null when none matches or another node holds the sensor id.
    static HK_RangeFinder_DroneCAN *get_dronecan_backend(const void *node, uint8_t node_id,
                                                         uint8_t sensor_id, bool create_new);

protected:
    MavType _get_mav_distance_sensor_type() const override { return _sensor_type; }

private:
    static void measurement_cb(void *node, const Canard::RxTransfer &transfer,
                               const Measurement &msg);
    static Canard::Subscriber<Measurement> *_measurement_sub;

    const void *_node = nullptr;
    uint8_t _node_id = 0;
    // Handed over under the backend semaphore.
    uint16_t _distance_cm = 0;
    uint32_t _last_measurement_ms = 0;
    bool _have_measurement = false;
    bool _new_data = false;
    RangeFinder::Status _status = RangeFinder::Status::NoData;
    MavType _sensor_type = MavType::UNKNOWN;
};
