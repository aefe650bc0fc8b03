/*
 * Shows one colour on serial LED strings. init finds the outputs that carry an LED function and
 * records in _mask those the output driver accepted; hw_set_rgb then serves only these.
 */
#include "io/notify/NeoPixel.hpp"

#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels NeoPixel::LEVELS;

namespace {
constexpr uint8_t MAX_OUTPUTS = 16;
}

NeoPixel::NeoPixel(HK_Notify &notify, bool rgb_order)
    : RGBLed(notify, LEVELS),
      _mode(rgb_order ? HK_HAL::RCOutput::MODE_NEOPIXELRGB : HK_HAL::RCOutput::MODE_NEOPIXEL)
{
}

bool NeoPixel::init()
{
    HK_HAL::RCOutput *out = _notify.board().rcout();
    uint32_t mask = 0;
    for (int16_t f = FIRST_FUNCTION; f <= LAST_FUNCTION; f++) {
        mask |= _notify.board().outputs_with_function(f);
    }
    int16_t count = _notify.params().led_len;
    // The configured length is forced into 1 to 128, so 0 gives one LED and 200 gives 128.
    if (count < 1) {
        count = 1;
    } else if (count > MAX_LEDS) {
        count = MAX_LEDS;
    }
    _mask = 0;
    for (uint8_t chan = 0; chan < MAX_OUTPUTS && out != nullptr; chan++) {
        if ((mask & (1U << chan)) && out->set_serial_led_num_LEDs(chan, uint8_t(count), _mode, 0)) {
            _mask |= 1U << chan;
        }
    }
    return true;
}

bool NeoPixel::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    HK_HAL::RCOutput *out = _notify.board().rcout();
    if (out == nullptr) {
        // Without an output driver the call succeeds only when no string was set up.
        return _mask == 0;
    }
    for (uint8_t chan = 0; chan < MAX_OUTPUTS; chan++) {
        if (_mask & (1U << chan)) {
            // Fills the string's data first; serial_led_send then puts it on the wire.
            out->set_serial_led_rgb_data(chan, -1, r, g, b);
            out->serial_led_send(chan);
        }
    }
    return true;
}
