/*
 * Works the tone out again from the timer's registers after each relevant write and keeps a list
 * of notes without gaps, each starting at the time the one before it ended.
 */
#include "sim/board/ToneRecorder.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

void ToneRecorder::timer_written(uint8_t tim, stm32::TimReg reg, uint32_t value)
{
    (void)value;
    using stm32::TimReg;
    if (tim != TIMER ||
        (reg != TimReg::PSC && reg != TimReg::ARR && reg != TimReg::CCR1 && reg != TimReg::CCER)) {
        return;
    }
    const double psc = double(stm32::tim_reg_read(TIMER, TimReg::PSC));
    const double arr = double(stm32::tim_reg_read(TIMER, TimReg::ARR));
    const uint32_t ccr = stm32::tim_reg_read(TIMER, TimReg::CCR1);
    const bool on = (stm32::tim_reg_read(TIMER, TimReg::CCER) & stm32::TIM_CCER_CCE(0)) != 0;
    double f = 0.0, duty = 0.0;
    if (on && ccr != 0) {
        // With an 84 MHz input, PSC 83 and ARR 999 give 1 kHz; CCR1 500 is then a duty of 0.5.
        f = double(stm32::tim_input_clock_hz(TIMER)) / (psc + 1.0) / (arr + 1.0);
        duty = double(ccr) / (arr + 1.0);
    }
    // Silence before the first tone is not recorded. Exact comparison works because equal register
    // values give equal doubles.
    if (_notes.empty() ? f == 0.0
                       : (_notes.back().frequency_hz == f && _notes.back().duty == duty)) {
        return;
    }
    const uint64_t now = HK_HostKernel::now_us();
    if (!_notes.empty()) {
        _notes.back().end_us = now;
    }
    _notes.push_back({now, 0, f, duty});
}

void ToneRecorder::finish(uint64_t now_us)
{
    if (!_notes.empty() && _notes.back().end_us == 0) {
        _notes.back().end_us = now_us;
    }
}

} // namespace sim
