// The chip's ADC. The register driver is not built yet: conversions start
// and stop as the callers expect, but no buffer is ever filled and the end
// callback never runs, so analog inputs keep their initial readings.
#include "platform/stm32/Adc.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

ADCDriver ADCD1{ADC_STOP, nullptr, nullptr, 0, 0};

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
    adcp->state = ADC_STOP;
}

void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grp, adcsample_t *samples,
                        uint32_t depth)
{
    adcp->grpp = grp;
    adcp->samples = samples;
    adcp->depth = depth;
    adcp->state = ADC_ACTIVE;
}

void adcStopConversion(ADCDriver *adcp)
{
    adcp->state = ADC_READY;
}

} // namespace stm32

#endif
