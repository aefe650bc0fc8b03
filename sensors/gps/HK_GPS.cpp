/*
 * Runs two GPS receiver slots and picks one of them, or a blend of both, as the primary. update()
 * holds the semaphore while update_instance() handles each slot: without a driver it probes for
 * one through detect_instance() and find_backend(), with one it reads, times, logs and passes
 * corrections on. update_primary() then chooses from the fresh states. A slot's state, timing and
 * detection data share one index, and the blend has an index of its own. init() has to run before
 * update(), as it finds the ports, bounds the rates and creates the semaphore.
 */
#include "sensors/gps/HK_GPS.hpp"

#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Semaphore.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "sensors/gps/HK_GPS_Backend.hpp"
#include "sensors/gps/HK_GPS_DroneCAN.hpp"
#include "sensors/gps/HK_GPS_UBLOX.hpp"
#include "sensors/gps/LogStructure_GPS.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

HK_GPS *HK_GPS::_singleton = nullptr;

HK_GPSNeighbours &HK_GPS::no_neighbours()
{
    // None overrides nothing, so the base's own defaults answer. As a function-local static it is
    // built on first use and so is ready even for an HK_GPS constructed during static
    // initialisation.
    struct None : HK_GPSNeighbours {};
    static None none;
    return none;
}

namespace {
// A message later than this after the one before counts as delayed, ms.
constexpr uint16_t DELAYED_MESSAGE_MS = 245;
// Intervals at least this long do not feed the average, ms.
constexpr uint16_t AVERAGE_MAX_INTERVAL_MS = 2000;
// A single 300 ms interval moves an average of 200 ms only to 202 ms.
constexpr float AVERAGE_KEEP = 0.98f;
// Health: average interval thresholds, ms.
constexpr float HEALTH_DELAY_MS = 215.0f;
// The normal limit leaves 15 ms over the slowest permitted interval of 200 ms, while a rover may
// average down to about three messages a second.
constexpr float HEALTH_DELAY_MB_ROVER_MS = 333.0f;
constexpr uint8_t HEALTH_MAX_DELAYED = 2;
constexpr uint32_t HEALTH_MAX_LAGGED = 4;
// Receive and transmit buffers of the moving-baseline pair's ports.
constexpr uint16_t MB_PORT_BUFFER = 2048;
// The rate the measurement interval is limited to, ms.
constexpr int16_t RATE_MAX_MS = 200;
// Primary selection: the switch holds, ms, and how old a fix may be.
constexpr uint32_t SWITCH_ONE_SAT_MS = 20000;
constexpr uint32_t SWITCH_TWO_SATS_MS = 5000;
constexpr uint32_t FIX_OLD_MS = 400;
// Consistency of two receivers, m.
constexpr float CONSISTENT_DISTANCE_M = 50.0f;
// A moving-baseline receiver without a yaw this long fails the checks, ms.
constexpr uint32_t MB_YAW_TIMEOUT_MS = 15000;
// The GPS epoch (6 January 1980) in Unix ms, less the 18 leap seconds
// since; one GPS week in ms.
constexpr uint64_t UNIX_OFFSET_MS = 315964800000ULL - 18000ULL;
constexpr uint64_t MS_PER_WEEK = 604800000ULL;
// Default yaw accuracy when the receiver reports none, degrees.
constexpr float DEFAULT_YAW_ACCURACY_DEG = 10.0f;
} // namespace

// find_backend() advances its index before using it, so after the port's own rate the first entry
// tried is 115200, and 9600 comes last in the round.
const uint32_t HK_GPS::_baudrates[NUM_BAUDRATES] = {9600U,  115200U, 4800U,   19200U,
                                                    38400U, 57600U,  230400U, 460800U};

// CFG-MSG NAV-SOL once per solution, then the NMEA port setting: port 1,
// UBX+NMEA+RTCM in, UBX out, at the rate named, no auto-bauding; the NMEA
// checksum is the XOR of the characters between '$' and '*'.
#define UBX_NAV_SOL_ONCE 0xB5, 0x62, 0x06, 0x01, 0x03, 0x00, 0x01, 0x06, 0x01, 0x12, 0x4F
// The checksum digits are passed by hand and must change with the rate. Only the six rate digits
// differ, and their common 0x30 parts cancel: 2^3^0^4^0^0 = 5 goes with 1E, and 1^1^5^2^0^0 = 7
// differs by 2 and so goes with 1C.
#define PUBX_41(r0, r1, r2, r3, r4, r5, c0, c1)                                                    \
    '$', 'P', 'U', 'B', 'X', ',', '4', '1', ',', '1', ',', '0', '0', '2', '3', ',', '0', '0', '0', \
        '1', ',', r0, r1, r2, r3, r4, r5, ',', '0', '*', c0, c1, '\r', '\n', 0
const uint8_t HK_GPS::_initialisation_blob[INIT_BLOB_LEN] = {
    UBX_NAV_SOL_ONCE, PUBX_41('2', '3', '0', '4', '0', '0', '1', 'E')};
const uint8_t HK_GPS::_initialisation_blob_115200[INIT_BLOB_LEN] = {
    UBX_NAV_SOL_ONCE, PUBX_41('1', '1', '5', '2', '0', '0', '1', 'C')};
const uint8_t HK_GPS::_initialisation_blob_460800[INIT_BLOB_LEN] = {
    UBX_NAV_SOL_ONCE, PUBX_41('4', '6', '0', '8', '0', '0', '1', '1')};
#undef UBX_NAV_SOL_ONCE
#undef PUBX_41

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define MB_OFS(member) ptrdiff_t(offsetof(HK_GPS::MovingBase, member))
const HK_Param::GroupInfo HK_GPS::MovingBase::var_info[] = {
    {"TYPE", MB_OFS(type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"OFS", MB_OFS(base_offset), {0.0f}, 0, 2, HK_PARAM_VECTOR3F},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef MB_OFS

#define GPS_OFS(member) ptrdiff_t(offsetof(HK_GPS, member))
// Per-receiver settings are separate rows that point into one array, so _TYPE and _TYPE2 are slots
// 0 and 1. The number after the flags is unique to its row, with 8, 21, 23 and 24 not taken. The
// row with the empty name ends the table.
const HK_Param::GroupInfo HK_GPS::var_info[] = {
    {"_TYPE", GPS_OFS(_type[0]), {1.0f}, 0, 0, HK_PARAM_INT8},
    {"_TYPE2", GPS_OFS(_type[1]), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"_NAVFILTER", GPS_OFS(_navfilter), {8.0f}, 0, 2, HK_PARAM_INT8},
    {"_AUTO_SWITCH", GPS_OFS(_auto_switch), {1.0f}, 0, 3, HK_PARAM_INT8},
    {"_MIN_DGPS", GPS_OFS(_min_dgps), {100.0f}, 0, 4, HK_PARAM_INT8},
    {"_SBAS_MODE", GPS_OFS(_sbas_mode), {2.0f}, 0, 5, HK_PARAM_INT8},
    {"_MIN_ELEV", GPS_OFS(_min_elevation), {-100.0f}, 0, 6, HK_PARAM_INT8},
    {"_INJECT_TO", GPS_OFS(_inject_to), {127.0f}, 0, 7, HK_PARAM_INT8},
    {"_RAW_DATA", GPS_OFS(_raw_data), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"_GNSS_MODE", GPS_OFS(_gnss_mode[0]), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"_SAVE_CFG", GPS_OFS(_save_config), {2.0f}, 0, 11, HK_PARAM_INT8},
    {"_GNSS_MODE2", GPS_OFS(_gnss_mode[1]), {0.0f}, 0, 12, HK_PARAM_INT8},
    {"_AUTO_CONFIG", GPS_OFS(_auto_config), {1.0f}, 0, 13, HK_PARAM_INT8},
    {"_RATE_MS", GPS_OFS(_rate_ms[0]), {200.0f}, 0, 14, HK_PARAM_INT16},
    {"_RATE_MS2", GPS_OFS(_rate_ms[1]), {200.0f}, 0, 15, HK_PARAM_INT16},
    {"_POS1", GPS_OFS(_antenna_offset[0]), {0.0f}, 0, 16, HK_PARAM_VECTOR3F},
    {"_POS2", GPS_OFS(_antenna_offset[1]), {0.0f}, 0, 17, HK_PARAM_VECTOR3F},
    {"_DELAY_MS", GPS_OFS(_delay_ms[0]), {0.0f}, 0, 18, HK_PARAM_INT16},
    {"_DELAY_MS2", GPS_OFS(_delay_ms[1]), {0.0f}, 0, 19, HK_PARAM_INT16},
    {"_BLEND_MASK", GPS_OFS(_blend_mask), {5.0f}, 0, 20, HK_PARAM_INT8},
    {"_DRV_OPTIONS", GPS_OFS(_driver_options), {0.0f}, 0, 22, HK_PARAM_INT16},
    {"_MB1_",
     GPS_OFS(mb_params[0]),
     {MovingBase::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     25,
     HK_PARAM_GROUP},
    {"_MB2_",
     GPS_OFS(mb_params[1]),
     {MovingBase::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     26,
     HK_PARAM_GROUP},
    {"_PRIMARY", GPS_OFS(_primary), {0.0f}, 0, 27, HK_PARAM_INT8},
    {"_CAN_NODEID1", GPS_OFS(_node_id[0]), {0.0f}, 0, 28, HK_PARAM_INT32},
    {"_CAN_NODEID2", GPS_OFS(_node_id[1]), {0.0f}, 0, 29, HK_PARAM_INT32},
    {"1_CAN_OVRIDE", GPS_OFS(_override_node_id[0]), {0.0f}, 0, 30, HK_PARAM_INT32},
    {"2_CAN_OVRIDE", GPS_OFS(_override_node_id[1]), {0.0f}, 0, 31, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef GPS_OFS
#pragma GCC diagnostic pop

HK_GPS::MovingBase::MovingBase()
{
    base_offset.set(Vector3<float>());
    HK_Param::setup_object_defaults(this, var_info);
}

HK_GPS::HK_GPS()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_GPS must be singleton");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
    for (GPS_State &s : state) {
        s = GPS_State{};
    }
    // The zeros carry meaning: a probe_baud of 0 makes find_backend() ask the port for its rate
    // first, an average of 0 means no interval yet, and a remaining of 0 means no blob is waiting.
    memset(timing, 0, sizeof(timing));
    memset(detect_state, 0, sizeof(detect_state));
    memset(initblob_state, 0, sizeof(initblob_state));
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        state[i].instance = i;
        state[i].hdop = DOP_UNKNOWN;
        state[i].vdop = DOP_UNKNOWN;
    }
    // The semaphore comes from the board in init(): the board's objects
    // may not exist while static constructors run.
}

// The drivers, the correction buffer and the semaphore are owned here and deleted; the serial
// ports are not. The singleton pointer is cleared only if it still names this object.
HK_GPS::~HK_GPS()
{
    for (HK_GPS_Backend *&d : drivers) {
        delete d;
        d = nullptr;
    }
    delete rtcm_buffer;
    delete _sem;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_GPS &HK::gps()
{
    if (HK_GPS::get_singleton() == nullptr) {
        HK_HAL::panic("no GPS front end");
    }
    return *HK_GPS::get_singleton();
}

// A type that is not listed counts as serial, so in init() it takes a GPS port.
bool HK_GPS::needs_uart(int8_t type)
{
    switch (type) {
    case GPS_TYPE_NONE:
    case GPS_TYPE_RESERVED7:
    case GPS_TYPE_UAVCAN:
    case GPS_TYPE_RESERVED14:
    case GPS_TYPE_RESERVED19:
    case GPS_TYPE_RESERVED21:
    case GPS_TYPE_UAVCAN_RTK_BASE:
    case GPS_TYPE_UAVCAN_RTK_ROVER:
        return false;
    default:
        return true;
    }
}

bool HK_GPS::is_rtk_base(int8_t type)
{
    return type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_UAVCAN_RTK_BASE;
}

bool HK_GPS::is_rtk_rover(int8_t type)
{
    return type == GPS_TYPE_UBLOX_RTK_ROVER || type == GPS_TYPE_UAVCAN_RTK_ROVER;
}

void HK_GPS::init(const HK_SerialManager &serial_manager)
{
    // Runs only while no primary has been configured. Since the result is saved and the switch
    // mode becomes SWITCH_NONE, the conversion does not repeat at the next start.
    if (_auto_switch.get() == SWITCH_LEGACY && !_primary.configured()) {
        // The old "use the second receiver" setting. Without a second
        // receiver that would leave no healthy instance at all, so the
        // first is kept.
        _primary.set_and_save(_type[1].get() != GPS_TYPE_NONE ? 1 : 0);
        _auto_switch.set_and_save(SWITCH_NONE);
    }
    uint8_t next_port = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (needs_uart(_type[i].get())) {
            // Ports are counted by serial receivers and not by slot: with DroneCAN in slot 0 and a
            // serial receiver in slot 1, slot 1 gets the first GPS port.
            _port[i] = serial_manager.find_serial(HK_SerialManager::SerialProtocol_GPS, next_port);
            next_port++;
        }
    }
    _last_instance_swap_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        state[i].instance = i;
    }
    for (HK_Int16 &rate : _rate_ms) {
        // Zero, negative and slower settings all become 200 ms. This is set() alone, without the
        // save used for the conversion above.
        if (rate.get() <= 0 || rate.get() > RATE_MAX_MS) {
            rate.set(RATE_MAX_MS);
        }
    }
    // A second init() keeps the existing semaphore. Until there is one, update() runs without
    // locking.
    if (_sem == nullptr) {
        _sem = _neighbours->new_semaphore();
    }
}

// Chooses the rate the receiver is told to change to. The choice must agree with the rates at
// which find_backend() listens, or the receiver would move to a rate where it is not recognised.
void HK_GPS::send_blob_start(uint8_t instance)
{
    const int8_t type = _type[instance].get();
    const int16_t options = _driver_options.get();
    const uint8_t *blob = _initialisation_blob;
    if (type == GPS_TYPE_UBLOX && (options & DRV_OPTION_UBLOX_115200) != 0) {
        blob = _initialisation_blob_115200;
    } else if ((type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_UBLOX_RTK_ROVER) &&
               (options & DRV_OPTION_MB_230400) == 0) {
        blob = _initialisation_blob_460800;
    }
    initblob_state[instance].blob = blob;
    initblob_state[instance].remaining = INIT_BLOB_LEN;
}

// Sends only what fits into the transmit buffer and keeps its place in the blob, so a full port
// delays the rest to a later update. The place moves by what was really written, which may be less
// than was offered.
void HK_GPS::send_blob_update(uint8_t instance)
{
    init_blob_t &b = initblob_state[instance];
    HK_HAL::UARTDriver *port = _port[instance];
    if (port == nullptr || b.remaining == 0 || b.blob == nullptr) {
        return;
    }
    uint32_t n = port->txspace();
    if (n > b.remaining) {
        n = b.remaining;
    }
    const size_t written = port->write(b.blob, n);
    b.blob += written;
    b.remaining = uint16_t(b.remaining - written);
}

// Makes one short attempt per update while the slot has no driver, and keeps the rate, the time
// and the parser's progress in detect_state between calls. Null means nothing found yet; a driver
// returned is handed to the caller, which stores it in the slot.
HK_GPS_Backend *HK_GPS::find_backend(uint8_t instance)
{
    const int8_t type = _type[instance].get();
    detect_state_t &dstate = detect_state[instance];
    if (type == GPS_TYPE_UAVCAN || type == GPS_TYPE_RESERVED14 ||
        type == GPS_TYPE_UAVCAN_RTK_BASE || type == GPS_TYPE_UAVCAN_RTK_ROVER) {
        // A receiver on the DroneCAN bus, once its node has been heard.
        dstate.auto_detected_baud = false;
        return HK_GPS_DroneCAN::probe(*this, state[instance]);
    }
    HK_HAL::UARTDriver *port = _port[instance];
    if (port == nullptr) {
        return nullptr;
    }
    dstate.auto_detected_baud = true;
    const uint32_t now_ms = HK_HAL::millis();
    const bool configure = _auto_config.get() > 0;
    // Each rate is kept for BAUD_PROBE_MS before the next is tried, and with auto-configuration on
    // the blob is sent again at each of them, because the receiver's present rate is unknown.
    if (now_ms - dstate.last_baud_change_ms > BAUD_PROBE_MS) {
        if (dstate.probe_baud == 0) {
            dstate.probe_baud = port->get_baud_rate();
        } else {
            dstate.current_baud = uint8_t((dstate.current_baud + 1) % NUM_BAUDRATES);
            dstate.probe_baud = _baudrates[dstate.current_baud];
        }
        // Corrections come in from the base and go out to the rover, so each port gets the large
        // buffer only in that direction.
        const uint16_t rx = type == GPS_TYPE_UBLOX_RTK_BASE ? MB_PORT_BUFFER : 0;
        const uint16_t tx = type == GPS_TYPE_UBLOX_RTK_ROVER ? MB_PORT_BUFFER : 0;
        port->begin(dstate.probe_baud, rx, tx);
        port->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        dstate.last_baud_change_ms = now_ms;
        if (configure) {
            send_blob_start(instance);
        }
    }
    if (configure) {
        send_blob_update(instance);
    }
    // No listening until the blob has gone out completely. With auto-configuration off no blob is
    // started, so nothing is held up.
    if (initblob_state[instance].remaining != 0) {
        return nullptr;
    }
    const uint32_t baud = dstate.probe_baud;
    const int16_t options = _driver_options.get();
    bool feed = false;
    GPS_Role role = GPS_ROLE_NORMAL;
    if (type == GPS_TYPE_AUTO || type == GPS_TYPE_UBLOX) {
        // With configuration on, only the rates the blob may have set count: 230400, or anything
        // from 115200 up with the option. A receiver heard at its old rate gets no driver yet; the
        // blob sent there moves it, and the round of rates meets it again at the new one. With
        // configuration off, any rate from 38400 up will do.
        feed = configure ? baud >= 115200U &&
                               ((options & DRV_OPTION_UBLOX_115200) != 0 || baud == 230400U)
                         : baud >= 38400U;
    } else if (type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_UBLOX_RTK_ROVER) {
        feed = (options & DRV_OPTION_MB_230400) != 0 ? baud == 230400U : baud == 460800U;
        role = type == GPS_TYPE_UBLOX_RTK_BASE ? GPS_ROLE_MB_BASE : GPS_ROLE_MB_ROVER;
    }
    // Bytes are read even when they are not fed to the parser, so old input does not pile up. The
    // limit bounds the time one update spends here.
    for (uint16_t i = 0; i < MAX_READ_BYTES_PER_CYCLE; i++) {
        uint8_t data = 0;
        if (!port->read(data)) {
            break;
        }
        if (feed && HK_GPS_UBLOX::_detect(dstate.ublox_detect_state, data)) {
            // A failed allocation returns null, which the caller treats like a receiver not found,
            // so probing goes on.
            return new (std::nothrow) HK_GPS_UBLOX(*this, state[instance], port, role);
        }
    }
    return nullptr;
}

void HK_GPS::detect_instance(uint8_t instance)
{
    state[instance].status = NO_GPS;
    state[instance].hdop = DOP_UNKNOWN;
    state[instance].vdop = DOP_UNKNOWN;
    HK_GPS_Backend *found = find_backend(instance);
    if (found == nullptr) {
        return;
    }
    state[instance].status = NO_FIX;
    drivers[instance] = found;
    // The timeout starts as if a message had just come, which gives the new driver the full
    // GPS_TIMEOUT_MS before update_instance() may drop it.
    timing[instance].last_message_time_ms = HK_HAL::millis();
    timing[instance].delta_time_ms = GPS_TIMEOUT_MS;
    found->broadcast_gps_type();
}

// The reset also wipes the slot's own index, which has to be written back, and sets both DOP
// values to unknown, since a zero would look like perfect geometry.
void HK_GPS::clear_state(uint8_t instance)
{
    state[instance] = GPS_State{};
    state[instance].instance = instance;
    state[instance].hdop = DOP_UNKNOWN;
    state[instance].vdop = DOP_UNKNOWN;
}

void HK_GPS::update_instance(uint8_t instance)
{
    const int8_t type = _type[instance].get();
    if (type == GPS_TYPE_RESERVED7) {
        return;
    }
    if (type == GPS_TYPE_NONE) {
        state[instance].status = NO_GPS;
        state[instance].hdop = DOP_UNKNOWN;
        state[instance].vdop = DOP_UNKNOWN;
        return;
    }
    // While a port is locked neither a driver nor the probing touches it, and the slot's state
    // stays as it last was.
    if ((_locked_ports & (1U << instance)) != 0) {
        return;
    }
    if (drivers[instance] == nullptr) {
        detect_instance(instance);
        return;
    }
    if (_auto_config.get() > 0) {
        send_blob_update(instance);
    }
    const bool result = drivers[instance]->read();
    const uint32_t now_ms = HK_HAL::millis();
    GPS_timing &t = timing[instance];
    bool data_should_be_logged = false;
    if (!result) {
        if (now_ms - t.last_message_time_ms > GPS_TIMEOUT_MS) {
            clear_state(instance);
            // Renewing the time makes a silent DroneCAN receiver report its loss once per timeout
            // and not at each update.
            t.last_message_time_ms = now_ms;
            t.delta_time_ms = GPS_TIMEOUT_MS;
            // A DroneCAN driver stays in place and can resume when messages return. A serial
            // driver is deleted, so that the next update probes the port again, at other rates if
            // need be.
            if (type == GPS_TYPE_UAVCAN || type == GPS_TYPE_RESERVED14 ||
                type == GPS_TYPE_UAVCAN_RTK_BASE || type == GPS_TYPE_UAVCAN_RTK_ROVER) {
                state[instance].status = NO_FIX;
            } else {
                delete drivers[instance];
                drivers[instance] = nullptr;
                state[instance].status = NO_GPS;
            }
            data_should_be_logged = true;
        }
    } else {
        // The corrected time stamp, when the driver supplied one, replaces the time of reading, so
        // delays in this loop do not count as message jitter. The flag is cleared so that one
        // stamp serves one message.
        uint32_t msg_ms = now_ms;
        if (state[instance].corrected_timestamp_updated) {
            msg_ms = uint32_t(state[instance].last_corrected_gps_time_us / 1000U);
            state[instance].corrected_timestamp_updated = false;
        }
        t.delta_time_ms = uint16_t(msg_ms - t.last_message_time_ms);
        t.last_message_time_ms = msg_ms;
        // While GPS is disabled by force, messages are still timed but no longer count as fixes.
        if (state[instance].status >= GPS_OK_FIX_2D && !_force_disable_gps) {
            t.last_fix_time_ms = msg_ms;
        }
        data_should_be_logged = true;
    }
    // The moving-baseline base's corrections go to its partner.
    if (drivers[instance] != nullptr && type == GPS_TYPE_UBLOX_RTK_BASE) {
        // With two slots, flipping the lowest bit gives the partner: 0 becomes 1 and 1 becomes 0.
        const uint8_t other = instance ^ 1U;
        const uint8_t *rtcm = nullptr;
        uint16_t len = 0;
        if (drivers[instance]->get_RTCMV3(rtcm, len) &&
            _type[other].get() == GPS_TYPE_UBLOX_RTK_ROVER) {
            inject_data(other, rtcm, len);
            // The message is released only after it was passed to a rover in the other slot. It
            // goes there directly, whatever the injection target setting says.
            drivers[instance]->clear_RTCMV3();
        }
    }
    if (data_should_be_logged) {
        if (t.delta_time_ms > DELAYED_MESSAGE_MS) {
            // The count stops at 255, because a wrap to 0 would make a late receiver look
            // punctual. One message in time clears it.
            if (t.delayed_count < 255) {
                t.delayed_count++;
            }
        } else {
            t.delayed_count = 0;
        }
        // A single long gap would spoil the average: 4000 ms on top of 200 ms would give 276 ms,
        // over the health limit of 215 ms. The first interval is taken whole.
        if (t.delta_time_ms < AVERAGE_MAX_INTERVAL_MS) {
            t.average_delta_ms = t.average_delta_ms > 0.0f
                                     ? AVERAGE_KEEP * t.average_delta_ms +
                                           (1.0f - AVERAGE_KEEP) * float(t.delta_time_ms)
                                     : float(t.delta_time_ms);
        }
        if (should_log()) {
            Write_GPS(instance);
        }
    }
    // The clock is set only from a 3D fix, and a time of 0 from time_epoch_usec() means unknown.
    if (state[instance].status >= GPS_OK_FIX_3D) {
        const uint64_t now_epoch_us = time_epoch_usec(instance);
        HK_RTC *rtc = HK::rtc();
        if (now_epoch_us != 0 && rtc != nullptr) {
            rtc->set_utc_usec(now_epoch_us, HK_RTC::SOURCE_GPS);
        }
    }
}

void HK_GPS::update()
{
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        update_instance(i);
    }
    // The count is the highest slot that has had a driver, plus one, so a receiver in slot 1 alone
    // gives 2. It does not fall when a driver is dropped.
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (drivers[i] != nullptr && num_instances < i + 1) {
            num_instances = uint8_t(i + 1);
        }
    }
    const uint8_t old_primary = _primary_instance;
    update_primary();
    if (_primary_instance != old_primary) {
        _neighbours->write_event(LOG_EVENT_GPS_PRIMARY_CHANGED);
    }
    _neighbours->set_gps_notify(uint8_t(status()), num_sats());
    if (_sem != nullptr) {
        _sem->give();
    }
}

uint8_t HK_GPS::num_sensors() const
{
    return uint8_t(num_instances + (_output_is_blended ? 1 : 0));
}

// Applies the rules in order of rank and returns at the first that decides: blend, fixed choice,
// moving base, end of blending, preferred receiver with a 3D fix, and last the comparison of the
// two. Moving a rule changes which one wins.
void HK_GPS::update_primary()
{
    const bool mb_pair = is_rtk_base(_type[0].get()) || is_rtk_base(_type[1].get());
    if (_auto_switch.get() == SWITCH_BLEND && !mb_pair) {
        run_blending();
    } else {
        _output_is_blended = false;
        _blend_health_counter = 0;
    }
    if (_output_is_blended) {
        calc_blended_state();
        _primary_instance = GPS_BLENDED_INSTANCE;
        return;
    }
    const int8_t p = _primary.get();
    // A preference other than 0 or 1, or one that names an unused slot, falls back to slot 0.
    const uint8_t preferred =
        (p == 0 || p == 1) && _type[p].get() != GPS_TYPE_NONE ? uint8_t(p) : 0;
    const uint32_t now_ms = HK_HAL::millis();
    // The swap time changes only on a real switch, so choosing the same receiver again does not
    // extend the hold used by the comparison below.
    auto switch_to = [this, now_ms](uint8_t i) {
        if (_primary_instance != i) {
            _primary_instance = i;
            _last_instance_swap_ms = now_ms;
        }
    };
    if (_auto_switch.get() == SWITCH_NONE) {
        _primary_instance = preferred;
        return;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const uint8_t other = i ^ 1U;
        // The base is taken once it has a 3D fix, and also without one as long as it is no worse
        // than its rover.
        if (is_rtk_base(_type[i].get()) && is_rtk_rover(_type[other].get()) &&
            (state[i].status >= GPS_OK_FIX_3D || state[i].status >= state[other].status)) {
            switch_to(i);
            return;
        }
    }
    if (_primary_instance == GPS_BLENDED_INSTANCE) {
        // Blending just stopped: take the better receiver.
        const bool old0 = now_ms - state[0].last_gps_time_ms > FIX_OLD_MS;
        const bool old1 = now_ms - state[1].last_gps_time_ms > FIX_OLD_MS;
        _primary_instance = 0;
        // Slot 0 wins ties. Slot 1 needs a 3D fix and must not be the only old one; then it wins
        // if slot 0 alone is old, has a lower status, or has the same status with fewer
        // satellites. With both fresh at equal status, 14 satellites against 12 choose slot 1.
        if (state[1].status >= GPS_OK_FIX_3D && !(old1 && !old0) &&
            ((old0 && !old1) || state[1].status > state[0].status ||
             (state[1].status == state[0].status && state[1].num_sats > state[0].num_sats))) {
            _primary_instance = 1;
        }
        _last_instance_swap_ms = now_ms;
        return;
    }
    if (_auto_switch.get() == SWITCH_USE_PRIMARY_IF_3D &&
        state[preferred].status >= GPS_OK_FIX_3D) {
        switch_to(preferred);
        return;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i == _primary_instance) {
            continue;
        }
        const GPS_State &cur = state[_primary_instance];
        const uint32_t since_ms = now_ms - _last_instance_swap_ms;
        // A better status switches at once. At equal status the hold prevents flapping: one more
        // satellite counts from 20 s after the last swap, two more from 5 s. So 12 against 10
        // switches after 6 s, while 11 against 10 still waits.
        if (state[i].status > cur.status) {
            switch_to(i);
        } else if (state[i].status == cur.status &&
                   ((state[i].num_sats >= cur.num_sats + 1 && since_ms > SWITCH_ONE_SAT_MS - 1) ||
                    (state[i].num_sats >= cur.num_sats + 2 && since_ms > SWITCH_TWO_SATS_MS - 1))) {
            switch_to(i);
        }
    }
}

// On false the output is left untouched, as in the three accessors after it, so the caller must
// test the result before using the value.
bool HK_GPS::speed_accuracy(uint8_t i, float &sacc_m_s) const
{
    if (i >= GPS_MAX_INSTANCES || !state[i].have_speed_accuracy) {
        return false;
    }
    sacc_m_s = state[i].speed_accuracy;
    return true;
}

bool HK_GPS::horizontal_accuracy(uint8_t i, float &hacc_m) const
{
    if (i >= GPS_MAX_INSTANCES || !state[i].have_horizontal_accuracy) {
        return false;
    }
    hacc_m = state[i].horizontal_accuracy;
    return true;
}

bool HK_GPS::vertical_accuracy(uint8_t i, float &vacc_m) const
{
    if (i >= GPS_MAX_INSTANCES || !state[i].have_vertical_accuracy) {
        return false;
    }
    vacc_m = state[i].vertical_accuracy;
    return true;
}

bool HK_GPS::get_undulation(uint8_t i, float &undulation_m) const
{
    if (i >= GPS_MAX_INSTANCES || !state[i].have_undulation) {
        return false;
    }
    undulation_m = state[i].undulation;
    return true;
}

bool HK_GPS::get_lag(uint8_t i, float &lag_s) const
{
    // Set before anything else, so the caller has a usable lag even when the result is false,
    // which means the lag is not really known.
    lag_s = 0.1f;
    if (i >= GPS_MAX_INSTANCES) {
        return false;
    }
    // Handled before the settings are indexed, because the blend has neither a delay setting nor a
    // driver. Its lag counts as known only once all receivers in use are configured.
    if (i == GPS_BLENDED_INSTANCE) {
        lag_s = _blended_lag_sec;
        uint8_t unconfigured = 0;
        return !first_unconfigured_gps(unconfigured);
    }
    // A delay set by the user overrides the driver: 120 gives 0.12 s. Zero or less leaves the
    // question to the driver.
    if (_delay_ms[i].get() > 0) {
        lag_s = float(_delay_ms[i].get()) * 0.001f;
        return true;
    }
    if (drivers[i] != nullptr && state[i].status != NO_GPS) {
        return drivers[i]->get_lag(lag_s);
    }
    // No driver is running: an unused slot has a known lag of zero, automatic detection accepts
    // the default, and a named type not yet found reports its lag as unknown.
    switch (_type[i].get()) {
    case GPS_TYPE_NONE:
        lag_s = 0.0f;
        return true;
    case GPS_TYPE_AUTO:
        return true;
    default:
        return false;
    }
}

// An index other than 1 or the blend gets the first receiver's offset. The result is a reference
// into this object, not a copy.
const Vector3<float> &HK_GPS::get_antenna_offset(uint8_t i) const
{
    if (i == 1) {
        return _antenna_offset[1].get();
    }
    if (i == GPS_BLENDED_INSTANCE) {
        return _blended_antenna_offset;
    }
    return _antenna_offset[0].get();
}

uint16_t HK_GPS::get_rate_ms(uint8_t i) const
{
    if (i >= num_instances || i >= GPS_MAX_RECEIVERS) {
        return uint16_t(RATE_MAX_MS);
    }
    const int16_t rate = _rate_ms[i].get();
    // The range is tested again here because the setting may change after init() has bounded it.
    if (rate <= 0 || rate > RATE_MAX_MS) {
        return uint16_t(RATE_MAX_MS);
    }
    return uint16_t(rate);
}

bool HK_GPS::is_healthy(uint8_t i) const
{
    if (i >= GPS_MAX_INSTANCES) {
        return false;
    }
    const int8_t p = _primary.get();
    // The preferred slot must be a receiver in use; if it is not, each instance asked about counts
    // as unhealthy.
    if ((p != 0 && p != 1) || _type[p].get() == GPS_TYPE_NONE) {
        return false;
    }
    const float threshold_ms = i < GPS_MAX_RECEIVERS && is_rtk_rover(_type[i].get())
                                   ? HEALTH_DELAY_MB_ROVER_MS
                                   : HEALTH_DELAY_MS;
    const GPS_timing &t = timing[i];
    // Written as a negated comparison so that an average that is not a number fails too. An
    // average still at 0 passes this test.
    if (t.delayed_count >= HEALTH_MAX_DELAYED || !(t.average_delta_ms < threshold_ms) ||
        state[i].lagged_sample_count > HEALTH_MAX_LAGGED) {
        return false;
    }
    if (i == GPS_BLENDED_INSTANCE) {
        return blend_health_check();
    }
    return drivers[i] != nullptr && drivers[i]->is_healthy();
}

bool HK_GPS::gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    if (i >= GPS_MAX_INSTANCES) {
        return false;
    }
    // In a moving-baseline pair the yaw is kept with the rover, so a question about the base is
    // answered from the partner's slot. The slot's lag below is then the rover's as well.
    if (i < GPS_MAX_RECEIVERS && is_rtk_base(_type[i].get()) && is_rtk_rover(_type[i ^ 1U].get())) {
        i ^= 1U;
    }
    const GPS_State &s = state[i];
    if (_force_disable_yaw || !s.have_gps_yaw) {
        return false;
    }
    yaw_deg = s.gps_yaw;
    time_ms = s.gps_yaw_time_ms;
    float lag_s = 0.0f;
    if (get_lag(i, lag_s)) {
        // Moves the time back to when the yaw was measured: a lag of 0.12 s takes off 120 ms. With
        // an unknown lag the time stays as received.
        time_ms -= uint32_t(lag_s * 1000.0f);
    }
    accuracy_deg = s.have_gps_yaw_accuracy ? s.gps_yaw_accuracy : DEFAULT_YAW_ACCURACY_DEG;
    return true;
}

// The result carries two special values besides the angle: 0 when no yaw is configured, and 65535
// when one is configured but not available now.
uint16_t HK_GPS::gps_yaw_cdeg(uint8_t i) const
{
    if (i >= GPS_MAX_INSTANCES || !state[i].gps_yaw_configured) {
        return 0;
    }
    float yaw_deg = 0.0f;
    float accuracy_deg = 0.0f;
    uint32_t time_ms = 0;
    if (!gps_yaw_deg(i, yaw_deg, accuracy_deg, time_ms)) {
        return 65535;
    }
    // The conversion truncates, so 0.004 degrees becomes 0 and is then sent as 36000.
    int32_t cdeg = wrap_360_cd(int32_t(yaw_deg * 100.0f));
    if (cdeg == 0) {
        cdeg = 36000; // north, as the message distinguishes it from "none"
    }
    return uint16_t(cdeg);
}

uint64_t HK_GPS::time_epoch_usec(uint8_t i) const
{
    if (i >= GPS_MAX_INSTANCES) {
        return 0;
    }
    const GPS_State &s = state[i];
    if ((s.last_gps_time_ms == 0 && s.last_corrected_gps_time_us == 0) || s.time_week == 0) {
        return 0;
    }
    // Week 2200 gives 1330560000000 + 315964782000 = 1646524782000 ms; the time within the week is
    // added below.
    const uint64_t base_ms = uint64_t(s.time_week) * MS_PER_WEEK + UNIX_OFFSET_MS;
    // The time since the stamp is added so that the result runs on between messages. A corrected
    // stamp is in µs and is paired with the driver's time of week; the other path uses the ms
    // clock and also serves the blend, which has no driver.
    if (s.last_corrected_gps_time_us != 0 && i < GPS_MAX_RECEIVERS && drivers[i] != nullptr) {
        const uint64_t itow_ms = drivers[i]->get_last_itow_ms();
        return (base_ms + itow_ms) * 1000U + (HK_HAL::micros64() - s.last_corrected_gps_time_us);
    }
    return (base_ms + s.time_week_ms + (HK_HAL::millis() - s.last_gps_time_ms)) * 1000U;
}

bool HK_GPS::first_unconfigured_gps(uint8_t &instance) const
{
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // A slot that is in use but has no driver yet also counts as unconfigured.
        if (_type[i].get() != GPS_TYPE_NONE &&
            (drivers[i] == nullptr || !drivers[i]->is_configured())) {
            instance = i;
            return true;
        }
    }
    return false;
}

void HK_GPS::broadcast_first_configuration_failure_reason() const
{
    uint8_t i = 0;
    if (!first_unconfigured_gps(i)) {
        return;
    }
    if (drivers[i] == nullptr) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "GPS %d: was not found",
                                     int(i) + 1);
        return;
    }
    drivers[i]->broadcast_configuration_failure_reason();
}

bool HK_GPS::all_consistent(float &distance_m) const
{
    // With fewer than two receivers to compare, the answer is true with a distance of 0.
    if (num_instances < 2 || drivers[0] == nullptr || _type[0].get() == GPS_TYPE_NONE) {
        distance_m = 0.0f;
        return true;
    }
    distance_m = state[0].location.get_distance_NED(state[1].location).length();
    return distance_m < CONSISTENT_DISTANCE_M;
}

bool HK_GPS::backends_healthy(char *failure_msg, uint16_t len) const
{
    if (!HK_GPS_DroneCAN::backends_healthy(*this, failure_msg, len)) {
        return false;
    }
    const uint32_t now_ms = HK_HAL::millis();
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // A yaw time still at 0 counts from start-up, so a rover that has given no yaw fails once
        // 15 s have passed. The message is written only on failure.
        if (is_rtk_rover(_type[i].get()) && now_ms - state[i].gps_yaw_time_ms > MB_YAW_TIMEOUT_MS) {
            snprintf(failure_msg, len, "GPS[%u] yaw not available", unsigned(i) + 1U);
            return false;
        }
    }
    return true;
}

bool HK_GPS::prepare_for_arming()
{
    bool ok = true;
    for (HK_GPS_Backend *d : drivers) {
        if (d != nullptr) {
            // The driver is called on the left of the &&, so the second one is still prepared
            // after the first has failed.
            ok = d->prepare_for_arming() && ok;
        }
    }
    return ok;
}

bool HK_GPS::logging_failed() const
{
    if (_raw_data.get() == 0) {
        return false;
    }
    for (HK_GPS_Backend *d : drivers) {
        if (d != nullptr && !d->logging_healthy()) {
            return true;
        }
    }
    return false;
}

// One bit per slot and no count, so a single unlock ends any number of locks.
void HK_GPS::lock_port(uint8_t instance, bool lock)
{
    if (instance >= GPS_MAX_RECEIVERS) {
        return;
    }
    if (lock) {
        _locked_ports = uint8_t(_locked_ports | (1U << instance));
    } else {
        _locked_ports = uint8_t(_locked_ports & ~(1U << instance));
    }
}

bool HK_GPS::should_log() const
{
    return _log_gps_bit != -1 && _neighbours->should_log(uint32_t(_log_gps_bit));
}

void HK_GPS::Write_HK_Logger_Log_Startup_messages()
{
    for (uint8_t i = 0; i < num_instances && i < GPS_MAX_RECEIVERS; i++) {
        if (drivers[i] != nullptr && state[i].status != NO_GPS) {
            drivers[i]->Write_HK_Logger_Log_Startup_messages();
        }
    }
}

static uint16_t cm_limited(float m)
{
    // Holds the value to what 16 bits can carry: 700 m would be 70000 and becomes 65535, a
    // negative value becomes 0, and 1.234 m is cut to 123.
    const float cm = m * 100.0f;
    return cm >= 65535.0f ? uint16_t(65535) : cm <= 0.0f ? uint16_t(0) : uint16_t(cm);
}

void HK_GPS::Write_GPS(uint8_t i)
{
    // Read once for both records, so that a reader can match them by their time.
    const uint64_t time_us = HK_HAL::micros64();
    const GPS_State &s = state[i];
    float yaw_deg = 0.0f;
    float yaw_accuracy_deg = 0.0f;
    uint32_t yaw_time_ms = 0;
    if (!gps_yaw_deg(i, yaw_deg, yaw_accuracy_deg, yaw_time_ms)) {
        yaw_deg = 0.0f;
        yaw_accuracy_deg = 0.0f;
    }
    uint8_t status_out = uint8_t(s.status);
    // Only the logged status is lowered while GPS is disabled by force; the slot's state keeps the
    // real one.
    if (_force_disable_gps && status_out > NO_FIX) {
        status_out = NO_FIX;
    }
    const log_GPS pkt{HEAD_BYTE1,
                      HEAD_BYTE2,
                      LOG_GPS_MSG,
                      time_us,
                      i,
                      status_out,
                      s.time_week_ms,
                      s.time_week,
                      s.num_sats,
                      s.hdop,
                      s.location.lat,
                      s.location.lng,
                      s.location.alt,
                      s.ground_speed,
                      s.ground_course,
                      s.velocity.z,
                      yaw_deg,
                      uint8_t(i == _primary_instance ? 1 : 0)};
    _neighbours->write_block(&pkt, sizeof(pkt));

    const log_GPA pkt2{HEAD_BYTE1,
                       HEAD_BYTE2,
                       LOG_GPA_MSG,
                       time_us,
                       i,
                       s.vdop,
                       s.have_horizontal_accuracy ? cm_limited(s.horizontal_accuracy) : uint16_t(0),
                       s.have_vertical_accuracy ? cm_limited(s.vertical_accuracy) : uint16_t(0),
                       s.have_speed_accuracy ? cm_limited(s.speed_accuracy) : uint16_t(0),
                       yaw_accuracy_deg,
                       uint8_t(s.have_vertical_velocity ? 1 : 0),
                       timing[i].last_message_time_ms,
                       timing[i].delta_time_ms,
                       s.have_undulation ? s.undulation : 0.0f,
                       _rtcm_stats.fragments_used,
                       _rtcm_stats.fragments_discarded};
    _neighbours->write_block(&pkt2, sizeof(pkt2));
}

// ---------------------------------------------------------------------------
// Correction injection

void HK_GPS::inject_data(const uint8_t *data, uint16_t len)
{
    const int8_t to = _inject_to.get();
    if (to == GPS_RTK_INJECT_TO_ALL) {
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            // A rover is left out because its corrections come from its base through
            // update_instance().
            if (!is_rtk_rover(_type[i].get())) {
                inject_data(i, data, len);
            }
        }
        return;
    }
    // A negative setting sends nothing. An index too large, or a slot without a driver, is dropped
    // silently by the overload below.
    if (to >= 0) {
        inject_data(uint8_t(to), data, len);
    }
}

void HK_GPS::inject_data(uint8_t instance, const uint8_t *data, uint16_t len)
{
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr) {
        drivers[instance]->inject_data(data, len);
    }
}

// Gathers up to four fragments of one correction message, in any order, and injects them as a
// whole. Bit 0 of flags marks a fragment, bits 1 and 2 number it, and bits 3 to 7 carry the
// sequence: 0x2D is fragment 2 of sequence 5. An unfragmented message goes straight through.
void HK_GPS::handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len)
{
    if ((flags & 0x01) == 0) {
        inject_data(data, len);
        return;
    }
    if (len > RTCM_FRAGMENT_LEN) {
        return; // a fragment never holds more
    }
    if (rtcm_buffer == nullptr) {
        // Allocated at the first fragment and kept for later messages; if that fails, the fragment
        // is dropped. The word struct is needed because the member has the same name as its type.
        rtcm_buffer = new (std::nothrow) struct rtcm_buffer();
        if (rtcm_buffer == nullptr) {
            return;
        }
    }
    struct rtcm_buffer &b = *rtcm_buffer;
    const uint8_t fragment = uint8_t((flags >> 1) & 0x03);
    const uint8_t sequence = uint8_t((flags >> 3) & 0x1F);
    uint8_t *slot = &b.buffer[RTCM_FRAGMENT_LEN * fragment];
    const bool held = (b.fragments_received & (1U << fragment)) != 0;
    if (b.fragments_received != 0) {
        // A new sequence, or other bytes for a fragment already held, means the old message will
        // not be completed. Its fragments are counted as discarded, and the present one starts the
        // next message.
        if (sequence != b.sequence || (held && memcmp(slot, data, len) != 0)) {
            b.fragment_count = 0;
            _rtcm_stats.fragments_discarded = uint16_t(_rtcm_stats.fragments_discarded +
                                                       __builtin_popcount(b.fragments_received));
            b.fragments_received = 0;
        } else if (held) {
            return; // a repeat
        }
    }
    b.sequence = sequence;
    b.fragments_received = uint8_t(b.fragments_received | (1U << fragment));
    memcpy(slot, data, len);
    // A short fragment marks the end: a short fragment 2 means three in all. A message that fills
    // fewer than four fragments exactly therefore needs an empty one to close it, while four full
    // ones complete it by themselves.
    if (len < RTCM_FRAGMENT_LEN) {
        b.fragment_count = uint8_t(fragment + 1);
        b.total_length = uint16_t(RTCM_FRAGMENT_LEN * fragment + len);
    } else if (b.fragments_received == 0x0F) {
        b.fragment_count = 4;
        b.total_length = RTCM_MAX_LEN;
    }
    // With three fragments expected the mask must equal (1 << 3) - 1 = 7. The end may arrive
    // first, as its count is kept until the gaps are filled.
    if (b.fragment_count != 0 && b.fragments_received == (1U << b.fragment_count) - 1U) {
        _rtcm_stats.fragments_used =
            uint16_t(_rtcm_stats.fragments_used + __builtin_popcount(b.fragments_received));
        inject_data(b.buffer, b.total_length);
        b.fragment_count = 0;
        b.fragments_received = 0;
    }
}
