#pragma once
// SerialLED: strings of serial LEDs driven by the board's output driver,
// every LED of a string showing the one colour. Two kinds:
//   NeoPixel: every output carrying an LED function 120..123 is a string
//     of NTF_LED_LEN LEDs (at most 128), GRB order on the wire (or RGB
//     for the RGB kind);
//   ProfiLED: every output carrying 129..131 is a string (at most 126),
//     clocked by the outputs carrying 132, which must exist.
//
// Context: main thread.
#include "hal/RCOutput.hpp"
#include "io/notify/RGBLed.hpp"

class SerialLED : public RGBLed {
public:
    enum class Kind : uint8_t { NEOPIXEL_GRB, NEOPIXEL_RGB, PROFILED };
    static constexpr Levels LEVELS = {0, 255, 127, 51};

    SerialLED(HK_Notify &notify, Kind kind);
    // Sets up each string; true even when no output carries the functions
    // (false for ProfiLED strings without a clock output).
    bool init() override;
    uint32_t output_mask() const { return _mask; }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;

private:
    Kind _kind;
    uint32_t _mask = 0;
};
