/*
 * Fetches the raw RSSI readings from the HAL and the RC input classes and turns an absent device
 * into the "none" answer its caller expects: false, 0 or -1. Scaling is left to the caller. The
 * analog source is the one object obtained on demand, so analog_set_pin() has to run before
 * analog_voltage_average() can return a reading.
 */
#include "io/rssi/RSSISourcesHAL.hpp"

#include "hal/AnalogIn.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "io/rc/RC_Channel.hpp"
#include "io/rc/RC_Channels.hpp"

namespace {
// A source made with no pin; the first read points it at RSSI_ANA_PIN.
constexpr int16_t ANALOG_NO_PIN = -1;
} // namespace

bool RSSISourcesHAL::analog_set_pin(uint8_t pin)
{
    // One attempt only: if no source is obtained, _analog stays null and each later call returns
    // false without asking the HAL again.
    if (!_analog_tried) {
        _analog_tried = true;
        _analog = hal.analogin != nullptr ? hal.analogin->channel(ANALOG_NO_PIN) : nullptr;
    }
    return _analog != nullptr && _analog->set_pin(pin);
}

float RSSISourcesHAL::analog_voltage_average()
{
    return _analog != nullptr ? _analog->voltage_average() : 0.0f;
}

bool RSSISourcesHAL::channel_pulse_us(uint8_t channel, uint16_t &pulse_us)
{
    if (channel == 0 || channel > RC_Channels::NUM_RC_CHANNELS) {
        return false;
    }
    // Channel 1 is index 0; the test for 0 above keeps the subtraction from wrapping to 255.
    const RC_Channel *c = RC_Channels::rc_channel(uint8_t(channel - 1));
    if (c == nullptr) {
        return false;
    }
    pulse_us = c->get_radio_in();
    return true;
}

int16_t RSSISourcesHAL::receiver_rssi()
{
    RC_Channels *rc = RC_Channels::get_singleton();
    return rc != nullptr ? rc->get_receiver_rssi() : int16_t(-1);
}

int16_t RSSISourcesHAL::receiver_link_quality()
{
    RC_Channels *rc = RC_Channels::get_singleton();
    return rc != nullptr ? rc->get_receiver_link_quality() : int16_t(-1);
}

bool RSSISourcesHAL::pwm_set_pin(int16_t pin)
{
    return _pwm.set_pin(pin, "RSSI");
}

uint16_t RSSISourcesHAL::pwm_width_us()
{
    return _pwm.get_pwm_us();
}

float RSSISourcesHAL::telemetry_radio_rssi()
{
    return _radio_rssi != nullptr ? _radio_rssi() : 0.0f;
}

uint32_t RSSISourcesHAL::millis()
{
    return HK_HAL::millis();
}
