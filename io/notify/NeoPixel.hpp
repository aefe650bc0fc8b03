#pragma once
// NeoPixel: strings of serial LEDs on every output carrying one of the
// LED functions 120..123, NTF_LED_LEN LEDs each (at most 128), driven by
// the board's output driver. Every LED of a string shows the one colour.
// The colour order on the wire is GRB, or RGB for the RGB kind.
//
// Context: main thread.
#include "hal/RCOutput.hpp"
#include "io/notify/RGBLed.hpp"

class NeoPixel : public RGBLed {
public:
    static constexpr Levels LEVELS = {0, 255, 127, 51};
    static constexpr uint8_t MAX_LEDS = 128;
    static constexpr int16_t FIRST_FUNCTION = 120;
    static constexpr int16_t LAST_FUNCTION = 123;

    // rgb_order: the RGB kind (else GRB).
    NeoPixel(HK_Notify &notify, bool rgb_order);
    // Sets up each string; true even when no output carries the functions.
    bool init() override;
    uint32_t output_mask() const { return _mask; }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;

private:
    HK_HAL::RCOutput::output_mode _mode;
    uint32_t _mask = 0;
};
