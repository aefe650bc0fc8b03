// The board's pin table and the first step of start-up: every GPIO port
// is reset, clocked (also in low-power mode) and programmed from the
// table, so each pad is in its final mode (serial, SPI, I2C, timer and CAN
// alternate functions, analog inputs, the LEDs and the buzzer) before any
// driver runs. Chip selects and other idle-high outputs get their level
// through ODR before MODER turns them into outputs, which is why MODER is
// written last.
#pragma once

#include <cstdint>

// Register values of one port, as written.
struct BoardPortSetup {
    uint32_t moder;
    uint32_t otyper;
    uint32_t ospeedr;
    uint32_t pupdr;
    uint32_t odr;
    uint32_t afrl;
    uint32_t afrh;
};

constexpr uint8_t BOARD_NUM_PORTS = 9; // A to I

// The table, ports A to I.
extern const BoardPortSetup BOARD_PORTS[BOARD_NUM_PORTS];

// Pulses the GPIO resets, enables their clocks and programs every port.
// Start-up, before anything else touches a pad.
void board_early_init();
