/*
 * Connects the RC protocol front end to the clock, the channel settings, the logger and the pulse
 * capture, and builds the single front end on these services. Log records and capture requests are
 * dropped while their target does not exist.
 */
#include "io/rc/HK_RCInputServices.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCInput.hpp"
#include "io/rc/RC_Channels.hpp"

uint32_t HK_RCInputServices::micros()
{
    return HK_HAL::micros();
}

uint64_t HK_RCInputServices::micros64()
{
    return HK_HAL::micros64();
}

uint32_t HK_RCInputServices::millis()
{
    return HK_HAL::millis();
}

uint32_t HK_RCInputServices::rc_protocols()
{
    return RC_Channels::enabled_protocols();
}

uint32_t HK_RCInputServices::rc_options()
{
    return RC_Channels::options_now();
}

void HK_RCInputServices::log_frame(const FrameRecord &r)
{
    HK_Logger *logger = HK::logger();
    if (logger == nullptr) {
        return;
    }
    // Names, format letters and arguments must match in number and order, 14 of each; a new field
    // has to go into all three.
    logger->WriteStreaming("RCDA", "TimeUS,TS,Prot,Len,U0,U1,U2,U3,U4,U5,U6,U7,U8,U9",
                           "QIBBIIIIIIIIII", r.time_us, unsigned(r.timestamp), unsigned(r.protocol),
                           unsigned(r.length), unsigned(r.words[0]), unsigned(r.words[1]),
                           unsigned(r.words[2]), unsigned(r.words[3]), unsigned(r.words[4]),
                           unsigned(r.words[5]), unsigned(r.words[6]), unsigned(r.words[7]),
                           unsigned(r.words[8]), unsigned(r.words[9]));
}

void HK_RCInputServices::pulse_input_enable(bool enable)
{
    if (hal.rcin != nullptr) {
        hal.rcin->pulse_input_enable(enable);
    }
}

void HK_RCInputServices::panic(const char *msg)
{
    // The "%s" keeps percent signs in msg from being read as formats.
    HK_HAL::panic("%s", msg);
}

HK_RCProtocol &HK::RC()
{
    // Declared before the front end that is built on it, so it is constructed first and destroyed
    // last.
    static HK_RCInputServices services;
    static HK_RCProtocol frontend(services);
    return frontend;
}
