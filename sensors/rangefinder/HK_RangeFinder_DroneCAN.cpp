/*
 * Routes range measurements received from DroneCAN nodes to rangefinder instances and publishes
 * them to the front end. subscribe_msgs() registers a static callback that passes each message to
 * handle_measurement(), which looks up the backend by sensor id, creates it on first use and
 * stores the reading in it. update() later moves the stored values into _state. The two sides run
 * on different threads, so these values change hands under the backend's lock, while the front
 * end's detection lock guards the creation of backends.
 */
#include "sensors/rangefinder/HK_RangeFinder_DroneCAN.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"

#include <cmath>
#include <new>

Canard::Subscriber<HK_RangeFinder_DroneCAN::Measurement>
    *HK_RangeFinder_DroneCAN::_measurement_sub = nullptr;

bool HK_RangeFinder_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return false;
    }
    // The old subscriber goes before the new one is made, so two never exist together. If the
    // allocation then fails, the pointer is null and no subscriber is left.
    delete _measurement_sub;
    _measurement_sub = new (std::nothrow) Canard::Subscriber<Measurement>(
        &HK_RangeFinder_DroneCAN::measurement_cb, node, node->get_driver_index());
    return _measurement_sub != nullptr;
}

void HK_RangeFinder_DroneCAN::measurement_cb(void *node, const Canard::RxTransfer &transfer,
                                             const Measurement &msg)
{
    handle_measurement(node, transfer.source_node_id, msg);
}

HK_RangeFinder_DroneCAN *HK_RangeFinder_DroneCAN::get_dronecan_backend(const void *node,
                                                                       uint8_t node_id,
                                                                       uint8_t sensor_id,
                                                                       bool create_new)
{
    RangeFinder *rf = RangeFinder::get_singleton();
    if (rf == nullptr || node == nullptr) {
        return nullptr;
    }
    // The cast to uint8_t lets a negative ADDR match a high sensor id: -56 matches 200.
    auto matches = [&](uint8_t i) {
        return rf->_params[i].type.get() == int8_t(RangeFinder::Type::DRONECAN) &&
               uint8_t(rf->_params[i].address.get()) == sensor_id;
    };
    // The first matching instance that has a driver settles the answer, so a second node using the
    // same sensor id gets null here and never reaches the creation below.
    for (uint8_t i = 0; i < RangeFinder::MAX_INSTANCES; i++) {
        if (!matches(i) || rf->drivers[i] == nullptr) {
            continue;
        }
        if (rf->drivers[i]->allocated_type() != RangeFinder::Type::DRONECAN) {
            return nullptr; // this instance holds another driver until a reboot
        }
        auto *b = static_cast<HK_RangeFinder_DroneCAN *>(rf->drivers[i]);
        return b->_node == node && b->_node_id == node_id ? b : nullptr;
    }
    if (!create_new) {
        return nullptr;
    }
    for (uint8_t i = 0; i < RangeFinder::MAX_INSTANCES; i++) {
        if (!matches(i)) {
            continue;
        }
        rf->lock_detection();
        HK_RangeFinder_DroneCAN *b = nullptr;
        // Tested again under the detection lock, because the slot may have been filled since the
        // first loop looked at it.
        if (rf->drivers[i] == nullptr) {
            b = new (std::nothrow) HK_RangeFinder_DroneCAN(rf->_state[i], rf->_params[i]);
            if (b != nullptr) {
                b->set_allocated_type(RangeFinder::Type::DRONECAN);
                b->_node = node;
                b->_node_id = node_id;
                // Published last, when the type and the node binding that the first loop checks
                // are already set.
                rf->drivers[i] = b;
            }
        }
        rf->unlock_detection();
        if (b != nullptr) {
            HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                         "RangeFinder[%u]: added DroneCAN node %u addr %u",
                                         unsigned(i), unsigned(node_id), unsigned(sensor_id));
        }
        return b;
    }
    return nullptr;
}

void HK_RangeFinder_DroneCAN::handle_measurement(const void *node, uint8_t node_id,
                                                 const Measurement &msg)
{
    HK_RangeFinder_DroneCAN *b = get_dronecan_backend(node, node_id, msg.sensor_id, true);
    if (b == nullptr) {
        return;
    }
    // A reading that is not finite leaves the time stamp alone, so a run of them ends as no data
    // once the last good one is too old.
    const uint32_t now_ms = HK_HAL::millis();
    b->lock();
    switch (msg.reading_type) {
    case Measurement::READING_TYPE_VALID_RANGE:
        // A float16 infinity or NaN is no reading at all.
        if (std::isfinite(msg.range)) {
            b->_distance_cm = RangeFinder::distance_m_to_cm(msg.range);
            b->_last_measurement_ms = now_ms;
            b->_have_measurement = true;
            b->_status = RangeFinder::Status::Good;
            b->_new_data = true;
        }
        break;
    case Measurement::READING_TYPE_TOO_CLOSE:
    case Measurement::READING_TYPE_TOO_FAR:
        b->_last_measurement_ms = now_ms;
        b->_have_measurement = true;
        b->_status = msg.reading_type == Measurement::READING_TYPE_TOO_CLOSE
                         ? RangeFinder::Status::OutOfRangeLow
                         : RangeFinder::Status::OutOfRangeHigh;
        break;
    default:
        break;
    }
    switch (msg.sensor_type) {
    case Measurement::SENSOR_TYPE_SONAR:
        b->_sensor_type = MavType::ULTRASOUND;
        break;
    case Measurement::SENSOR_TYPE_LIDAR:
        b->_sensor_type = MavType::LASER;
        break;
    case Measurement::SENSOR_TYPE_RADAR:
        b->_sensor_type = MavType::RADAR;
        break;
    default:
        b->_sensor_type = MavType::UNKNOWN;
        break;
    }
    b->unlock();
}

void HK_RangeFinder_DroneCAN::update()
{
    lock();
    // Read with the lock held: a stamp stored by handle_measurement() is then not later than
    // now_ms, and the unsigned difference cannot wrap into a huge age.
    const uint32_t now_ms = HK_HAL::millis();
    if (_have_measurement && now_ms - _last_measurement_ms <= TIMEOUT_MS) {
        if (_status != RangeFinder::Status::Good) {
            // Too close and too far carry no distance, so only the status is published.
            set_status(_status);
        } else if (_new_data) {
            // A distance is published once; later calls leave _state as it is until a new one
            // arrives or the timeout passes. 1234 cm becomes 12.34 m.
            _state.distance_m = float(_distance_cm) * 0.01f;
            _state.last_reading_ms = _last_measurement_ms;
            update_status();
            _new_data = false;
        }
    } else {
        set_status(RangeFinder::Status::NoData);
    }
    unlock();
}
