/*
 * Reads speed and water temperature from a serial stream, doing all its parsing inside
 * get_airspeed(). That call drains the port, averages the speeds of this read and banks
 * temperatures in _temp_sum and _temp_count. get_temperature() does not touch the port: it only
 * averages what is banked, so it depends on get_airspeed() being called.
 */
#include "sensors/airspeed/HK_Airspeed_NMEA.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/Device.hpp"
#include "hal/HK_HAL.hpp"

namespace {

// Bus type of a sensor on a serial port, in the device id.
constexpr uint8_t BUS_TYPE_SERIAL = 6;

} // namespace

HK_Airspeed_NMEA::HK_Airspeed_NMEA(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
}

bool HK_Airspeed_NMEA::init()
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return false;
    }
    _port = serial->find_serial(HK_SerialManager::SerialProtocol_AirSpeed, 0);
    if (_port == nullptr) {
        return false;
    }
    set_bus_id(HK_HAL::Device::make_bus_id(BUS_TYPE_SERIAL, 0, 0, 0));
    _port->begin(serial->find_baudrate(HK_SerialManager::SerialProtocol_AirSpeed, 0));
    // A water-speed log must not feed the estimator's airspeed fusion
    // unless the user asks for it again.
    set_use(0);
    _frontend.set_use_zero_offset(_instance);
    return true;
}

bool HK_Airspeed_NMEA::get_airspeed(float &airspeed_m_s)
{
    if (_port == nullptr) {
        return false;
    }
    float speed_sum = 0.0f;
    uint32_t speed_count = 0;
    const uint32_t now = HK_HAL::millis();
    // The byte count is taken once, so characters arriving during the loop wait for the next call
    // and the loop stays bounded.
    for (uint32_t n = _port->available(); n > 0; n--) {
        const int16_t c = _port->read();
        if (c < 0) {
            // Nothing more now: what was parsed so far still counts.
            break;
        }
        if (!_parser.decode(char(c))) {
            continue;
        }
        // A good sentence of either kind refreshes the health timer, so temperature alone keeps
        // the last speed valid.
        _last_good_ms = now;
        if (_parser.sentence_type() == HK_NMEAWaterParser::Sentence::VHW) {
            speed_sum += _parser.speed_m_s();
            speed_count++;
        } else {
            _temp_sum += _parser.temperature_c();
            _temp_count++;
        }
    }
    if (speed_count > 0) {
        _last_speed_m_s = speed_sum / float(speed_count);
    }
    airspeed_m_s = _last_speed_m_s;
    // 0 means no good sentence yet. An age of 1999 ms is still healthy, 2000 ms is not.
    return _last_good_ms != 0 && now - _last_good_ms < TIMEOUT_MS;
}

bool HK_Airspeed_NMEA::get_temperature(float &temperature_c)
{
    if (_port == nullptr) {
        return false;
    }
    if (_temp_count > 0) {
        _last_temperature_c = _temp_sum / float(_temp_count);
        // Clearing both starts a new averaging window; until another temperature arrives, the
        // stored mean is returned.
        _temp_sum = 0.0f;
        _temp_count = 0;
    }
    temperature_c = _last_temperature_c;
    return true;
}
