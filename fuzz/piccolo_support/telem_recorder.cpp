// The backend's calls recorded for the Piccolo device-record harness (see
// telem_recorder.hpp). The store itself is never built: the backend keeps
// a reference to it that these calls never use.
#include "fuzz/piccolo_support/telem_recorder.hpp"

namespace piccolo_fuzz {

namespace {
TelemCall g_call;
alignas(16) unsigned char g_store[16];
} // namespace

TelemCall &last_call()
{
    return g_call;
}

void reset_calls()
{
    g_call = TelemCall{};
}

} // namespace piccolo_fuzz

HK_ESC_Telem_Backend::HK_ESC_Telem_Backend()
    : _frontend(*reinterpret_cast<HK_ESC_Telem *>(piccolo_fuzz::g_store))
{
}

void HK_ESC_Telem_Backend::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    piccolo_fuzz::TelemCall &c = piccolo_fuzz::last_call();
    c.rpm = true;
    c.index = esc_index;
    c.rpm_value = new_rpm;
    c.error_rate = error_rate;
    c.calls++;
}

void HK_ESC_Telem_Backend::update_telem_data(uint8_t esc_index, const TelemetryData &new_data,
                                             uint16_t mask)
{
    piccolo_fuzz::TelemCall &c = piccolo_fuzz::last_call();
    c.telem = true;
    c.index = esc_index;
    c.data = new_data;
    c.mask = mask;
    c.calls++;
}
