// ToneRecorder: what the buzzer on TIM5 channel 1 (PA0) plays over a run,
// as a scope on the pin would record it. Told of every write to TIM5's
// PSC, ARR, CCR1 and CCER (through OutputTimerModel's timer observers),
// it works out the tone after each: frequency = input clock / (PSC + 1)
// / (ARR + 1), duty = CCR1 / (ARR + 1), silent while the channel's output
// is disabled or its compare value is 0; each change of tone closes the
// note before it. A write that leaves the tone as it was is no change.
//
// Kernel context (the timer write callback); reads the virtual clock.
#pragma once

#include "sim/board/OutputTimerModel.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class ToneRecorder final : public TimerWriteObserver {
public:
    static constexpr uint8_t TIMER = 5;

    struct Note {
        uint64_t start_us;
        uint64_t end_us;     // 0 while it still sounds
        double frequency_hz; // 0: silence
        double duty;         // 0..1
    };

    void timer_written(uint8_t tim, stm32::TimReg reg, uint32_t value) override;
    // Closes the last note at now_us (the end of a run).
    void finish(uint64_t now_us);
    // Every sound and silence since the first tone, in order.
    const std::vector<Note> &notes() const { return _notes; }

private:
    std::vector<Note> _notes;
};

} // namespace sim
