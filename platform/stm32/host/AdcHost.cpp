/*
 * Simulates ADC conversions as events in the host kernel's time. A start schedules one event for
 * the moment the buffer would be full; that event fills the whole buffer at once, calls the end
 * callback and, for a circular group, schedules the next pass. Conversions start only in
 * ADC_READY, which adcStart() reaches from ADC_STOP. pending_event holds the outstanding event, 0
 * for none, so that a stop can cancel it.
 */
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/AdcHardware.hpp"

namespace stm32 {

ADCDriver ADCD1{ADC_STOP, nullptr, nullptr, 0, 0};

namespace {

constexpr uint32_t ADC_CLOCK_HZ = 21000000; // APB2 84 MHz / 4
constexpr uint32_t CONVERSION_CLOCKS = 12;  // 12-bit successive approximation

AdcHardware *g_hw = nullptr;

void schedule(ADCDriver *adcp);

void buffer_done(ADCDriver *adcp)
{
    // This event has fired; clearing its id first keeps a stop made inside the callback from
    // cancelling it.
    adcp->pending_event = 0;
    const ADCConversionGroup *grp = adcp->grpp;
    if (grp == nullptr || adcp->state != ADC_ACTIVE) {
        return;
    }
    for (uint32_t d = 0; d < adcp->depth; d++) {
        for (uint8_t c = 0; c < grp->num_channels; c++) {
            // Samples are interleaved by channel: with 3 channels, d = 2 and c = 1 land at index
            // 7.
            adcp->samples[d * grp->num_channels + c] = g_hw ? g_hw->sample(grp->channels[c]) : 0;
        }
    }
    if (grp->end_cb) {
        grp->end_cb(adcp);
    }
    // The callback may have stopped the conversion, so the state is checked again before another
    // pass.
    if (grp->circular && adcp->state == ADC_ACTIVE) {
        schedule(adcp);
    } else {
        adcp->state = ADC_READY;
    }
}

void schedule(ADCDriver *adcp)
{
    adcp->pending_event = HK_HostKernel::schedule_event(
        HK_HostKernel::now_us() + adc_buffer_time_us(*adcp->grpp, adcp->depth), "adc dma",
        [adcp] { buffer_done(adcp); });
}

} // namespace

void attach_adc_hardware(AdcHardware *hw)
{
    g_hw = hw;
}

uint32_t adc_buffer_time_us(const ADCConversionGroup &grp, uint32_t depth)
{
    // 84 sample cycles, 4 channels and depth 20 give 96 * 80 = 7680 clocks, or 365 µs rounded
    // down. Scaling by 1000000 needs the 64 bits.
    const uint64_t clocks =
        uint64_t(grp.sample_cycles + CONVERSION_CLOCKS) * grp.num_channels * depth;
    const uint32_t us = uint32_t(clocks * 1000000u / ADC_CLOCK_HZ);
    return us ? us : 1;
}

void adcInit()
{
    ADCD1 = ADCDriver{ADC_STOP, nullptr, nullptr, 0, 0};
}

void adcStart(ADCDriver *adcp)
{
    if (adcp->state == ADC_STOP) {
        adcp->state = ADC_READY;
    }
}

void adcStop(ADCDriver *adcp)
{
    adcStopConversion(adcp);
    adcp->state = ADC_STOP;
}

void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grp, adcsample_t *samples,
                        uint32_t depth)
{
    if (adcp->state != ADC_READY || grp == nullptr || samples == nullptr || depth == 0 ||
        grp->num_channels == 0 || grp->num_channels > ADCConversionGroup::MAX_CHANNELS) {
        return;
    }
    adcp->grpp = grp;
    adcp->samples = samples;
    adcp->depth = depth;
    adcp->state = ADC_ACTIVE;
    schedule(adcp);
}

void adcStopConversion(ADCDriver *adcp)
{
    if (adcp->pending_event) {
        HK_HostKernel::cancel_event(adcp->pending_event);
        adcp->pending_event = 0;
    }
    if (adcp->state == ADC_ACTIVE) {
        adcp->state = ADC_READY;
    }
}

} // namespace stm32
