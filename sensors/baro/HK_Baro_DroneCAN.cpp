/*
 * Routes pressure and temperature messages from CAN nodes to one driver per node. A static
 * registry, shared by the handlers and probe(), maps a node interface and node id to its driver. A
 * pressure message from an unknown pair claims an entry, probe() later attaches a driver to it,
 * and from then on messages add to that driver's sums. update() drains them in the main loop. For
 * a node to be served, the subscription must exist and a pressure message must arrive before
 * probe() runs.
 */
#include "sensors/baro/HK_Baro_DroneCAN.hpp"

#include "hal/Device.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

// An entry with a null node is free; one with a node but a null driver has been heard and still
// waits for probe(). Guarded by registry_sem().
HK_Baro_DroneCAN::Entry HK_Baro_DroneCAN::_registry[REGISTRY_SIZE] = {};
HK_Baro_DroneCAN::TextLog HK_Baro_DroneCAN::_text_log = nullptr;
Canard::Subscriber<HK_Baro_DroneCAN::StaticPressure> *HK_Baro_DroneCAN::_pressure_sub = nullptr;
Canard::Subscriber<HK_Baro_DroneCAN::StaticTemperature> *HK_Baro_DroneCAN::_temperature_sub =
    nullptr;

namespace {

constexpr const char *LOG_TAG = "Baro";
// Added to a kelvin reading: 288.15 K becomes 15 °C.
constexpr float KELVIN_TO_C = -273.15f;

} // namespace

HK_Baro_DroneCAN::HK_Baro_DroneCAN(HK_Baro &baro) : HK_Baro_Backend(baro) {}

HK_HAL::Semaphore *HK_Baro_DroneCAN::registry_sem()
{
    // Made on first use (start-up: the node subscribes before it runs).
    static HK_HAL::Semaphore *sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    return sem;
}

void HK_Baro_DroneCAN::clear_registry()
{
    WITH_SEMAPHORE(registry_sem());
    // Only the registry's pointers are dropped here; the drivers themselves are not deleted.
    for (Entry &e : _registry) {
        e = Entry{};
    }
    delete _pressure_sub;
    delete _temperature_sub;
    _pressure_sub = nullptr;
    _temperature_sub = nullptr;
}

bool HK_Baro_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return false;
    }
    // A second node start-up (tests) replaces the first subscribers.
    delete _pressure_sub;
    // Deleting is harmless on the first call, when both pointers are still null.
    delete _temperature_sub;
    const uint8_t index = node->get_driver_index();
    _pressure_sub = new (std::nothrow)
        Canard::Subscriber<StaticPressure>(&HK_Baro_DroneCAN::pressure_cb, node, index);
    _temperature_sub = new (std::nothrow)
        Canard::Subscriber<StaticTemperature>(&HK_Baro_DroneCAN::temperature_cb, node, index);
    return _pressure_sub != nullptr && _temperature_sub != nullptr;
}

void HK_Baro_DroneCAN::pressure_cb(void *node, const Canard::RxTransfer &transfer,
                                   const StaticPressure &msg)
{
    handle_pressure(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

void HK_Baro_DroneCAN::temperature_cb(void *node, const Canard::RxTransfer &transfer,
                                      const StaticTemperature &msg)
{
    handle_temperature(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

HK_Baro_Backend *HK_Baro_DroneCAN::probe(HK_Baro &baro)
{
    // Held for the whole search and set-up, so a handler cannot obtain the new driver before its
    // instance is registered.
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        // Skips free entries and nodes already served. Each call creates at most one driver, so
        // several nodes need several calls.
        if (e.node == nullptr || e.driver != nullptr) {
            continue;
        }
        const unsigned bus = e.node->get_driver_index();
        HK_Baro_DroneCAN *backend = new (std::nothrow) HK_Baro_DroneCAN(baro);
        if (backend == nullptr) {
            if (_text_log != nullptr) {
                _text_log(LOG_ERROR, LOG_TAG, "Failed register DroneCAN Baro Node %d on Bus %d\n",
                          int(e.node_id), int(bus));
            }
            return nullptr;
        }
        e.driver = backend;
        backend->_instance = baro.register_sensor();
        baro.set_bus_id(
            backend->_instance,
            HK_HAL::Device::make_bus_id(BUS_TYPE_DRONECAN, uint8_t(bus), e.node_id, DEVICE_TYPE));
        if (_text_log != nullptr) {
            _text_log(LOG_INFO, LOG_TAG, "Registered DroneCAN Baro Node %d on Bus %d\n",
                      int(e.node_id), int(bus));
        }
        return backend;
    }
    return nullptr;
}

HK_Baro_DroneCAN *HK_Baro_DroneCAN::get_backend(HK_DroneCANNodeIface *node, uint8_t node_id)
{
    // A known pair ends the search here even when its driver is still null, which keeps a waiting
    // node from taking a second entry.
    for (const Entry &e : _registry) {
        if (e.node == node && e.node_id == node_id) {
            return e.driver;
        }
    }
    // Not known yet: remembered without a driver, used after a restart.
    for (Entry &e : _registry) {
        // With all entries taken the loop ends without storing anything, and the new node stays
        // unknown.
        if (e.node == nullptr) {
            e.node = node;
            e.node_id = node_id;
            e.driver = nullptr;
            break;
        }
    }
    // Null also for a pair just stored, so the message that introduced the node contributes no
    // sample.
    return nullptr;
}

void HK_Baro_DroneCAN::handle_pressure(HK_DroneCANNodeIface *node,
                                       const Canard::RxTransfer &transfer,
                                       const StaticPressure &msg)
{
    HK_Baro_DroneCAN *driver = nullptr;
    {
        // The inner scope ends the registry lock before the driver's lock is taken. The pointer
        // stays usable afterwards because drivers are never removed.
        WITH_SEMAPHORE(registry_sem());
        driver = get_backend(node, transfer.source_node_id);
    }
    if (driver == nullptr) {
        return;
    }
    WITH_SEMAPHORE(driver->_sem);
    driver->_pressure_sum += msg.static_pressure;
    driver->_pressure_count++;
    // Keeps the sum bounded when update() runs rarely. 32 samples of 100000 Pa sum to 3200000,
    // which becomes 1600000 with count 16: the mean is unchanged, but older samples now weigh half
    // as much as new ones.
    if (driver->_pressure_count == PRESSURE_WRAP) {
        driver->_pressure_sum *= 0.5f;
        driver->_pressure_count = PRESSURE_WRAP / 2;
    }
    driver->_new_pressure = true;
}

void HK_Baro_DroneCAN::handle_temperature(HK_DroneCANNodeIface *node,
                                          const Canard::RxTransfer &transfer,
                                          const StaticTemperature &msg)
{
    HK_Baro_DroneCAN *driver = nullptr;
    {
        WITH_SEMAPHORE(registry_sem());
        // Searches without get_backend(), so a node that sends only temperature never takes up an
        // entry.
        for (const Entry &e : _registry) {
            if (e.node == node && e.node_id == transfer.source_node_id) {
                driver = e.driver;
            }
        }
    }
    if (driver == nullptr) {
        return;
    }
    WITH_SEMAPHORE(driver->_sem);
    // Does not set _new_pressure: a temperature reaches the front end only together with the next
    // pressure. Until a first one arrives the driver reports 0 °C.
    driver->_temperature_c = msg.static_temperature + KELVIN_TO_C;
}

void HK_Baro_DroneCAN::update()
{
    float pressure_pa = 0.0f;
    float temperature_c = 0.0f;
    {
        WITH_SEMAPHORE(_sem);
        // Returning here leaves the front end's time stamp to age, so a silent node turns
        // unhealthy.
        if (!_new_pressure) {
            return;
        }
        // The zero check guards the division; the handler raises the count before it sets the
        // flag.
        pressure_pa = _pressure_count != 0 ? _pressure_sum / float(_pressure_count) : 0.0f;
        temperature_c = _temperature_c;
        _pressure_sum = 0.0f;
        _pressure_count = 0;
        _new_pressure = false;
    }
    // Works on the local copies after the lock is released, so the CAN thread need not wait for
    // the front end.
    _copy_to_frontend(_instance, pressure_pa, temperature_c);
    _frontend.set_external_temperature(temperature_c);
}
