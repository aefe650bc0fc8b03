/*
 * Turns vehicle readings into GHST telemetry frames, driven by two static hooks that the receiver
 * decoder calls. The frame hook learns from link statistics whether the current RF mode carries
 * telemetry, and stores that in _packet_ready. The send hook runs the base scheduler, which calls
 * back into process_packet; the chosen calc method fills _payload and sets _frame_ready, and
 * build_frame then copies the result out. Both hooks get the object through get_singleton, so
 * install must have supplied a state first, and nothing is sent until link statistics have
 * reported a suitable mode.
 */
#include "gcs/rctelem/HK_GHST_Telem.hpp"

#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

HK_RCTelemetryState *g_state = nullptr;
HK_GHST_Telem *g_telem = nullptr;

// The decoder's seam, forwarding to the object's static hooks.
class DecoderHook final : public HK_RCProtocol_GHST::GhostTelemetry {
public:
    bool process_frame(uint8_t type) override { return HK_GHST_Telem::process_frame(type); }
    bool get_telem_data(uint8_t *buf, uint8_t size, bool rc_recent) override
    {
        return HK_GHST_Telem::get_telem_data(buf, size, rc_recent);
    }
};
// Static storage keeps the pointer given to the decoder valid for the whole run.
DecoderHook g_hook;

// Starting weights and minimum periods, ms, by kind.
struct Start {
    uint32_t weight_ms;
    uint32_t min_period_ms;
};
// Rows follow the order of Kind, because a row's position becomes its scheduler index: row 0 is
// MAGBARO, row 1 NONE. Inserting or moving a row means changing Kind too.
const Start START[] = {{50, 120}, {200, 1000}, {1300, 500}, {550, 280}, {550, 280}};

} // namespace

HK_GHST_Telem::HK_GHST_Telem(HK_RCTelemetryState &state) : HK_RCTelemetry(state) {}

void HK_GHST_Telem::install(HK_RCTelemetryState *state)
{
    // The state is stored before the hook goes in, so the first hook call already finds it. An
    // object that exists already keeps the reference it was built with.
    g_state = state;
    HK_RCProtocol_GHST::install_telemetry(state != nullptr ? &g_hook : nullptr);
}

HK_GHST_Telem *HK_GHST_Telem::get_singleton()
{
    // Only creation depends on being disarmed; an existing object is returned in flight too. After
    // a failed allocation the pointer stays null and the next call tries again.
    if (g_telem == nullptr && g_state != nullptr && !g_state->armed()) {
        g_telem = new (std::nothrow) HK_GHST_Telem(*g_state);
        if (g_telem != nullptr) {
            (void)g_telem->init();
        }
    }
    return g_telem;
}

void HK_GHST_Telem::destroy_singleton()
{
    delete g_telem;
    g_telem = nullptr;
}

bool HK_GHST_Telem::init()
{
    // Without an assigned port the scheduler gets no entries, so every run returns NO_PACKET and
    // get_telem_data gives false.
    if (!_state.rc_input_port_assigned()) {
        return true;
    }
    return HK_RCTelemetry::init();
}

void HK_GHST_Telem::setup_wfq_scheduler()
{
    for (const Start &s : START) {
        add_scheduler_entry(s.weight_ms, s.min_period_ms);
    }
}

bool HK_GHST_Telem::is_packet_ready(uint8_t packet, bool queue_empty)
{
    (void)packet;
    (void)queue_empty;
    // One answer for all kinds: in an RF mode without telemetry no kind is picked or stamped, so
    // their waiting times keep growing until the mode changes.
    return _packet_ready;
}

bool HK_GHST_Telem::process_frame(uint8_t frame_type)
{
    HK_GHST_Telem *t = get_singleton();
    if (t == nullptr) {
        return false;
    }
    if (frame_type == TYPE_LINK_STATS) {
        const HK_RCTelemetryState::GhostLink link = t->_state.ghost_link();
        const uint8_t m = link.present ? link.rf_mode : 15;
        // Set before process_rf_mode_changes runs, because the link rate text there reports this
        // flag as ON or OFF.
        t->_packet_ready = link.present && (m == 5 || m == 6 || m == 8 || m == 10);
        (void)t->process_rf_mode_changes();
    }
    return true;
}

bool HK_GHST_Telem::process_rf_mode_changes()
{
    const HK_RCTelemetryState::GhostLink link = _state.ghost_link();
    // A receiver without its own port counts as success, but gets no texts and keeps its present
    // rate table.
    if (!link.present || !link.own_port) {
        return true;
    }
    if (!link.detected || !link.port_initialised) {
        return false;
    }
    const uint32_t now_ms = _state.millis();
    const uint32_t options = _state.rc_options();
    char text[64];
    if (!_rf_checked && !link.port_dma) {
        snprintf(text, sizeof(text), "%s: running on non-DMA serial port", "GHST");
        _state.send_text(SEVERITY_WARNING, text);
    }
    const bool lq_as_rssi = (options & OPTION_LQ_AS_RSSI) != 0;
    // Announced on the first pass and whenever the option is toggled; the five-second limit below
    // does not hold this text back.
    if (!_rf_checked || lq_as_rssi != _lq_as_rssi) {
        snprintf(text, sizeof(text), "%s: RSSI now displays %s", "GHST",
                 lq_as_rssi ? " as LQ" : "normally");
        _state.send_text(SEVERITY_INFO, text);
        _lq_as_rssi = lq_as_rssi;
    }
    const bool high_rate = link.rf_mode == 6 || link.rf_mode == 10;
    // The first pass goes straight through; later ones wait 5000 ms, so a mode that flips quickly
    // cannot flood the texts. The unsigned difference stays right when the clock wraps.
    if (_rf_checked && now_ms - _last_rf_check_ms < RF_MODE_CHECK_MS) {
        return true;
    }
    if ((options & OPTION_HIDE_RATE_TEXT) == 0 && link.rf_mode != _last_rf_mode) {
        snprintf(text, sizeof(text), "%s: Link rate %dHz, Telemetry %s", "GHST",
                 int(link.link_rate_hz), _packet_ready ? "ON" : "OFF");
        _state.send_text(SEVERITY_INFO, text);
    }
    // Compares with the class of the previous check, so _high_rate may be updated only afterwards.
    // As it starts false, the START values stay in force until the first high-rate mode is seen.
    if (high_rate != _high_rate) {
        update_custom_telemetry_rates(link.rf_mode);
    }
    _rate_at_check = avg_packet_rate();
    _high_rate = high_rate;
    _last_rf_mode = link.rf_mode;
    _last_rf_check_ms = now_ms;
    _rf_checked = true;
    return true;
}

void HK_GHST_Telem::update_custom_telemetry_rates(uint8_t rf_mode)
{
    // Weights are the same in both classes; only the minimum periods differ. In a high-rate mode
    // each GPS kind may go every 500 ms, otherwise every 1000 ms.
    set_weight(MAGBARO, 1000);
    set_weight(BATTERY, 1000);
    set_weight(GPS_PRIMARY, 550);
    set_weight(GPS_SECONDARY, 550);
    const bool high = rf_mode == 6 || rf_mode == 10;
    set_min_period(MAGBARO, high ? 1000 : 3000);
    set_min_period(BATTERY, high ? 1000 : 2000);
    set_min_period(GPS_PRIMARY, high ? 500 : 1000);
    set_min_period(GPS_SECONDARY, high ? 500 : 1000);
}

bool HK_GHST_Telem::get_telem_data(uint8_t *frame, uint8_t size, bool is_tx_active)
{
    HK_GHST_Telem *t = get_singleton();
    if (t == nullptr) {
        return false;
    }
    memset(t->_payload, 0, sizeof(t->_payload));
    t->_is_tx_active = is_tx_active;
    // Cleared before the scheduler runs, so a slot in which nothing is built returns false instead
    // of sending the previous frame again.
    t->_frame_ready = false;
    (void)t->run_wfq_scheduler(true);
    return t->build_frame(frame, size);
}

bool HK_GHST_Telem::build_frame(uint8_t *frame, uint8_t size)
{
    // With the 10-byte payload the buffer needs 3 + 10 = 13 bytes. On failure the buffer is left
    // untouched and the pending frame is dropped.
    if (!_frame_ready || frame == nullptr || size < 3U + _payload_len) {
        _frame_ready = false;
        return false;
    }
    frame[0] = FRAME_ADDRESS;
    // The length counts the type, the payload and one byte more, though not the address or itself:
    // 10 + 2 = 12.
    frame[1] = uint8_t(_payload_len + 2);
    frame[2] = _frame_type;
    memcpy(&frame[3], _payload, _payload_len);
    _frame_ready = false;
    return true;
}

void HK_GHST_Telem::process_packet(uint8_t packet)
{
    // Fields a frame leaves unset (no home, say) go out as 0, never as what
    // the previous frame held.
    memset(_payload, 0, sizeof(_payload));
    switch (packet) {
    case MAGBARO:
        calc_attitude();
        break;
    case BATTERY:
        calc_battery();
        break;
    case GPS_PRIMARY:
        calc_gps_primary();
        break;
    case GPS_SECONDARY:
        calc_gps_secondary();
        break;
    // NONE ends here: it can win a slot and is stamped as sent, but leaves _frame_ready false, so
    // that slot stays silent.
    default:
        break;
    }
}

void HK_GHST_Telem::put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void HK_GHST_Telem::put_i32(uint8_t *p, int32_t v)
{
    // Shifting the unsigned form sends negative coordinates as two's complement, low byte first.
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

uint16_t HK_GHST_Telem::clamp_u16(float v)
{
    // NaN and negatives give 0; above the field's range its largest value.
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 65535.0f) {
        return 65535;
    }
    return uint16_t(lroundf(v));
}

void HK_GHST_Telem::calc_attitude()
{
    float heading = _state.heading_deg();
    if (!std::isfinite(heading)) {
        heading = 0.0f;
    }
    // Brings the heading into -180..180: 270 becomes -90, and 540 first becomes 180 and stays
    // there.
    heading = fmodf(heading, 360.0f);
    if (heading > 180.0f) {
        heading -= 360.0f;
    } else if (heading < -180.0f) {
        heading += 360.0f;
    }
    float alt = _state.baro_altitude_m();
    // Limiting to the int16_t range keeps the conversion below defined; NaN and infinities go out
    // as 0.
    alt = std::isfinite(alt) ? (alt > 32767.0f ? 32767.0f : (alt < -32768.0f ? -32768.0f : alt))
                             : 0.0f;
    // Going through int16_t keeps the sign bits: -90 is sent as 0xFFA6.
    put_u16(&_payload[0], uint16_t(int16_t(lroundf(heading))));
    put_u16(&_payload[2], uint16_t(int16_t(lroundf(alt))));
    // Vertical speed (bytes 2..3 after the altitude) and three bytes stay 0.
    _payload[9] = 3;
    _payload_len = PAYLOAD_LEN;
    _frame_type = TYPE_MAGBARO;
    _frame_ready = true;
}

void HK_GHST_Telem::calc_battery()
{
    const HK_RCTelemetryState::Battery b = _state.battery();
    // Hundredths of a volt: 12.6 V gives 1260, sent as EC 04. Current uses the same scale, and a
    // reading the monitor lacks goes out as 0.
    put_u16(&_payload[0], clamp_u16(b.voltage_v * 100.0f));
    put_u16(&_payload[2], b.has_current ? clamp_u16(b.current_a * 100.0f) : 0);
    put_u16(&_payload[4], b.has_consumed ? clamp_u16(b.consumed_mah * 100.0f) : 0);
    const uint16_t board = clamp_u16(_state.board_voltage_v() * 10.0f);
    // One byte in tenths of a volt: 5.0 V gives 50, and anything above 25.5 V stays at 255.
    _payload[6] = uint8_t(board > 255 ? 255 : board);
    _payload_len = PAYLOAD_LEN;
    _frame_type = TYPE_BATTERY;
    _frame_ready = true;
}

void HK_GHST_Telem::calc_gps_primary()
{
    const HK_RCTelemetryState::Gps g = _state.gps();
    put_i32(&_payload[0], g.lat_e7);
    put_i32(&_payload[4], g.lon_e7);
    int32_t alt_m = g.alt_cm / 100;
    alt_m = alt_m < 0 ? 0 : (alt_m > 5000 ? 5000 : alt_m);
    // The offset follows the clamp to 0..5000 m, so the field holds 1000..6000: 12345 cm becomes
    // 123 m and is sent as 1123, while heights below sea level are sent as 1000.
    put_u16(&_payload[8], uint16_t(alt_m + 1000));
    _payload_len = PAYLOAD_LEN;
    _frame_type = TYPE_GPS_PRIMARY;
    _frame_ready = true;
}

void HK_GHST_Telem::calc_gps_secondary()
{
    const HK_RCTelemetryState::Gps g = _state.gps();
    put_u16(&_payload[0], clamp_u16(g.ground_speed_m_s * 100000.0f / 3600.0f));
    put_u16(&_payload[2], clamp_u16(g.ground_course_deg * 100.0f));
    _payload[4] = g.num_sats;
    const HK_RCTelemetryState::Home h = _state.home();
    // Without a valid home, distance and bearing keep the zeros that process_packet wrote.
    if (h.valid) {
        // Whole metres, then tens of metres: the field's largest is 655350 m.
        const float d = h.distance_m > 0.0f ? h.distance_m : 0.0f;
        const uint32_t m = d >= 655350.0f ? 655350U : uint32_t(d);
        put_u16(&_payload[5], uint16_t(m / 10U));
        const int32_t bearing = h.bearing_cd < 0 ? 0 : h.bearing_cd;
        // Tenths of a degree: 35999 becomes 3599.
        put_u16(&_payload[7], uint16_t(bearing / 10));
    }
    // Fix flag: a status of 2 or higher gives 1.
    _payload[9] = g.status >= 2 ? 1 : 0;
    _payload_len = PAYLOAD_LEN;
    _frame_type = TYPE_GPS_SECONDARY;
    _frame_ready = true;
}
