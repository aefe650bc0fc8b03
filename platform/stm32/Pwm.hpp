// A PWM driver over one timer: the counter clock and period of its
// configuration, and per channel an output mode and a compare value. The
// servo output driver builds its pulse trains on it and writes the timer's
// other registers (event generation, DMA burst) directly
// (platform/stm32/TimerRegisters.hpp).
//
// The driver is plain register programming, so the same code runs on the
// chip and, against the in-memory registers, on the host. Calling context:
// threads, or with the kernel lock held; no call blocks.
#pragma once

#include "platform/stm32/TimerRegisters.hpp"

#include <cstdint>

namespace stm32 {

// Channel output modes.
constexpr uint32_t PWM_OUTPUT_DISABLED = 0x00;
constexpr uint32_t PWM_OUTPUT_ACTIVE_HIGH = 0x01;
constexpr uint32_t PWM_OUTPUT_ACTIVE_LOW = 0x02;
constexpr uint32_t PWM_OUTPUT_MASK = 0x0F;
constexpr uint32_t PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH = 0x10;
constexpr uint32_t PWM_COMPLEMENTARY_OUTPUT_ACTIVE_LOW = 0x20;
constexpr uint32_t PWM_COMPLEMENTARY_OUTPUT_MASK = 0xF0;

constexpr uint8_t PWM_CHANNELS = 4;

struct PWMChannelConfig {
    uint32_t mode; // PWM_OUTPUT_* | PWM_COMPLEMENTARY_OUTPUT_*
};

struct PWMConfig {
    uint32_t frequency; // counter clock, Hz
    uint32_t period;    // counts per cycle; 0 = one-shot
    PWMChannelConfig channels[PWM_CHANNELS];
    uint32_t dier; // TIMx_DIER value (TIM_DIER_UDE)
};

enum class PWMState : uint8_t { STOP, READY };

struct PWMDriver {
    uint8_t timer; // timer number (1 = TIM1)
    PWMState state;
    const PWMConfig *config; // borrowed while started
    uint32_t period;         // current period in counts
};

// Programs and starts the timer from config (kept by pointer; it must stay
// valid while started): prescaler = input clock / frequency - 1, the
// channel modes and polarities, the period, the update DMA enable, and
// the main output on advanced timers. All compare values start at 0.
void pwmStart(PWMDriver *pwmp, const PWMConfig *config);
// Stops the counter and disables every output.
void pwmStop(PWMDriver *pwmp);
// A new period in counts (0: one-shot), effective from the next update.
void pwmChangePeriod(PWMDriver *pwmp, uint32_t period);
// Compare value of channel ch (0-based) in counts.
void pwmEnableChannel(PWMDriver *pwmp, uint8_t ch, uint32_t width);
// Compare value 0: the output stays inactive.
void pwmDisableChannel(PWMDriver *pwmp, uint8_t ch);

} // namespace stm32
