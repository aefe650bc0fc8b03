#pragma once
// HK_OpticalFlow_HereFlow: a flow sensor that is a DroneCAN node, sending
// the flow measurement message (20200): the flow and gyro integrals (rad)
// over an integration interval (s) and a quality. The first node heard
// is kept; messages from any other node, or from another CAN driver, are
// ignored. A message whose interval is not finite and positive carries no
// rate and is dropped.
//
// The handler stores the message under the driver's semaphore (CAN
// thread); update() delivers it on the main thread. Only one driver may
// exist.
//
// Context: subscribe_msgs() a node's start-up; handle_measurement() the CAN
// thread; update() main thread.

#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include "dronecan/com/flowmaker/equipment/flow/Measurement.hpp"

#include <cstdint>

class HK_OpticalFlow_HereFlow : public OpticalFlow_backend {
public:
    typedef HK_DSDL::com::flowmaker::equipment::flow::Measurement Measurement;

    // A second driver stops the system ("Only one instance of Flow
    // supported!").
    explicit HK_OpticalFlow_HereFlow(HK_OpticalFlow &frontend);
    ~HK_OpticalFlow_HereFlow() override;

    // Subscribes the handler on node's driver index (a later call replaces
    // the subscriber); an allocation failure stops the system.
    static void subscribe_msgs(HK_DroneCANNodeIface *node);
    static void handle_measurement(HK_DroneCANNodeIface *node, const Canard::RxTransfer &transfer,
                                   const Measurement &msg);
    // Tests: drops the subscriber (it lives until power-off otherwise).
    static void clear_subscriber();

    void update() override;

private:
    static void measurement_cb(void *node, const Canard::RxTransfer &transfer,
                               const Measurement &msg);

    static HK_OpticalFlow_HereFlow *_driver;
    static HK_DroneCANNodeIface *_hk_dronecan;
    static uint8_t _node_id;
    static Canard::Subscriber<Measurement> *_measurement_sub;

    Vector2<float> _flow_integral;
    Vector2<float> _rate_gyro_integral;
    float _integral_time_s = 0.0f;
    uint8_t _surface_quality = 0;
    bool _new_data = false;
};
