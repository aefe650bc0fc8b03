// The board's output wiring: which timer channel and pin carries each
// servo output, the update-DMA stream of each timer, and the safety button
// and LED pins. Used by ChibiOS::RCOutput only.
#pragma once

#include <cstdint>

namespace ChibiOS {

struct BoardOutput {
    uint8_t chan;       // 0-based output number, 255 = none
    bool complementary; // driven from the timer channel's N output
    uint16_t line;      // pad line (port << 4 | pad)
};

struct RCOutput::BoardGroup {
    uint8_t timer;          // TIMn
    bool advanced;          // TIM1/TIM8: N outputs and main output enable
    BoardOutput outputs[4]; // by timer channel CH1..CH4
    bool has_update_dma;
    uint8_t dma_stream;   // 0-15 (DMA1 streams, then DMA2)
    uint8_t dma_channel;  // request channel of the update event
    uint8_t alt_function; // pin alternate function
};

constexpr uint16_t pad_line(uint8_t port, uint8_t pad)
{
    return uint16_t((port << 4) | pad);
}
constexpr uint8_t PORT_A = 0, PORT_B = 1, PORT_C = 2;
constexpr BoardOutput NO_PIN = {255, false, 0xFFFF};

// Reference: the board's pin table. Outputs 1 and 2 use TIM1's
// complementary outputs.
constexpr RCOutput::BoardGroup BOARD_GROUPS[RCOutput::NUM_GROUPS] = {
    // TIM2: out 4 CH4 PA3, out 5 CH3 PA2, out 6 CH2 PA1; DMA1 stream 7 channel 3
    {2,
     false,
     {NO_PIN,
      {5, false, pad_line(PORT_A, 1)},
      {4, false, pad_line(PORT_A, 2)},
      {3, false, pad_line(PORT_A, 3)}},
     true,
     7,
     3,
     1},
    // TIM8: out 7 CH4 PC9, out 8 CH3 PC8; DMA2 stream 1 channel 7
    {8,
     true,
     {NO_PIN, NO_PIN, {7, false, pad_line(PORT_C, 8)}, {6, false, pad_line(PORT_C, 9)}},
     true,
     8 + 1,
     7,
     3},
    // TIM1: out 1 CH3N PB1, out 2 CH2N PB0, out 3 CH1 PA8; DMA2 stream 5 channel 6
    {1,
     true,
     {{2, false, pad_line(PORT_A, 8)},
      {1, true, pad_line(PORT_B, 0)},
      {0, true, pad_line(PORT_B, 1)},
      NO_PIN},
     true,
     8 + 5,
     6,
     1},
};

constexpr uint16_t SAFETY_BUTTON_LINE = pad_line(PORT_C, 14); // high = pressed
constexpr uint16_t SAFETY_LED_LINE = pad_line(PORT_C, 15);

} // namespace ChibiOS
