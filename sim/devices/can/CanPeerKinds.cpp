// The kinds of peer --can can put on the bus, one entry each. A new kind
// adds its entry here (keep them sorted by name).
#include "sim/devices/can/CanPeer.hpp"
#include "sim/devices/can/CanPeerOption.hpp"
#include "sim/devices/can/PiccoloEscModel.hpp"
#include "sim/devices/can/PiccoloServoModel.hpp"
#include "sim/devices/can/GnssPeer.hpp"
#include "sim/devices/can/DroneCANActuatorPeer.hpp"
#include "sim/devices/can/DroneCANBatteryPeer.hpp"
#include "sim/devices/can/DroneCANButtonPeer.hpp"
#include "sim/devices/can/DroneCANSensorPeer.hpp"
#include "sim/devices/can/DroneCANFlowPeer.hpp"
#include "sim/devices/can/DroneCANRangePeer.hpp"
#include "sim/devices/can/DroneCANRcPeer.hpp"

namespace sim {

namespace {

// parse_can_peer_fault() compares a fault with these names exactly and stops at the null, which
// therefore has to stay last. Being listed lets a fault parse; acting on it is left to the peer
// that receives it through add_fault().
const char *const PICCOLO_FAULTS[] = {"silent",       "hwinhibit",   "noenable", "short",
                                      "wrongaddress", "nostatusbit", nullptr};

// Shared by several entries of KINDS, so a name added here is accepted for all of them at once.
// "baro:0:nan@5+2" parses to address 0, start 5 s and duration 2 s, while "piccolo-esc:1:nan" is
// refused because that kind uses the other list.
const char *const DRONECAN_FAULTS[] = {"silent", "unhealthy", "restart",      "nan",
                                       "inf",    "corrupt",   "latefollowup", nullptr};
// Unlike DRONECAN_FAULTS this has no nan or inf but adds press, so "button:0:nan" is refused.
// "button:0:press@3+1" holds from 3 s until just before 4 s.
const char *const BUTTON_FAULTS[] = {"silent",       "unhealthy", "restart", "corrupt",
                                     "latefollowup", "press",     nullptr};
// The names of DRONECAN_FAULTS plus nofix, kept as a separate list so that nofix is refused for
// the other kinds.
const char *const GNSS_FAULTS[] = {"silent",  "unhealthy",    "restart", "nan",  "inf",
                                   "corrupt", "latefollowup", "nofix",   nullptr};

// Gives the constructor the signature CanPeerKind::make needs. The peer is a plain DroneCANPeer
// with no derived class, and the string passed to it repeats the kind's name in KINDS.
std::unique_ptr<CanPeer> make_allocatee(const CanPeerContext &context, uint8_t address)
{
    // The caller owns the peer through its base type; CanPeer's virtual destructor is what makes
    // deleting it that way correct.
    return std::unique_ptr<CanPeer>(new DroneCANPeer(context, "allocatee", address));
}

std::unique_ptr<CanPeer> make_gnss(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new GnssPeer(context, address));
}

// DroneCAN peers: address 0 ("KIND@dna") asks the board's allocator for
// its node id.
const CanPeerKind KINDS[] = {
    {"airspeed", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN airspeed node (0: dynamic id): RawAirData 20 Hz from the apparent wind",
     &make_dronecan_airspeed},
    {"allocatee", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN node that only obtains its id (0: dynamic) and announces itself", &make_allocatee},
    {"baro", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN barometer (0: dynamic id): StaticPressure and StaticTemperature 20 Hz",
     &make_dronecan_baro},
    {"battery", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN smart battery (0: dynamic id): BatteryInfo 5 Hz, BatteryInfoAux cells 1 Hz",
     &make_dronecan_battery},
    {"button", 0, 125, "0", BUTTON_FAULTS,
     "a DroneCAN safety button (0: dynamic id): LogMessage, GetNodeInfo of the board, "
     "Button while its press event holds",
     &make_dronecan_button},
    {"esc", 0, 19, "0-3", DRONECAN_FAULTS,
     "a DroneCAN ESC (node 20+K) taking RawCommand entry K; esc.Status 20 Hz", &make_dronecan_esc},
    {"flow", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN optical-flow sensor (0: dynamic id): flow Measurement 50 Hz, 0.5 m up",
     &make_dronecan_flow},
    {"gnss", 0, 125, "0", GNSS_FAULTS,
     "a DroneCAN GNSS receiver (0: dynamic id): Fix2 5 Hz, Auxiliary and Status 1 Hz", &make_gnss},
    {"mag", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN compass (0: dynamic id): MagneticFieldStrength2 50 Hz in gauss",
     &make_dronecan_mag},
    {"mppt", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN MPPT solar charger (0: dynamic id): mppt.Stream 1 Hz, takes OutputEnable",
     &make_dronecan_mppt},
    {"piccolo-esc", 1, 16, "1-4", PICCOLO_FAULTS, "a Piccolo ESC driving the output of motor N",
     make_piccolo_esc},
    {"piccolo-servo", 1, 16, "1-4", PICCOLO_FAULTS, "a Piccolo servo driving output N",
     make_piccolo_servo},
    {"rangefinder", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN downward lidar (0: dynamic id): range Measurement 20 Hz, sensor id 0",
     &make_dronecan_rangefinder},
    {"rc", 0, 125, "0", DRONECAN_FAULTS,
     "a DroneCAN RC receiver (0: dynamic id): RCInput 50 Hz of the --rc script's channels",
     &make_dronecan_rc},
    {"servo", 1, 16, "1-4", DRONECAN_FAULTS,
     "a DroneCAN servo (node 40+N) taking ArrayCommand actuator id N; actuator.Status 10 Hz",
     &make_dronecan_servo},
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Hands out the table without a count, so callers walk it until they meet a null name. Names have
// to be unique, since find_can_peer_kind() returns the first match. The table has static storage,
// so pointers into it stay valid for the whole run.
const CanPeerKind *can_peer_kinds()
{
    return KINDS;
}

} // namespace sim
