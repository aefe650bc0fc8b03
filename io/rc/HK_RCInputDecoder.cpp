#include "io/rc/HK_RCInputDecoder.hpp"

#include "io/rc/HK_RCInputServices.hpp"

void HK_RCInputDecoder::init()
{
    HK::RC().init();
}

void HK_RCInputDecoder::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    // The board pairs each low level with the high that follows it (s0
    // low, s1 high); the decoders take a high with the low that follows.
    // PPM sees the same sums either way.
    HK::RC().process_pulse(_last_high_us, width_s0);
    _last_high_us = width_s1;
}

bool HK_RCInputDecoder::new_input()
{
    return HK::RC().new_input();
}

uint8_t HK_RCInputDecoder::num_channels()
{
    return HK::RC().num_channels();
}

void HK_RCInputDecoder::read(uint16_t *values, uint8_t n)
{
    HK::RC().read(values, n);
}

int16_t HK_RCInputDecoder::get_RSSI()
{
    return HK::RC().get_RSSI();
}

int16_t HK_RCInputDecoder::get_rx_link_quality()
{
    return HK::RC().get_rx_link_quality();
}

const char *HK_RCInputDecoder::protocol_name()
{
    return HK::RC().protocol_name();
}

bool HK_RCInputDecoder::locked_from_serial()
{
    return HK::RC().locked_from_serial();
}

void HK_RCInputDecoder::start_bind()
{
    HK::RC().start_bind();
}
