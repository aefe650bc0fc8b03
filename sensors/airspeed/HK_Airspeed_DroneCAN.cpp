/*
 * Connects airspeed messages from CAN nodes to front-end drivers through a small shared registry.
 * subscribe_msgs() routes messages to handle_airspeed(), which looks up the sender and, if it is
 * new, records it without a driver. probe() later gives such an entry a driver, and from then on
 * messages from that node fill the driver's values. The read methods return the latest value, not
 * an average, while it is fresh enough. A node must therefore have been heard before probe() runs
 * to get a driver.
 */
#include "sensors/airspeed/HK_Airspeed_DroneCAN.hpp"

#include "core/mainloop/HK_BoardConfig.hpp"
#include "hal/Device.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <new>

// An entry with a null node is free, one with a node but no driver waits for probe(), and one with
// both is bound. registry_sem() guards it.
HK_Airspeed_DroneCAN::Entry HK_Airspeed_DroneCAN::_registry[REGISTRY_SIZE] = {};
HK_Airspeed_DroneCAN::TextLog HK_Airspeed_DroneCAN::_text_log = nullptr;
Canard::Subscriber<HK_Airspeed_DroneCAN::RawAirData> *HK_Airspeed_DroneCAN::_airspeed_sub = nullptr;

namespace {

constexpr const char *LOG_TAG = "AirSpeed";
constexpr float KELVIN_TO_C = -273.15f;

} // namespace

HK_Airspeed_DroneCAN::HK_Airspeed_DroneCAN(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
}

HK_HAL::Semaphore *HK_Airspeed_DroneCAN::registry_sem()
{
    // Made on first use (start-up: the node subscribes before it runs).
    static HK_HAL::Semaphore *sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    return sem;
}

void HK_Airspeed_DroneCAN::clear_registry()
{
    WITH_SEMAPHORE(registry_sem());
    // The drivers belong to the front end, so the entries are only emptied and nothing they point
    // to is deleted.
    for (Entry &e : _registry) {
        e = Entry{};
    }
    delete _airspeed_sub;
    _airspeed_sub = nullptr;
}

void HK_Airspeed_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return;
    }
    delete _airspeed_sub;
    // node goes in as the callback's context and comes back as the void pointer that airspeed_cb()
    // casts.
    _airspeed_sub = new (std::nothrow) Canard::Subscriber<RawAirData>(
        &HK_Airspeed_DroneCAN::airspeed_cb, node, node->get_driver_index());
    if (_airspeed_sub == nullptr) {
        HK_BoardConfig *bc = HK::boardConfig();
        if (bc != nullptr) {
            bc->allocation_error("airspeed_sub");
        }
        HK_HAL::panic("airspeed_sub");
    }
}

void HK_Airspeed_DroneCAN::airspeed_cb(void *node, const Canard::RxTransfer &transfer,
                                       const RawAirData &msg)
{
    handle_airspeed(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

// The caller must hold registry_sem(), since both the search and the insertion touch _registry.
// When both entries are taken, a further node is dropped and gets null.
HK_Airspeed_DroneCAN *HK_Airspeed_DroneCAN::get_dronecan_backend(HK_DroneCANNodeIface *node,
                                                                 uint8_t node_id)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (const Entry &e : _registry) {
        // Both must match, as the same node id can occur on another bus.
        if (e.node == node && e.node_id == node_id) {
            return e.driver; // null until bound
        }
    }
    // Not known yet: remembered without a driver, used once bound.
    for (Entry &e : _registry) {
        if (e.node == nullptr) {
            e.node = node;
            e.node_id = node_id;
            e.driver = nullptr;
            break;
        }
    }
    return nullptr;
}

HK_Airspeed_Backend *HK_Airspeed_DroneCAN::probe(HK_Airspeed &frontend, uint8_t instance,
                                                 uint32_t previous_id)
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        if (e.driver != nullptr || e.node == nullptr) {
            continue;
        }
        const uint8_t bus = e.node->get_driver_index();
        const uint32_t id =
            HK_HAL::Device::make_bus_id(BUS_TYPE_DRONECAN, bus, e.node_id, DEVICE_TYPE);
        // A non-zero previous_id accepts only that very device; with 0 the first waiting entry
        // wins.
        if (previous_id != 0 && previous_id != id) {
            continue;
        }
        HK_Airspeed_DroneCAN *d = new (std::nothrow) HK_Airspeed_DroneCAN(frontend, instance);
        if (d == nullptr) {
            if (_text_log != nullptr) {
                _text_log(LOG_ERROR, LOG_TAG,
                          "Failed register DroneCAN Airspeed Node %d on Bus %d\n", int(e.node_id),
                          int(bus));
            }
            return nullptr;
        }
        e.driver = d;
        if (_text_log != nullptr) {
            _text_log(LOG_INFO, LOG_TAG, "Registered DroneCAN Airspeed Node %d on Bus %d\n",
                      int(e.node_id), int(bus));
        }
        d->set_bus_id(id);
        return d;
    }
    return nullptr;
}

void HK_Airspeed_DroneCAN::handle_airspeed(HK_DroneCANNodeIface *node,
                                           const Canard::RxTransfer &transfer,
                                           const RawAirData &msg)
{
    HK_Airspeed_DroneCAN *d = nullptr;
    {
        WITH_SEMAPHORE(registry_sem());
        // The pointer stays usable after the lock is released because drivers are not removed once
        // init() succeeds, and init() here cannot fail.
        d = get_dronecan_backend(node, transfer.source_node_id);
    }
    if (d == nullptr) {
        return;
    }
    WITH_SEMAPHORE(d->_sem);
    d->_pressure_pa = msg.differential_pressure;
    // A NaN or non-positive kelvin value is ignored while the pressure still counts; 298.15 K
    // becomes 25 °C.
    if (std::isfinite(msg.static_air_temperature) && msg.static_air_temperature > 0.0f) {
        d->_temperature_c = msg.static_air_temperature + KELVIN_TO_C;
        d->_have_temperature = true;
    }
    d->_last_sample_ms = HK_HAL::millis();
}

bool HK_Airspeed_DroneCAN::get_differential_pressure(float &pressure_pa)
{
    WITH_SEMAPHORE(_sem);
    // Zero means no message has arrived yet.
    if (_last_sample_ms == 0 || HK_HAL::millis() - _last_sample_ms > PRESSURE_MAX_AGE_MS) {
        return false;
    }
    pressure_pa = _pressure_pa;
    return true;
}

bool HK_Airspeed_DroneCAN::get_temperature(float &temperature_c)
{
    if (!_have_temperature) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    if (HK_HAL::millis() - _last_sample_ms > TEMPERATURE_MAX_AGE_MS) {
        return false;
    }
    temperature_c = _temperature_c;
    return true;
}
