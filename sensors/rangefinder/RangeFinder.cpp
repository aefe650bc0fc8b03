/*
 * Owns the distance sensor drivers, creates one per slot from its TYPE setting and answers queries
 * by mounting orientation. init() takes each slot through detect_instance(), which builds a
 * serial, I2C, CAN or directly wired driver and passes it to _add_backend(); from then on update()
 * polls the drivers and logs them. A driver is constructed on its slot's entries in _state and
 * _params. The queries by orientation choose a driver with find_instance(), which passes over
 * empty and disabled slots. Slots may have gaps, so _num_instances is one past the highest slot in
 * use, not a count of drivers.
 */
#include "sensors/rangefinder/RangeFinder.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/Semaphore.hpp"
#include "hal/Util.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "sensors/rangefinder/HK_RangeFinder_BLPing.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_CANHub.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_TFMiniPlus.hpp"
#include "sensors/rangefinder/HK_RangeFinder_GYUS42v2.hpp"
#include "sensors/rangefinder/HK_RangeFinder_HC_SR04.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Lanbao.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LeddarOne.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LeddarVu8.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LightWareI2C.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LightWareSerial.hpp"
#include "sensors/rangefinder/HK_RangeFinder_MAVLink.hpp"
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarI2CXL.hpp"
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarSerialLV.hpp"
#include "sensors/rangefinder/HK_RangeFinder_NMEA.hpp"
#include "sensors/rangefinder/HK_RangeFinder_NRA24_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_PWM.hpp"
#include "sensors/rangefinder/HK_RangeFinder_PulsedLightLRF.hpp"
#include "sensors/rangefinder/HK_RangeFinder_TeraRangerI2C.hpp"
#include "sensors/rangefinder/HK_RangeFinder_TOFSenseP_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_TeraRanger_Serial.hpp"
#include "sensors/rangefinder/HK_RangeFinder_USD1_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_USD1_Serial.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L0X.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L1X.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Wasp.hpp"
#include "sensors/rangefinder/HK_RangeFinder_analog.hpp"
#include "sensors/rangefinder/LogStructure_RangeFinder.hpp"

#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

RangeFinder *RangeFinder::_singleton;
// Static because the entries of var_info hold the addresses of these slots. A slot stays null
// until init() has a driver with settings of its own.
const HK_Param::GroupInfo *RangeFinder::backend_var_info[MAX_INSTANCES];

// Each instance's settings and its backend's settings sit at fixed indices
// (part of every stored value's identity): instances 1-4 kept the numbers
// of the first layout, 5-10 came later in pairs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define RF_OFS(m) offsetof(RangeFinder, m)
// The settings of a slot are embedded in this object, so their table is known at compile time and
// the offset leads straight to them.
#define RF_PARAMS(prefix, i, idx)                                                                  \
    {                                                                                              \
        prefix, RF_OFS(_params[i]), {HK_RangeFinder_Params::var_info},                             \
            HK_Param::FLAG_NESTED_OFFSET, idx, HK_PARAM_GROUP                                      \
    }
// Here the offset leads to a pointer, the driver, and the table is reached through a second
// pointer, because which settings exist depends on the driver created at run time.
#define RF_BACKEND(prefix, i, idx)                                                                 \
    {                                                                                              \
        prefix, RF_OFS(drivers[i]), {&RangeFinder::backend_var_info[i]},                           \
            HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER, idx, HK_PARAM_GROUP              \
    }
// The tenth slot uses the hexadecimal digit A, which keeps each prefix to one digit and an
// underscore.
const HK_Param::GroupInfo RangeFinder::var_info[] = {
    RF_PARAMS("1_", 0, 25),  RF_BACKEND("1_", 0, 57), RF_PARAMS("2_", 1, 27),
    RF_BACKEND("2_", 1, 58), RF_PARAMS("3_", 2, 29),  RF_BACKEND("3_", 2, 59),
    RF_PARAMS("4_", 3, 31),  RF_BACKEND("4_", 3, 60), RF_PARAMS("5_", 4, 33),
    RF_BACKEND("5_", 4, 34), RF_PARAMS("6_", 5, 35),  RF_BACKEND("6_", 5, 36),
    RF_PARAMS("7_", 6, 37),  RF_BACKEND("7_", 6, 38), RF_PARAMS("8_", 7, 39),
    RF_BACKEND("8_", 7, 40), RF_PARAMS("9_", 8, 41),  RF_BACKEND("9_", 8, 42),
    RF_PARAMS("A_", 9, 43),  RF_BACKEND("A_", 9, 44), {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef RF_BACKEND
#undef RF_PARAMS
#undef RF_OFS
#pragma GCC diagnostic pop

RangeFinder::RangeFinder()
{
    // var_info refers to the static backend_var_info, so two objects would overwrite each other's
    // tables.
    if (_singleton != nullptr) {
        HK_HAL::panic("RangeFinder must be singleton");
    }
    _singleton = this;
    // The table is static and can outlive an earlier object, so it is cleared here as well as in
    // the destructor.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        backend_var_info[i] = nullptr;
    }
}

RangeFinder::~RangeFinder()
{
    // The drivers belong to this object. Pointer and table are cleared along with each one, so
    // that the parameter tables do not lead to freed memory.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        delete drivers[i];
        drivers[i] = nullptr;
        backend_var_info[i] = nullptr;
    }
    delete _detect_sem;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Does nothing while _detect_sem is null, which is the case before init() and on a board without
// hal.util. Each call is paired with unlock_detection(), which makes the same test.
void RangeFinder::lock_detection()
{
    if (_detect_sem != nullptr) {
        _detect_sem->take_blocking();
    }
}

void RangeFinder::unlock_detection()
{
    if (_detect_sem != nullptr) {
        (void)_detect_sem->give();
    }
}

// Truncates and saturates: 1.239 m gives 123, and 700 m gives 65535 rather than wrapping round.
uint16_t RangeFinder::distance_m_to_cm(float distance_m)
{
    const float cm = distance_m * 100.0f;
    // Written as a negated comparison because every comparison with NaN is false; cm <= 0 would
    // let NaN through to the cast.
    if (!(cm > 0.0f)) {
        return 0; // negative, zero or NaN
    }
    if (cm >= 65535.0f) {
        return 65535;
    }
    return uint16_t(cm);
}

void RangeFinder::init(Rotation orientation_default)
{
    // Once a slot is in use, a further call changes nothing. If the first call found no sensor,
    // detection can be run again.
    if (_num_instances != 0) {
        return;
    }
    // Set ahead of detection, so a driver created below already sees the default orientation of
    // its slot.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        _params[i].orientation.set_default(int8_t(orientation_default));
    }
    if (_detect_sem == nullptr && hal.util != nullptr) {
        _detect_sem = hal.util->new_semaphore();
    }
    // Counts serial drivers across all slots and picks their ports. With serial sensors in slots 1
    // and 3 and an analog one in slot 2, slot 3 gets serial instance 1.
    uint8_t serial_instance = 0;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // Taken and released per slot, so another user of the lock waits for one detection at
        // most, not for the whole loop.
        lock_detection();
        detect_instance(i, serial_instance);
        // A DroneCAN instance gets its backend from its first measurement.
        if (drivers[i] != nullptr || Type(_params[i].type.get()) == Type::DRONECAN) {
            // Records the position, not a total: drivers in slots 1 and 3 give 3, with drivers[1]
            // null. Loops up to _num_instances therefore have to test each pointer.
            _num_instances = uint8_t(i + 1);
        }
        // Follows detect_instance(), so a status the driver set while being detected is replaced
        // and the slot starts as not connected until an update says otherwise.
        _state[i].status = Status::NotConnected;
        _state[i].range_valid_count = 0;
        _state[i].signal_quality_pct = -1;
        // Drivers without settings of their own leave var_info null and are skipped. The others
        // are entered in the table first and then loaded, and the parameter count is invalidated
        // because the set of parameters has grown.
        if (drivers[i] != nullptr && _state[i].var_info != nullptr) {
            backend_var_info[i] = _state[i].var_info;
            HK_Param::load_object_from_eeprom(drivers[i], _state[i].var_info);
            HK_Param::invalidate_count();
        }
        unlock_detection();
    }
}

// Returns null for a type that is not serial and also when memory runs out, since the allocations
// do not throw. detect_instance() then leaves the slot empty and the serial instance unused. The
// three Benewake types share one class and differ in the model passed.
HK_RangeFinder_Backend *RangeFinder::make_serial_backend(Type type, uint8_t instance)
{
    RangeFinder_State &st = _state[instance];
    HK_RangeFinder_Params &p = _params[instance];
    switch (type) {
    case Type::LIGHTWARE_SERIAL:
        return new (std::nothrow) HK_RangeFinder_LightWareSerial(st, p);
    case Type::MAXSONAR_SERIAL_LV:
        return new (std::nothrow) HK_RangeFinder_MaxsonarSerialLV(st, p);
    case Type::NMEA:
        return new (std::nothrow) HK_RangeFinder_NMEA(st, p);
    case Type::BENEWAKE_TF02:
        return new (std::nothrow)
            HK_RangeFinder_Benewake(st, p, HK_RangeFinder_Benewake::Model::TF02);
    case Type::BENEWAKE_TFMINI:
        return new (std::nothrow)
            HK_RangeFinder_Benewake(st, p, HK_RangeFinder_Benewake::Model::TFmini);
    case Type::BENEWAKE_TF03:
        return new (std::nothrow)
            HK_RangeFinder_Benewake(st, p, HK_RangeFinder_Benewake::Model::TF03);
    case Type::USD1_SERIAL:
        return new (std::nothrow) HK_RangeFinder_USD1_Serial(st, p);
    case Type::LANBAO:
        return new (std::nothrow) HK_RangeFinder_Lanbao(st, p);
    case Type::LEDDARONE:
        return new (std::nothrow) HK_RangeFinder_LeddarOne(st, p);
    case Type::LEDDARVU8_SERIAL:
        return new (std::nothrow) HK_RangeFinder_LeddarVu8(st, p);
    case Type::GYUS42V2:
        return new (std::nothrow) HK_RangeFinder_GYUS42v2(st, p);
    case Type::TERARANGER_SERIAL:
        return new (std::nothrow) HK_RangeFinder_TeraRanger_Serial(st, p);
    case Type::WASP:
        return new (std::nothrow) HK_RangeFinder_Wasp(st, p);
    case Type::BLPING:
        return new (std::nothrow) HK_RangeFinder_BLPing(st, p);
    default:
        return nullptr;
    }
}

// Without a hub the slot stays empty, to be reported by prearm_healthy(). With a hub, each case
// supplies the driver together with the protocol and name needed to attach it.
HK_RangeFinder_Backend *RangeFinder::make_can_backend(Type type, uint8_t instance)
{
    if (_can_hub == nullptr) {
        return nullptr;
    }
    RangeFinder_State &st = _state[instance];
    HK_RangeFinder_Params &p = _params[instance];
    HK_RangeFinder_Backend_CAN *b = nullptr;
    uint8_t protocol = 0;
    const char *name = nullptr;
    switch (type) {
    case Type::USD1_CAN:
        b = new (std::nothrow) HK_RangeFinder_USD1_CAN(st, p);
        protocol = HK_RangeFinder_USD1_CAN::CAN_PROTOCOL;
        name = HK_RangeFinder_USD1_CAN::DRIVER_NAME;
        break;
    case Type::BENEWAKE_CAN:
        b = new (std::nothrow) HK_RangeFinder_Benewake_CAN(st, p);
        protocol = HK_RangeFinder_Benewake_CAN::CAN_PROTOCOL;
        name = HK_RangeFinder_Benewake_CAN::DRIVER_NAME;
        break;
    case Type::TOFSENSEP_CAN:
        b = new (std::nothrow) HK_RangeFinder_TOFSenseP_CAN(st, p);
        protocol = HK_RangeFinder_TOFSenseP_CAN::CAN_PROTOCOL;
        name = HK_RangeFinder_TOFSenseP_CAN::DRIVER_NAME;
        break;
    case Type::NRA24_CAN:
        b = new (std::nothrow) HK_RangeFinder_NRA24_CAN(st, p);
        protocol = HK_RangeFinder_NRA24_CAN::CAN_PROTOCOL;
        name = HK_RangeFinder_NRA24_CAN::DRIVER_NAME;
        break;
    default:
        return nullptr;
    }
    // The null test comes first because attach() is given *b. Failed allocation and failed
    // attachment both stop the program here, unlike in the serial case, where the slot just stays
    // empty.
    if (b == nullptr || !_can_hub->attach(*b, protocol, name)) {
        HK_HAL::panic("Failed to create rangefinder multican");
    }
    return b;
}

// Gives the bus address to probe, or 0 when none is known, which makes detect_i2c() give up before
// it touches a bus.
uint8_t RangeFinder::i2c_address(Type type, int8_t addr_param)
{
    switch (type) {
    case Type::PLI2C:
    case Type::PLI2CV3:
    case Type::PLI2CV3HP:
        return HK_RangeFinder_PulsedLightLRF::ADDRESS; // fixed, ADDR not used
    case Type::MAXSONAR_I2CXL:
        return addr_param != 0 ? uint8_t(addr_param)
                               : HK_RangeFinder_MaxsonarI2CXL::DEFAULT_ADDRESS;
    case Type::BENEWAKE_TFMINIPLUS:
        return addr_param != 0 ? uint8_t(addr_param)
                               : HK_RangeFinder_Benewake_TFMiniPlus::DEFAULT_ADDRESS;
    default:
        // These have no address of their own: the factory's one differs by
        // model, so ADDR must be set.
        return uint8_t(addr_param);
    }
}

// Probes the buses in ascending order and returns the first driver whose detect() succeeds, so the
// lowest bus number wins. Null covers no I2C manager, no address and no answer on any bus. It runs
// inside the detection lock taken by init().
HK_RangeFinder_Backend *RangeFinder::detect_i2c(Type type, uint8_t instance)
{
    HK_HAL::I2CDeviceManager *mgr = hal.i2c_mgr;
    if (mgr == nullptr) {
        return nullptr;
    }
    RangeFinder_State &st = _state[instance];
    HK_RangeFinder_Params &p = _params[instance];
    const uint8_t address = i2c_address(type, p.address.get());
    if (address == 0) {
        return nullptr;
    }
    // The delay is skipped when both conditions hold, a watchdog reset and the armed flag; a
    // watchdog reset while disarmed still waits.
    if (type == Type::LIGHTWARE_I2C && hal.scheduler != nullptr && hal.util != nullptr &&
        !(hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed != 0)) {
        // The sensor needs this long after power-up before it answers; one
        // that was running when the board reset while armed answers now.
        hal.scheduler->delay(HK_RangeFinder_LightWareI2C::STARTUP_MS);
    }
    // Bit n stands for bus n: a mask of 6 probes buses 1 and 2. The loop ends at 32 because
    // shifting a 32-bit value by 32 or more is undefined.
    const uint32_t mask = mgr->get_bus_mask();
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((mask & (1U << bus)) == 0) {
            continue;
        }
        // 400 kHz, no SMBus, 4 ms a transfer.
        HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev = mgr->get_device(bus, address, 400000, false, 4);
        HK_RangeFinder_Backend *b = nullptr;
        switch (type) {
        case Type::MAXSONAR_I2CXL:
            b = HK_RangeFinder_MaxsonarI2CXL::detect(st, p, std::move(dev));
            break;
        case Type::BENEWAKE_TFMINIPLUS:
            b = HK_RangeFinder_Benewake_TFMiniPlus::detect(st, p, std::move(dev));
            break;
        case Type::TERARANGER_I2C:
            b = HK_RangeFinder_TeraRangerI2C::detect(st, p, std::move(dev));
            break;
        case Type::PLI2C:
        case Type::PLI2CV3:
        case Type::PLI2CV3HP:
            b = HK_RangeFinder_PulsedLightLRF::detect(st, p, std::move(dev), type);
            break;
        case Type::LIGHTWARE_I2C:
            b = HK_RangeFinder_LightWareI2C::detect(st, p, std::move(dev));
            break;
        case Type::VL53L0X:
        case Type::VL53L1X_SHORT:
            // The older chip first; else the newer one at the same address.
            b = HK_RangeFinder_VL53L0X::detect(st, p, std::move(dev));
            // The first attempt took ownership of dev through std::move, so the second chip needs
            // a device of its own. VL53L0X falls back to long distance mode, VL53L1X_SHORT to
            // short.
            if (b == nullptr) {
                b = HK_RangeFinder_VL53L1X::detect(
                    st, p, mgr->get_device(bus, address, 400000, false, 4),
                    type == Type::VL53L0X ? HK_RangeFinder_VL53L1X::DistanceMode::Long
                                          : HK_RangeFinder_VL53L1X::DistanceMode::Short);
            }
            break;
        default:
            break;
        }
        if (b != nullptr) {
            return b;
        }
    }
    return nullptr;
}

// Creates the driver for one slot, if its settings allow. Serial types finish inside their case
// because they also pass on and advance serial_instance; the rest leave the switch and are added
// at the end. When nothing could be created, the slot stays null and no error is raised here.
void RangeFinder::detect_instance(uint8_t instance, uint8_t &serial_instance)
{
    RangeFinder_State &st = _state[instance];
    HK_RangeFinder_Params &p = _params[instance];
    const Type type = Type(p.type.get());
    HK_RangeFinder_Backend *backend = nullptr;
    switch (type) {
    case Type::ANALOG:
        // -1 is the unset pin; without one no driver is made.
        if (p.pin.get() != -1) {
            backend = new (std::nothrow) HK_RangeFinder_analog(st, p);
        }
        break;
    case Type::MAVLINK:
        backend = new (std::nothrow) HK_RangeFinder_MAVLink(st, p);
        break;
    case Type::PWM:
    case Type::PWM_ALT:
        backend = new (std::nothrow) HK_RangeFinder_PWM(st, p, _estimated_terrain_height_m);
        break;
    case Type::MAXSONAR_I2CXL:
    case Type::BENEWAKE_TFMINIPLUS:
    case Type::TERARANGER_I2C: // only with ADDR set
    case Type::PLI2C:
    case Type::PLI2CV3:
    case Type::PLI2CV3HP:
    case Type::LIGHTWARE_I2C: // only with ADDR set
    case Type::VL53L0X:       // only with ADDR set
    case Type::VL53L1X_SHORT: // only with ADDR set
        backend = detect_i2c(type, instance);
        break;
    case Type::USD1_CAN:
    case Type::BENEWAKE_CAN:
    case Type::TOFSENSEP_CAN:
    case Type::NRA24_CAN:
        backend = make_can_backend(type, instance);
        break;
    case Type::HC_SR04:
        // Both pins are required; with either left at -1 the slot remains empty.
        if (p.pin.get() != -1 && p.stop_pin.get() != -1) {
            backend = new (std::nothrow) HK_RangeFinder_HC_SR04(st, p);
        }
        break;
    case Type::LIGHTWARE_SERIAL:
    case Type::MAXSONAR_SERIAL_LV:
    case Type::NMEA:
    case Type::BENEWAKE_TF02:
    case Type::BENEWAKE_TFMINI:
    case Type::BENEWAKE_TF03:
    case Type::USD1_SERIAL:
    case Type::LANBAO:
    case Type::LEDDARONE:
    case Type::LEDDARVU8_SERIAL:
    case Type::GYUS42V2:
    case Type::TERARANGER_SERIAL:
    case Type::WASP:
    case Type::BLPING: {
        HK_SerialManager *sm = HK::serialmanager();
        // The nth serial sensor needs the nth port configured for rangefinders. If there is none,
        // the break leads to the null test after the switch and nothing is added.
        if (sm == nullptr ||
            !sm->have_serial(HK_SerialManager::SerialProtocol_Rangefinder, serial_instance)) {
            break;
        }
        backend = make_serial_backend(type, instance);
        if (backend != nullptr) {
            // Stored before the driver is added. The pre-arm checks use this type rather than the
            // TYPE setting, which may be changed while the driver remains the same.
            backend->set_allocated_type(type);
            (void)_add_backend(backend, instance, serial_instance);
            // Advanced after _add_backend(), which needs the current value, and only for a driver
            // that exists, so a failed allocation does not use up a port.
            serial_instance++;
        }
        return;
    }
    // Type::NONE and Type::DRONECAN both end here; init() still counts the slot of the latter.
    default:
        break;
    }
    if (backend != nullptr) {
        backend->set_allocated_type(type);
        (void)_add_backend(backend, instance);
    }
}

// Takes ownership of backend and places it in its slot. Null is accepted and returns false, while
// a slot beyond the array stops the program.
bool RangeFinder::_add_backend(HK_RangeFinder_Backend *backend, uint8_t instance,
                               uint8_t serial_instance)
{
    if (backend == nullptr) {
        return false;
    }
    if (instance >= MAX_INSTANCES) {
        HK_HAL::panic("Too many RANGERS backends");
    }
    // A slot is expected to be filled once. If it is occupied, the error is recorded and the old
    // driver deleted, so its memory is not lost when the pointer is replaced.
    if (drivers[instance] != nullptr) {
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        delete drivers[instance];
    }
    // Done before the pointer is stored, so a driver found in drivers[] has had its serial set-up.
    // It is called for every driver, serial or not.
    backend->init_serial(serial_instance);
    drivers[instance] = backend;
    // Raised but never lowered, so filling a low slot late does not hide the higher ones.
    if (_num_instances < instance + 1) {
        _num_instances = uint8_t(instance + 1);
    }
    return true;
}

// Polls the drivers in slot order and then writes the log, so that the records show the values of
// this pass.
void RangeFinder::update()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        // TYPE set to 0 at run time disables the slot without deleting its driver: polling stops
        // and the status is reset. Setting TYPE back to nonzero resumes the same driver, even if
        // the number is a different one.
        if (_params[i].type.get() == 0) {
            _state[i].status = Status::NotConnected;
            _state[i].range_valid_count = 0;
            continue;
        }
        drivers[i]->update();
    }
    Log_RFND();
}

// Offers the message to every enabled driver, whatever its type; there is no selection by message
// here.
void RangeFinder::handle_msg(const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (drivers[i] != nullptr && _params[i].type.get() != 0) {
            drivers[i]->handle_msg(msg);
        }
    }
}

// The common filter for queries and logging: null for a slot out of range, empty or disabled. The
// index is tested first, which protects the two array accesses after it.
HK_RangeFinder_Backend *RangeFinder::get_backend(uint8_t i) const
{
    if (i >= _num_instances || drivers[i] == nullptr || _params[i].type.get() == 0) {
        return nullptr;
    }
    return drivers[i];
}

// Prefers the first driver with status Good and otherwise takes the first with this orientation.
// If slots 1 and 2 both face down and slot 1 has no data, slot 2 is returned; if neither is Good,
// it is slot 1. The choice is made anew on each call, so two queries in a row can come from
// different sensors when a status changes in between.
HK_RangeFinder_Backend *RangeFinder::find_instance(Rotation orientation) const
{
    HK_RangeFinder_Backend *first = nullptr;
    for (uint8_t i = 0; i < _num_instances; i++) {
        HK_RangeFinder_Backend *b = get_backend(i);
        if (b == nullptr || b->orientation() != orientation) {
            continue;
        }
        if (b->status() == Status::Good) {
            return b;
        }
        if (first == nullptr) {
            first = b;
        }
    }
    return first;
}

// The 0 for a missing sensor looks like a measured 0, so callers that must tell them apart need
// status_orient() or has_data_orient().
float RangeFinder::distance_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->distance() : 0.0f;
}

uint16_t RangeFinder::distance_cm_orient(Rotation orientation) const
{
    return distance_m_to_cm(distance_orient(orientation));
}

int16_t RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->max_distance_cm() : 0;
}

int16_t RangeFinder::min_distance_cm_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->min_distance_cm() : 0;
}

int16_t RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->ground_clearance_cm() : 0;
}

RangeFinder::Status RangeFinder::status_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->status() : Status::NotConnected;
}

bool RangeFinder::has_data_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr && b->has_data();
}

uint8_t RangeFinder::range_valid_count_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->range_valid_count() : 0;
}

// -1 means unknown, the same value init() puts into the state and the log record uses; 0 would
// read as a real quality of 0 %.
int8_t RangeFinder::signal_quality_pct_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->signal_quality_pct() : -1;
}

// 0 stands for no sensor, so an age computed from it is the whole time since start-up.
uint32_t RangeFinder::last_reading_ms(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->last_reading_ms() : 0;
}

uint16_t RangeFinder::voltage_mv_orient(Rotation orientation) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->voltage_mv() : 0;
}

// Returns a reference, so the fallback has to be static; a local vector would be gone by the time
// the caller reads it.
const Vector3<float> &RangeFinder::get_pos_offset_orient(Rotation orientation) const
{
    static const Vector3<float> zero{};
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr ? b->get_pos_offset() : zero;
}

// Without a matching sensor temp_c is left untouched, so its value counts only when the result is
// true.
bool RangeFinder::get_temp(Rotation orientation, float &temp_c) const
{
    const HK_RangeFinder_Backend *b = find_instance(orientation);
    return b != nullptr && b->get_temp(temp_c);
}

// Checks the slots in order and stops at the first failure, writing failure_msg for that one
// alone; on success the buffer is not written.
bool RangeFinder::prearm_healthy(char *failure_msg, uint8_t len) const
{
    // Runs over all slots, not up to _num_instances, so that a TYPE configured in a slot where
    // nothing was detected is still reported.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        const Type type = Type(_params[i].type.get());
        if (type == Type::NONE) {
            continue;
        }
        // Counted from 1 and printed in hexadecimal, so the tenth slot appears as A, like its
        // parameter prefix.
        const unsigned n = unsigned(i + 1);
        const HK_RangeFinder_Backend *b = drivers[i];
        if (b == nullptr) {
            snprintf(failure_msg, len, "Rangefinder %X: Not Detected", n);
            return false;
        }
        // Comes before the status, so a wrong pin is named as the cause instead of the missing
        // data it would lead to.
        if (!prearm_pin_ok(i, failure_msg, len)) {
            return false;
        }
        switch (b->status()) {
        case Status::NotConnected:
            snprintf(failure_msg, len, "Rangefinder %X: Not Connected", n);
            return false;
        case Status::NoData:
            // The break leaves the switch, not the loop, so the remaining slots are still checked.
            if (b->allocated_type() == Type::NRA24_CAN) {
                break; // a radar with nothing in view is alive (its status frames)
            }
            snprintf(failure_msg, len, "Rangefinder %X: No Data", n);
            return false;
        default:
            break;
        }
    }
    return true;
}

// drivers[i] must not be null; prearm_healthy() tests that before calling. The check applies to
// analog and PWM drivers, and others pass at once.
bool RangeFinder::prearm_pin_ok(uint8_t i, char *failure_msg, uint8_t len) const
{
    const Type t = drivers[i]->allocated_type();
    if (t != Type::ANALOG && t != Type::PWM && t != Type::PWM_ALT) {
        return true;
    }
    const unsigned n = unsigned(i + 1);
    const int8_t pin = _params[i].pin.get();
    if (pin == -1) {
        snprintf(failure_msg, len, "RNGFND%u_PIN not set", n);
        return false;
    }
    // The GPIO tests below do not apply to analog inputs, and cannot be made on a board without a
    // GPIO driver. For these a pin other than -1 is accepted.
    if (t == Type::ANALOG || hal.gpio == nullptr) {
        return true;
    }
    // Negative values other than -1 reach this point and must be caught before the cast to
    // uint8_t, where -2 would become pin 254.
    if (pin < 0 || !hal.gpio->valid_pin(uint8_t(pin))) {
        uint8_t servo_ch = 0;
        // A pin that belongs to a servo output gets a message saying how to free it. Channels
        // count from 0 and parameters from 1, so channel 4 is reported as SERVO5_FUNCTION.
        if (pin >= 0 && hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
            snprintf(failure_msg, len, "RNGFND%u_PIN=%d, set SERVO%u_FUNCTION=-1", n, int(pin),
                     unsigned(servo_ch + 1));
        } else {
            snprintf(failure_msg, len, "RNGFND%u_PIN=%d invalid", n, int(pin));
        }
        return false;
    }
    return true;
}

void RangeFinder::Log_RFND() const
{
    // -1 turns the record off, and it has to be tested before the cast below, which would make it
    // a huge unsigned number.
    if (_log_rfnd_bit == -1) {
        return;
    }
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr || !logger->should_log(uint32_t(_log_rfnd_bit))) {
        return;
    }
    // get_backend() rejects slots past _num_instances as well as empty and disabled ones, so
    // looping over the full range is harmless.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        const HK_RangeFinder_Backend *b = get_backend(i);
        if (b == nullptr) {
            continue;
        }
        // The values are matched to the fields by position, so their order must stay that of
        // log_RFND. Each record takes its own time stamp, so those of one pass may differ
        // slightly.
        const log_RFND rec{HEAD_BYTE1,
                           HEAD_BYTE2,
                           LOG_RFND_MSG,
                           HK_HAL::micros64(),
                           i,
                           b->distance_cm(),
                           uint8_t(b->status()),
                           uint8_t(b->orientation()),
                           b->signal_quality_pct()};
        (void)logger->WriteBlock(&rec, sizeof(rec));
    }
}

RangeFinder *HK::rangefinder()
{
    return RangeFinder::get_singleton();
}
