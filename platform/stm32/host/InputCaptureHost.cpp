/*
 * Imitates a timer's two capture channels by watching pad levels. Each change on the configured
 * line is stamped in timer ticks, rising edges in ccr[0] and falling ones in ccr[1], and the
 * callback runs on the falling edge, when a high pulse is complete.
 */
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/InputCapture.hpp"
#include "platform/stm32/host/InputCaptureHost.hpp"
#include "platform/stm32/host/PadHardware.hpp"

namespace stm32 {

ICUDriver ICUD3{ICU_STOP, nullptr, {0, 0}, 0, {false, false}};

namespace {

class CaptureWatch : public PadObserver {
public:
    void pad_changed(ioline_t line, uint8_t level) override
    {
        ICUDriver *icup = &ICUD3;
        if (icup->state != ICU_ACTIVE || icup->config == nullptr || line != icup->config->line) {
            return;
        }
        const uint64_t ticks = HK_HostKernel::now_us() * icup->config->frequency_hz / 1000000u;
        const uint8_t ch = level ? 0 : 1;
        // The previous capture was not read through icu_read_ccr() in time; the flag stays until
        // icu_clear_overcapture().
        if (icup->unread[ch]) {
            icup->sr |= ch == 0 ? TIM_SR_CC1OF : TIM_SR_CC2OF;
        }
        // Wraps like a 16-bit counter: 70000 ticks are stored as 4464.
        icup->ccr[ch] = uint16_t(ticks);
        icup->unread[ch] = true;
        if (ch == 1 && icup->config->capture_cb) {
            icup->config->capture_cb(icup);
        }
    }
};

CaptureWatch g_watch;

} // namespace

void icuStartCapture(ICUDriver *icup, const ICUConfig *config)
{
    // Stopping first removes an earlier watch, so a restart does not register g_watch twice.
    icuStopCapture(icup);
    icup->config = config;
    icup->sr = 0;
    icup->unread[0] = icup->unread[1] = false;
    icup->state = ICU_ACTIVE;
    PadHardware::watch(&g_watch);
}

void icuStopCapture(ICUDriver *icup)
{
    if (icup->state == ICU_ACTIVE) {
        PadHardware::unwatch(&g_watch);
    }
    icup->state = ICU_STOP;
}

uint16_t icu_read_ccr(ICUDriver *icup, uint8_t channel)
{
    const uint8_t i = channel == 1 ? 0 : 1;
    icup->unread[i] = false;
    return icup->ccr[i];
}

uint16_t icu_read_sr(const ICUDriver *icup)
{
    return icup->sr;
}

void icu_clear_overcapture(ICUDriver *icup)
{
    icup->sr &= uint16_t(~(TIM_SR_CC1OF | TIM_SR_CC2OF));
}

void icu_host_inject_overcapture(ICUDriver *icup)
{
    icup->sr |= TIM_SR_CC2OF;
}

} // namespace stm32
