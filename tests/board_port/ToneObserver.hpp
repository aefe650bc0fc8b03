// ToneObserver (tests): what the buzzer on TIM5 channel 1 (PA0) plays,
// read from the timer's registers as a scope on the pin would see it: frequency =
// input clock / (PSC + 1) / (ARR + 1), duty = CCR1 / (ARR + 1), silent when
// the channel's output is disabled or its compare value is 0.
//
// Any context; reads only.
#pragma once

namespace board_test {

class ToneObserver
{
public:
    static constexpr unsigned TIMER = 5;

    // 0 when silent.
    static float frequency_hz();
    // 0..1; 0 when silent.
    static float duty();
};

} // namespace board_test
