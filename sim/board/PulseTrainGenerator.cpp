/*
 * Plays PPM frames as a chain of kernel events, each setting the level of one segment and
 * scheduling the end of that segment. start_ppm() checks the whole frame before it stops a running
 * train, so a refused call leaves the old train going.
 */
#include "sim/board/PulseTrainGenerator.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/InputCaptureHost.hpp"
#include "platform/stm32/host/PadHardware.hpp"

namespace sim {

PulseTrainGenerator::PulseTrainGenerator(stm32::ioline_t line) : _line(line)
{
    stm32::PadHardware::drive_input(_line, 1);
}

PulseTrainGenerator::~PulseTrainGenerator()
{
    stop();
}

bool PulseTrainGenerator::start_ppm(const uint16_t *channels_us, uint8_t n, uint32_t frame_us)
{
    if (channels_us == nullptr || n == 0 || n > MAX_CHANNELS) {
        return false;
    }
    // One pulse width for the sync pulse and one as the shortest gap, so the subtraction in
    // segment_us() cannot go below zero.
    uint32_t total = PULSE_US * 2u;
    for (uint8_t i = 0; i < n; i++) {
        if (channels_us[i] <= PULSE_US) {
            return false;
        }
        total += channels_us[i];
    }
    if (total > frame_us) {
        return false;
    }
    stop();
    for (uint8_t i = 0; i < n; i++) {
        _channels[i] = channels_us[i];
    }
    _n = n;
    _frame_us = frame_us;
    _segment = 0;
    _level = 1;
    _next_us = HK_HostKernel::now_us() + 1;
    _event = HK_HostKernel::schedule_event(_next_us, "ppm edge", [this] { step(); });
    return true;
}

void PulseTrainGenerator::stop()
{
    if (_event) {
        HK_HostKernel::cancel_event(_event);
        _event = 0;
    }
}

// Segments of a frame: low pulse and high rest for each channel, then the
// sync pulse and the gap to the end of the frame.
uint32_t PulseTrainGenerator::segment_us(uint16_t index) const
{
    // Eight channels of 1500 in a 20000 frame give 400 and 1100 for each channel, then index 16 is
    // the 400 sync pulse and index 17 the gap of 7600.
    const uint8_t slot = uint8_t(index / 2);
    if (index % 2 == 0) {
        return PULSE_US;
    }
    if (slot < _n) {
        return _channels[slot] - PULSE_US;
    }
    uint32_t used = PULSE_US;
    for (uint8_t i = 0; i < _n; i++) {
        used += _channels[i];
    }
    return _frame_us - used;
}

void PulseTrainGenerator::step()
{
    _event = 0;
    _level = (_segment % 2 == 0) ? 0 : 1;
    // A request waits for a low segment and is used up there, before the pad is driven.
    if (_level == 0 && _overcapture) {
        _overcapture = false;
        stm32::icu_host_inject_overcapture(&stm32::ICUD3);
    }
    stm32::PadHardware::drive_input(_line, _level);
    _next_us += segment_us(_segment);
    _segment++;
    if (_segment >= uint16_t(2 * (_n + 1))) {
        _segment = 0;
        _frames++;
    }
    _event = HK_HostKernel::schedule_event(_next_us, "ppm edge", [this] { step(); });
}

} // namespace sim
