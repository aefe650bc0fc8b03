// ADC1 of the STM32F405 as the board port drives it: a conversion group
// (channels in order, sampling time, circular mode, end-of-buffer callback)
// converted by DMA into a caller's buffer of depth x channels samples,
// over and over in circular mode. The callback runs in interrupt context
// each time the whole buffer has been filled.
//
// Counts are 12-bit (0-4095) over 0-3.3 V. Channels 10, 11, 12 and 15 are
// PC0, PC1, PC2 and PC5 on this chip.
//
// On the host the conversions read the AdcHardware attached with
// attach_adc_hardware() (platform/stm32/host/AdcHardware.hpp); without one
// every sample is 0.
#pragma once

#include <cstdint>

namespace stm32 {

using adcsample_t = uint16_t;
struct ADCDriver;

struct ADCConversionGroup {
    static constexpr uint8_t MAX_CHANNELS = 16;
    bool circular;
    uint8_t num_channels;
    uint8_t channels[MAX_CHANNELS];  // in conversion order
    uint16_t sample_cycles;          // 3 to 480 ADC clocks per sample
    void (*end_cb)(ADCDriver *adcp); // interrupt context; may be null
    void *user;                      // for the callback
};

enum ADCState : uint8_t { ADC_STOP = 0, ADC_READY = 1, ADC_ACTIVE = 2 };

struct ADCDriver {
    uint8_t state;
    const ADCConversionGroup *grpp;
    adcsample_t *samples;
    uint32_t depth;
    uint64_t pending_event; // host: the next buffer completion
};

extern ADCDriver ADCD1;

// Resets the driver record (stopped, nothing converting). Start-up only.
void adcInit();
void adcStart(ADCDriver *adcp);
void adcStop(ADCDriver *adcp);
// Starts converting grp into samples (depth x num_channels entries; kept,
// must stay valid until adcStopConversion). Thread context.
void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grp, adcsample_t *samples,
                        uint32_t depth);
void adcStopConversion(ADCDriver *adcp);

} // namespace stm32
