/*
 * Passes each source's RPM and telemetry pushes on to the one store, whose reference is bound when
 * the source is constructed, and judges a record's age against a 5 s limit.
 */
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"

#include "hal/HK_HAL_System.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"

namespace {

constexpr uint32_t TELEMETRY_STALE_MS = 5000;

HK_ESC_Telem &bound_frontend()
{
    HK_ESC_Telem *f = HK::esc_telem();
    if (f == nullptr) {
        HK_HAL::panic("No ESC frontend");
    }
    return *f;
}

} // namespace

bool HK_ESC_Telem_Backend::TelemetryData::stale(uint32_t now_ms) const
{
    if (last_update_ms == 0) {
        return true;
    }
    if (now_ms == 0) {
        now_ms = HK_HAL::millis();
        // An update stamped 1 against a clock still at 0 would give 0 - 1 = 4294967295 ms and
        // count as stale; 1 makes the age 0.
        if (now_ms == 0) {
            now_ms = 1; // as the store stamps an update in the first millisecond
        }
    }
    return now_ms - last_update_ms > TELEMETRY_STALE_MS;
}

HK_ESC_Telem_Backend::HK_ESC_Telem_Backend() : _frontend(bound_frontend()) {}

void HK_ESC_Telem_Backend::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    _frontend.update_rpm(esc_index, new_rpm, error_rate);
}

void HK_ESC_Telem_Backend::update_telem_data(uint8_t esc_index, const TelemetryData &new_data,
                                             uint16_t mask)
{
    _frontend.update_telem_data(esc_index, new_data, mask);
}
