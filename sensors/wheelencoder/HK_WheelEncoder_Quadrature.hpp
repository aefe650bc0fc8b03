#pragma once
// HK_WheelEncoder_Quadrature (TYPE 1): an encoder with channels A and B
// on two GPIO pins. Each edge of either channel steps the phase
// (HK_QuadratureDecoder). update() re-attaches the pins when their
// parameters change and copies the counts with interrupts disabled.
//
// Context: update() main thread; irq_handler() interrupt context (integer
// work only, no locks, no loops).

#include "sensors/wheelencoder/HK_QuadratureDecoder.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder_Backend.hpp"

class HK_WheelEncoder_Quadrature : public HK_WheelEncoder_Backend {
public:
    HK_WheelEncoder_Quadrature(HK_WheelEncoder &frontend, uint8_t instance,
                               HK_WheelEncoder::WheelEncoder_State &state);
    ~HK_WheelEncoder_Quadrature() override;

    void update() override;

    // The edge handler of both pins: (pin, new level, time µs).
    void irq_handler(uint8_t pin, bool pin_value, uint32_t timestamp_us);

private:
    // Attaches new_pin in place of pin; true with its level when it is a
    // new pin.
    bool update_pin(uint8_t &pin, int8_t new_pin, bool &level);

    HK_QuadratureDecoder _decoder;
    uint8_t _last_pin_a = 255;
    uint8_t _last_pin_b = 255;
};
