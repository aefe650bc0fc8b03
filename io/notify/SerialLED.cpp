/*
 * Finds the outputs that carry LED functions, sets each up as a string and keeps the accepted ones
 * in _mask. Colour writes then go to the outputs in _mask alone, so init() has to run first; with
 * an empty mask hw_set_rgb() sends nothing and still reports success.
 */
#include "io/notify/SerialLED.hpp"

#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels SerialLED::LEVELS;

namespace {
constexpr uint8_t MAX_OUTPUTS = 16;
constexpr int16_t NEOPIXEL_FIRST = 120;
constexpr int16_t NEOPIXEL_LAST = 123;
constexpr int16_t PROFILED_FIRST = 129;
constexpr int16_t PROFILED_LAST = 131;
constexpr int16_t PROFILED_CLOCK = 132;
constexpr int16_t NEOPIXEL_MAX_LEDS = 128;
constexpr int16_t PROFILED_MAX_LEDS = 126;
} // namespace

SerialLED::SerialLED(HK_Notify &notify, Kind kind) : RGBLed(notify, LEVELS), _kind(kind) {}

bool SerialLED::init()
{
    NotifyBoard &board = _notify.board();
    const bool profiled = _kind == Kind::PROFILED;
    uint32_t mask = 0;
    for (int16_t f = profiled ? PROFILED_FIRST : NEOPIXEL_FIRST;
         f <= (profiled ? PROFILED_LAST : NEOPIXEL_LAST); f++) {
        mask |= board.outputs_with_function(f);
    }
    uint32_t clock_mask = 0;
    if (profiled) {
        clock_mask = board.outputs_with_function(PROFILED_CLOCK);
        // A missing clock matters only when there are data outputs; with neither, init() goes on
        // and succeeds with an empty mask.
        if (mask != 0 && clock_mask == 0) {
            return false; // data without a clock line shows nothing
        }
    }
    const int16_t max_leds = profiled ? PROFILED_MAX_LEDS : NEOPIXEL_MAX_LEDS;
    int16_t count = _notify.params().led_len;
    // The limits are applied before the cast to uint8_t below, where a length of 300 would
    // otherwise turn into 44. Zero and negative lengths become 1.
    if (count < 1) {
        count = 1;
    } else if (count > max_leds) {
        count = max_leds;
    }
    const HK_HAL::RCOutput::output_mode mode =
        profiled ? HK_HAL::RCOutput::MODE_PROFILED
                 : (_kind == Kind::NEOPIXEL_RGB ? HK_HAL::RCOutput::MODE_NEOPIXELRGB
                                                : HK_HAL::RCOutput::MODE_NEOPIXEL);
    _mask = 0;
    for (uint8_t chan = 0; chan < MAX_OUTPUTS; chan++) {
        if ((mask & (1U << chan)) &&
            board.serial_led_setup(chan, uint8_t(count), mode, clock_mask)) {
            _mask |= 1U << chan;
        }
    }
    return true;
}

bool SerialLED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    NotifyBoard &board = _notify.board();
    for (uint8_t chan = 0; chan < MAX_OUTPUTS; chan++) {
        if (_mask & (1U << chan)) {
            // The colour is loaded into the whole string first, then sent.
            board.serial_led_set_all(chan, r, g, b);
            board.serial_led_send(chan);
        }
    }
    return true;
}
