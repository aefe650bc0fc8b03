/*
 * Routes magnetic field messages from CAN nodes to the driver made for each node, node id and
 * sensor id. The first message of an unknown sensor only fills a row of the static module table;
 * probe() later turns that row into a registered driver. Messages after that feed the base class's
 * accumulation, which read() drains. Receive callbacks and probe() share the table under
 * registry_sem(), and its rows can change places when a sensor is added, so an index is not a
 * lasting name for a module.
 */
#include "sensors/compass/HK_Compass_DroneCAN.hpp"

#include "hal/Device.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

// A null node marks a free row; a row with a node but a null driver is a sensor that was heard but
// not yet probed.
HK_Compass_DroneCAN::Module HK_Compass_DroneCAN::_detected_modules[MAX_MODULES] = {};
Canard::Subscriber<HK_Compass_DroneCAN::MagneticFieldStrength> *HK_Compass_DroneCAN::_field_sub =
    nullptr;
Canard::Subscriber<HK_Compass_DroneCAN::MagneticFieldStrength2> *HK_Compass_DroneCAN::_field2_sub =
    nullptr;

// The first call decides: if hal.util is null at that moment, the pointer stays null from then on.
HK_HAL::Semaphore *HK_Compass_DroneCAN::registry_sem()
{
    // Made on first use (never in a static constructor: the board's
    // objects may not exist yet) and kept.
    static HK_HAL::Semaphore *sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    return sem;
}

HK_Compass_DroneCAN::~HK_Compass_DroneCAN()
{
    // Only at a test's end: the registry forgets the driver.
    for (Module &m : _detected_modules) {
        if (m.driver == this) {
            m.driver = nullptr;
        }
    }
}

void HK_Compass_DroneCAN::reset_registry()
{
    WITH_SEMAPHORE(registry_sem());
    for (Module &m : _detected_modules) {
        m = Module{};
    }
    delete _field_sub;
    delete _field2_sub;
    _field_sub = nullptr;
    _field2_sub = nullptr;
}

uint32_t HK_Compass_DroneCAN::module_dev_id(uint8_t index)
{
    // Zero is returned for an index out of range as well as for a free row.
    return index < MAX_MODULES ? _detected_modules[index].dev_id : 0;
}

uint8_t HK_Compass_DroneCAN::module_node_id(uint8_t index)
{
    return index < MAX_MODULES ? _detected_modules[index].node_id : 0;
}

HK_Compass_Backend *HK_Compass_DroneCAN::probe(uint8_t index)
{
    if (index >= MAX_MODULES) {
        return nullptr;
    }
    WITH_SEMAPHORE(registry_sem());
    Module &m = _detected_modules[index];
    // Refuses a free row and one that already has a driver, so repeated probing cannot register a
    // sensor twice.
    if (m.driver != nullptr || m.node == nullptr) {
        return nullptr;
    }
    HK_Compass_DroneCAN *driver = new (std::nothrow) HK_Compass_DroneCAN(m.dev_id);
    if (driver == nullptr) {
        return nullptr;
    }
    // The row gets its driver only after init() succeeds, so no message reaches a driver that has
    // no instance yet.
    if (!driver->init()) {
        delete driver;
        return nullptr;
    }
    m.driver = driver;
    if (hal.console != nullptr) {
        hal.console->printf("Found Mag Node %d on Bus %d Sensor ID %d\n", int(m.node_id),
                            int(m.node->get_driver_index()), int(m.sensor_id));
    }
    return driver;
}

bool HK_Compass_DroneCAN::init()
{
    if (!register_compass(int32_t(_devid), _instance)) {
        return false;
    }
    set_dev_id(_instance, _devid);
    set_external(_instance, true);
    return true;
}

// Looks up a sensor and records it when new. The table is read and reordered without locking here,
// so the caller must hold registry_sem().
HK_Compass_DroneCAN *HK_Compass_DroneCAN::get_dronecan_backend(HK_DroneCANNodeIface *node,
                                                               uint8_t node_id, uint8_t sensor_id)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (const Module &m : _detected_modules) {
        if (m.node == node && m.node_id == node_id && m.sensor_id == sensor_id) {
            // May be null for a known sensor that has not been probed.
            return m.driver;
        }
    }
    for (Module &m : _detected_modules) {
        // The first free row is taken; when the table is full, a new sensor is not recorded and
        // its messages are dropped.
        if (m.node == nullptr) {
            m.node = node;
            m.node_id = node_id;
            m.sensor_id = sensor_id;
            m.driver = nullptr;
            // The sensor id is stored plus one, so sensor 0 enters the id as 1 and sensors on the
            // same node get different ids.
            m.dev_id = HK_HAL::Device::make_bus_id(BUS_TYPE_DRONECAN, node->get_driver_index(),
                                                   node_id, uint8_t(sensor_id + 1));
            break;
        }
    }
    // Highest node id first; a module moves with its driver.
    for (uint8_t i = 1; i < MAX_MODULES; i++) {
        // Insertion sort: node 42 arriving after node 10 moves ahead of it. The strict comparison
        // keeps sensors of one node in order of arrival, and free rows with node id 0 stay at the
        // end.
        for (uint8_t j = i;
             j > 0 && _detected_modules[j].node_id > _detected_modules[j - 1].node_id; j--) {
            const Module t = _detected_modules[j];
            _detected_modules[j] = _detected_modules[j - 1];
            _detected_modules[j - 1] = t;
        }
    }
    return nullptr;
}

void HK_Compass_DroneCAN::handle(HK_DroneCANNodeIface *node, uint8_t node_id, uint8_t sensor_id,
                                 const float field_ga[3])
{
    HK_Compass_DroneCAN *driver = nullptr;
    {
        // The lock covers only the lookup. It is released before the sample is processed, so the
        // driver's own semaphore is not taken inside it.
        WITH_SEMAPHORE(registry_sem());
        driver = get_dronecan_backend(node, node_id, sensor_id);
    }
    if (driver != nullptr) {
        // Messages carry gauss and the sample path expects milligauss: 0.25 becomes 250.
        driver->handle_mag_msg(
            Vector3<float>(field_ga[0] * 1000.0f, field_ga[1] * 1000.0f, field_ga[2] * 1000.0f));
    }
}

void HK_Compass_DroneCAN::handle_magnetic_field(HK_DroneCANNodeIface *node,
                                                const Canard::RxTransfer &transfer,
                                                const MagneticFieldStrength &msg)
{
    // This message has no sensor id, so it counts as sensor 0 and shares a row with sensor 0 of
    // the second message type.
    handle(node, transfer.source_node_id, 0, msg.magnetic_field_ga);
}

void HK_Compass_DroneCAN::handle_magnetic_field_2(HK_DroneCANNodeIface *node,
                                                  const Canard::RxTransfer &transfer,
                                                  const MagneticFieldStrength2 &msg)
{
    handle(node, transfer.source_node_id, msg.sensor_id, msg.magnetic_field_ga);
}

bool HK_Compass_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return false;
    }
    // A second node start-up (tests) replaces the first subscribers.
    delete _field_sub;
    delete _field2_sub;
    const uint8_t index = node->get_driver_index();
    // The node is handed over as the callbacks' context and comes back as a void pointer.
    // field_cb() and field2_cb() cast it to HK_DroneCANNodeIface, so exactly that pointer type
    // must be passed here.
    _field_sub = new (std::nothrow)
        Canard::Subscriber<MagneticFieldStrength>(&HK_Compass_DroneCAN::field_cb, node, index);
    _field2_sub = new (std::nothrow)
        Canard::Subscriber<MagneticFieldStrength2>(&HK_Compass_DroneCAN::field2_cb, node, index);
    // Both subscriptions are needed; if either allocation failed, the result is false.
    return _field_sub != nullptr && _field2_sub != nullptr;
}

void HK_Compass_DroneCAN::field_cb(void *node, const Canard::RxTransfer &transfer,
                                   const MagneticFieldStrength &msg)
{
    handle_magnetic_field(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

void HK_Compass_DroneCAN::field2_cb(void *node, const Canard::RxTransfer &transfer,
                                    const MagneticFieldStrength2 &msg)
{
    handle_magnetic_field_2(static_cast<HK_DroneCANNodeIface *>(node), transfer, msg);
}

void HK_Compass_DroneCAN::handle_mag_msg(const Vector3<float> &field_mg)
{
    // A copy is needed because accumulate_sample() corrects its argument in place.
    Vector3<float> f = field_mg;
    accumulate_sample(f, _instance, MAX_SAMPLES);
}

void HK_Compass_DroneCAN::read()
{
    drain_accumulated_samples(_instance);
}
