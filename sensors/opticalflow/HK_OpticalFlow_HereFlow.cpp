/*
 * Receives flow measurements from a DroneCAN node and passes them to the front end as rates. The
 * static handler finds the single driver through _driver, binds to the first sender and stores the
 * newest message under the semaphore; update() takes it from there, divides the integrals by the
 * interval and delivers. A message that arrives before the last one was delivered replaces it, and
 * the integrals are not added up.
 */
#include "sensors/opticalflow/HK_OpticalFlow_HereFlow.hpp"

#include "core/mainloop/HK_BoardConfig.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <new>

HK_OpticalFlow_HereFlow *HK_OpticalFlow_HereFlow::_driver = nullptr;
HK_DroneCANNodeIface *HK_OpticalFlow_HereFlow::_hk_dronecan = nullptr;
uint8_t HK_OpticalFlow_HereFlow::_node_id = 0;
Canard::Subscriber<HK_OpticalFlow_HereFlow::Measurement>
    *HK_OpticalFlow_HereFlow::_measurement_sub = nullptr;

HK_OpticalFlow_HereFlow::HK_OpticalFlow_HereFlow(HK_OpticalFlow &frontend)
    : OpticalFlow_backend(frontend)
{
    // The handler is static and reaches its driver through one pointer, so a second instance would
    // take the messages away from the first.
    if (_driver != nullptr) {
        HK_HAL::panic("Only one instance of Flow supported!");
    }
    _driver = this;
}

HK_OpticalFlow_HereFlow::~HK_OpticalFlow_HereFlow()
{
    if (_driver == this) {
        _driver = nullptr;
        // Forgetting the bound node lets a later driver bind afresh. The subscriber stays, and
        // handle_measurement() returns early while _driver is null.
        _hk_dronecan = nullptr;
        _node_id = 0;
    }
}

void HK_OpticalFlow_HereFlow::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return;
    }
    delete _measurement_sub;
    _measurement_sub = new (std::nothrow) Canard::Subscriber<Measurement>(
        &HK_OpticalFlow_HereFlow::measurement_cb, node, node->get_driver_index());
    if (_measurement_sub == nullptr) {
        HK_BoardConfig *bc = HK::boardConfig();
        if (bc != nullptr) {
            bc->allocation_error("measurement_sub");
        }
        HK_HAL::panic("measurement_sub");
    }
}

void HK_OpticalFlow_HereFlow::clear_subscriber()
{
    delete _measurement_sub;
    _measurement_sub = nullptr;
}

void HK_OpticalFlow_HereFlow::measurement_cb(void *node, const Canard::RxTransfer &transfer,
                                             const Measurement &msg)
{
    // The cast relies on subscribe_msgs() having registered the callback with an
    // HK_DroneCANNodeIface pointer.
    handle_measurement(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

void HK_OpticalFlow_HereFlow::handle_measurement(HK_DroneCANNodeIface *node,
                                                 const Canard::RxTransfer &transfer,
                                                 const Measurement &msg)
{
    HK_OpticalFlow_HereFlow *d = _driver;
    if (d == nullptr) {
        return;
    }
    // Binding comes before the interval check, so even a message dropped there fixes the sender.
    // Both the CAN interface and the node id must match afterwards, since the same id can occur on
    // another bus.
    if (_hk_dronecan == nullptr) {
        _hk_dronecan = node;
        _node_id = transfer.source_node_id;
    } else if (_hk_dronecan != node || _node_id != transfer.source_node_id) {
        return;
    }
    // An interval of 0, negative or NaN gives no rate: drop it.
    const float interval_s = msg.integration_interval;
    if (!(std::isfinite(interval_s) && interval_s > 0.0f)) {
        return;
    }
    WITH_SEMAPHORE(d->_sem);
    d->_flow_integral = Vector2<float>(msg.flow_integral[0], msg.flow_integral[1]);
    d->_rate_gyro_integral = Vector2<float>(msg.rate_gyro_integral[0], msg.rate_gyro_integral[1]);
    d->_integral_time_s = interval_s;
    d->_surface_quality = msg.quality;
    d->_new_data = true;
}

void HK_OpticalFlow_HereFlow::update()
{
    HK_OpticalFlow::OpticalFlow_state state = {};
    {
        WITH_SEMAPHORE(_sem);
        if (!_new_data) {
            return;
        }
        // _new_data is set only together with a positive interval, so the divisor is not zero
        // here. An integral of 0.02 rad over 0.1 s gives 0.2 rad/s.
        state.flowRate = Vector2<float>(_flow_integral.x * _flowScaleFactorX(),
                                        _flow_integral.y * _flowScaleFactorY()) /
                         _integral_time_s;
        state.bodyRate = _rate_gyro_integral / _integral_time_s;
        state.surface_quality = _surface_quality;
        _new_data = false;
    }
    _applyYaw(state.flowRate);
    // The body rates come from the sensor's own gyro, so they get the same yaw step as the flow.
    _applyYaw(state.bodyRate);
    _update_frontend(state);
}
