/*
 * Sums ADC samples in the DMA interrupt and turns them into averages on a thread. init() allocates
 * the buffers and starts the conversions, adc_callback() adds samples to _sums and _sample_count,
 * and _timer_tick() divides them, clears both and feeds the sources made by channel(). Sums and
 * count are shared with the interrupt and must change together.
 */
#include "board_port/AnalogIn.hpp"

#include <cstring>
#include <new>

namespace ChibiOS {

// Before C++17, indexing this static array with a run-time value needs an out-of-class definition
// to link.
constexpr uint8_t AnalogIn::PIN_FOR_CHANNEL[AnalogIn::NUM_CHANNELS];

namespace {

constexpr uint16_t SAMPLE_CYCLES = 480; // the longest sampling time
constexpr float RSSI_COUNTS_PER_VOLT = 4095.0f / 3.3f;

} // namespace

AnalogIn::~AnalogIn()
{
    for (AnalogSource *s : _sources) {
        delete s;
    }
}

void AnalogIn::init()
{
    const size_t sample_bytes = sizeof(stm32::adcsample_t) * NUM_CHANNELS * SAMPLES_PER_CHANNEL;
    _samples = static_cast<stm32::adcsample_t *>(chHeapAlloc(nullptr, sample_bytes));
    _sums = static_cast<uint32_t *>(chHeapAlloc(nullptr, sizeof(uint32_t) * NUM_CHANNELS));
    if (_samples == nullptr || _sums == nullptr) {
        _services.panic("Failed to allocate ADC DMA buffer");
        return;
    }
    memset(_samples, 0, sample_bytes);
    // The callback only ever adds, so the sums must start from 0.
    memset(_sums, 0, sizeof(uint32_t) * NUM_CHANNELS);
    _group.circular = true;
    _group.num_channels = NUM_CHANNELS;
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        _group.channels[i] = PIN_FOR_CHANNEL[i];
    }
    _group.sample_cycles = SAMPLE_CYCLES;
    _group.end_cb = &AnalogIn::adc_callback;
    // The static callback finds its object through this pointer.
    _group.user = this;
    _last_update_us = port_micros64();
    stm32::adcStart(&stm32::ADCD1);
    stm32::adcStartConversion(&stm32::ADCD1, &_group, _samples, SAMPLES_PER_CHANNEL);
}

void AnalogIn::adc_callback(stm32::ADCDriver *adcp)
{
    AnalogIn *self = static_cast<AnalogIn *>(adcp->grpp->user);
    for (uint8_t d = 0; d < SAMPLES_PER_CHANNEL; d++) {
        for (uint8_t c = 0; c < NUM_CHANNELS; c++) {
            // Samples are interleaved by channel: with 4 channels, d = 2 and c = 3 is index 11.
            self->_sums[c] += adcp->samples[d * NUM_CHANNELS + c];
        }
    }
    // Counts samples per channel, not in total, so one count divides every channel's sum.
    self->_sample_count += SAMPLES_PER_CHANNEL;
}

HK_HAL::AnalogSource *AnalogIn::channel(int16_t n)
{
    for (AnalogSource *&slot : _sources) {
        if (slot == nullptr) {
            // If the allocation fails the slot stays null and a later call can use it.
            slot = new (std::nothrow) AnalogSource(n);
            return slot;
        }
    }
    _services.console("Out of analog channels\n");
    return nullptr;
}

void AnalogIn::_timer_tick()
{
    const uint64_t now = port_micros64();
    if (_sums == nullptr || now - _last_update_us < UPDATE_INTERVAL_US) {
        return;
    }
    _last_update_us = now;
    float averages[NUM_CHANNELS];
    // Keeps the ADC interrupt from adding between reading and clearing, which would lose samples
    // or leave sums and count out of step.
    chSysLock();
    for (uint8_t c = 0; c < NUM_CHANNELS; c++) {
        averages[c] = _sample_count ? float(_sums[c]) / float(_sample_count) : 0.0f;
        _sums[c] = 0;
    }
    _sample_count = 0;
    chSysUnlock();
    // This is 0 here, under the 3 V limit in _add_value(), so ratiometric values equal the plain
    // ones.
    const float vcc = board_voltage();
    for (AnalogSource *s : _sources) {
        if (s == nullptr) {
            continue;
        }
        for (uint8_t c = 0; c < NUM_CHANNELS; c++) {
            if (s->pin() == PIN_FOR_CHANNEL[c]) {
                s->_add_value(averages[c], vcc);
            }
        }
        if (s->pin() == AnalogSource::PIN_RSSI) {
            // No RSSI input on this board: its voltage is 0.
            s->_add_value(0.0f * RSSI_COUNTS_PER_VOLT, vcc);
        }
    }
}

} // namespace ChibiOS
