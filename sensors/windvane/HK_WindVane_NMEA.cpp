/*
 * Feeds the bytes waiting on a serial port to a sentence parser and passes each decoded result to
 * the front end. Both update calls end in read_port(), which checks the configured types to decide
 * whether angle, speed or both are delivered.
 */
#include "sensors/windvane/HK_WindVane_NMEA.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "core/math/HK_Math.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

namespace {
constexpr float DEG_TO_RAD = 0.017453292f;
} // namespace

void HK_WindVane_NMEA::init(const HK_SerialManager &serial_manager)
{
    _port = serial_manager.find_serial(HK_SerialManager::SerialProtocol_WindVane, 0);
    if (_port != nullptr) {
        _port->begin(serial_manager.find_baudrate(HK_SerialManager::SerialProtocol_WindVane, 0));
    }
}

void HK_WindVane_NMEA::update_speed()
{
    read_port();
}

void HK_WindVane_NMEA::update_direction()
{
    // With both roles the speed call of this cycle has read the port.
    if (_frontend._speed_sensor_type.get() != HK_WindVane::WINDSPEED_NMEA) {
        read_port();
    }
}

void HK_WindVane_NMEA::read_port()
{
    if (_port == nullptr) {
        return;
    }
    // The count is taken once, so bytes arriving during the loop wait for the next call and the
    // loop stays bounded.
    for (uint32_t n = _port->available(); n > 0; n--) {
        const int16_t c = _port->read();
        if (c < 0) {
            break;
        }
        // The parser keeps its state between calls, so a sentence may arrive in pieces over
        // several cycles.
        if (!_parser.decode(char(c))) {
            continue;
        }
        if (_frontend._direction_type.get() == HK_WindVane::WINDVANE_NMEA) {
            _frontend.set_raw_direction_rad(wrap_PI(
                (_parser.angle_deg() + _frontend._dir_analog_bearing_offset.get()) * DEG_TO_RAD));
        }
        if (_frontend._speed_sensor_type.get() == HK_WindVane::WINDSPEED_NMEA) {
            _frontend.set_raw_speed_m_s(_parser.speed_m_s());
        }
    }
}
