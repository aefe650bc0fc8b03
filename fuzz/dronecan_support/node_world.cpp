// The world around the DroneCAN node in its fuzz targets: the clock, the
// node table's bytes, and the subsystems the node reaches that are absent
// here (no logger, no AHRS, no RC front end, no relays, no output
// channels, no sensor back ends on the bus). Received messages that would
// go to them are dropped by the node itself, as on a board without them.
#include "dronecan_support/node_world.hpp"

#include "can/HK_CANManager.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/notify/HK_NotifyState.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "hal/HK_HAL_System.hpp"
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"
#include "io/notify/NotifyCanLink.hpp"
#include "io/rc/HK_RCInputServices.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"
#include "io/relay/HK_Relay.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/airspeed/HK_Airspeed_DroneCAN.hpp"
#include "sensors/baro/HK_Baro_DroneCAN.hpp"
#include "sensors/battery/HK_BattMonitor_DroneCAN.hpp"
#include "sensors/compass/HK_Compass_DroneCAN.hpp"
#include "sensors/gps/HK_GPS_DroneCAN.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_HereFlow.hpp"
#include "sensors/rangefinder/HK_RangeFinder_DroneCAN.hpp"
#include "storage/StorageManager.hpp"
#include "board_port/BinarySemaphore.hpp"
#include "tests/support/NullHAL.hpp"

#include <stdarg.h>
#include <string.h>

namespace node_world {
uint64_t now_us = 1000000;
uint8_t table[StorageManager::STORAGE_SIZE];
bool table_fails = false;
uint32_t esc_updates = 0;
} // namespace node_world

// Clock.
uint64_t HK_HAL::micros64()
{
    return node_world::now_us;
}
uint32_t HK_HAL::micros()
{
    return uint32_t(node_world::now_us);
}
uint32_t HK_HAL::millis()
{
    return uint32_t(node_world::now_us / 1000U);
}
uint64_t HK_HAL::millis64()
{
    return node_world::now_us / 1000U;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(node_world::now_us / 1000U);
}
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

// The transport's event wait: no interface ever signals, so a wait runs
// its whole time on the clock.
namespace ChibiOS {
BinarySemaphore::BinarySemaphore(bool) : _sem{}
{
    (void)_sem;
}
bool BinarySemaphore::wait(uint32_t timeout_us)
{
    node_world::now_us += timeout_us;
    return false;
}
bool BinarySemaphore::wait_blocking()
{
    return false;
}
void BinarySemaphore::signal() {}
void BinarySemaphore::signal_ISR() {}
} // namespace ChibiOS

// The node table's storage area (and any other) over one byte array; a
// failing store fails every access.
StorageAccess::StorageAccess(StorageManager::StorageType type) : _type(type) {}
bool StorageAccess::read_block(void *dst, uint16_t src, uint16_t n) const
{
    if (node_world::table_fails || size_t(src) + n > sizeof(node_world::table)) {
        memset(dst, 0, n);
        return false;
    }
    memcpy(dst, &node_world::table[src], n);
    return true;
}
bool StorageAccess::write_block(uint16_t dst, const void *src, uint16_t n) const
{
    if (node_world::table_fails || size_t(dst) + n > sizeof(node_world::table)) {
        return false;
    }
    memcpy(&node_world::table[dst], src, n);
    return true;
}
bool StorageAccess::on_flash(uint16_t, uint16_t) const
{
    return false;
}
uint32_t StorageAccess::read_uint32(uint16_t) const
{
    return 0;
}
bool StorageAccess::write_uint32(uint16_t, uint32_t) const
{
    return false;
}
bool StorageAccess::write_byte(uint16_t, uint8_t) const
{
    return false;
}

// The CAN manager is absent: its text log drops every line.
HK_CANManager *HK_CANManager::_singleton = nullptr;
void HK_CANManager::log_text(LogLevel, const char *, const char *, ...) {}
void HK_CANManager::log_textv(LogLevel, const char *, const char *, va_list) {}

// No logger.
HK_Logger *HK_Logger::_singleton = nullptr;
void HK_Logger::Write(const char *, const char *, const char *, ...) {}
void HK_Logger::Write(const char *, const char *, const char *, const char *, const char *, ...) {}
void HK_Logger::WriteStreaming(const char *, const char *, const char *, ...) {}
void HK_Logger::WriteStreaming(const char *, const char *, const char *, const char *, const char *,
                               ...)
{
}
void HK_Logger::Write_MessageF(const char *, ...) {}
void HK_Logger::Write_ServoStatus(uint64_t, uint8_t, float, float, float, uint8_t, float, float,
                                  float, float, float, uint8_t)
{
}
bool HK_Logger::logging_started() const
{
    return false;
}

// No AHRS, notification devices, relays or output channels.
HK_AHRS *HK_AHRS::_singleton = nullptr;
HK_NotifyFlags HK_NotifyState::flags;
NotifyCanLink *NotifyCanLink::_link = nullptr;
SRV_Channels *SRV_Channels::_singleton = nullptr;
int16_t SRV_Channels::channel_function(uint8_t) const
{
    return 0;
}
bool HK_Relay::populate_next_command(uint8_t &, uint8_t &, uint16_t &) const
{
    return false;
}
namespace HK {
HK_BoardConfig *boardConfig()
{
    return nullptr;
}
HK_Relay *relay()
{
    return nullptr;
}
// The RC front end is never constructed here; the only call made on it is
// dronecan(), which answers that no DroneCAN decoder runs.
HK_RCProtocol &RC()
{
    alignas(HK_RCProtocol) static unsigned char storage[sizeof(HK_RCProtocol)];
    return *reinterpret_cast<HK_RCProtocol *>(storage);
}
} // namespace HK
HK_RCProtocol_DroneCAN *HK_RCProtocol::dronecan() const
{
    return nullptr;
}
void HK_BoardConfig::allocation_error(const char *, ...)
{
    __builtin_trap();
}

// The ESC telemetry store: updates are counted, their values checked.
// The store itself is never reached: its reference is bound to storage
// no call reads.
namespace {
HK_ESC_Telem &unused_frontend()
{
    alignas(8) static unsigned char storage[sizeof(void *)];
    return *reinterpret_cast<HK_ESC_Telem *>(storage);
}
} // namespace
HK_ESC_Telem_Backend::HK_ESC_Telem_Backend() : _frontend(unused_frontend()) {}
void HK_ESC_Telem_Backend::update_rpm(uint8_t esc_index, float, float)
{
    if (esc_index >= 16) {
        __builtin_trap();
    }
    node_world::esc_updates++;
}
void HK_ESC_Telem_Backend::update_telem_data(uint8_t esc_index, const TelemetryData &, uint16_t)
{
    if (esc_index >= 16) {
        __builtin_trap();
    }
}

// No sensor back ends on the bus.
HK_GPS_DroneCAN::TextLog HK_GPS_DroneCAN::_text_log = nullptr;
const char *HK_GPS_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *)
{
    return nullptr;
}
bool HK_Compass_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *)
{
    return true;
}
bool HK_Baro_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *)
{
    return true;
}
void HK_Airspeed_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *) {}
void HK_OpticalFlow_HereFlow::subscribe_msgs(HK_DroneCANNodeIface *) {}
bool HK_RangeFinder_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *)
{
    return true;
}
HK_BattMonitor_ServiceClient *HK_BattMonitor_DroneCAN::_client = nullptr;
void HK_BattMonitor_DroneCAN::handle_output_enable_response(const void *, uint8_t, bool) {}
// No battery monitor (its handlers take the node's messages with no
// monitor instance) and no RC decoder.
void HK_BattMonitor_DroneCAN::handle_battery_info(const void *, uint8_t, const HK_DC_BatteryInfo &)
{
}
void HK_BattMonitor_DroneCAN::handle_battery_info_aux(const void *, uint8_t,
                                                      const HK_DC_BatteryInfoAux &)
{
}
void HK_BattMonitor_DroneCAN::handle_mppt_stream(const void *, uint8_t, const HK_DC_MpptStream &) {}
void HK_RCProtocol_DroneCAN::handle_rcinput(const void *, uint8_t,
                                            const HK_DSDL::dronecan::sensors::rc::RCInput &)
{
}
