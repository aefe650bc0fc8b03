// GHST telemetry under any link frames and any vehicle state: the input
// sets the readings (any float bits, NaN and infinities included), then
// runs frames of any type, RF mode and option bits through process_frame,
// each followed by a frame request (get_telem_data) at a clock the input
// advances, and texts of any bytes into the queue. Traps on a frame
// larger than its record, a write past the room given, a frame the
// decoder could not send, or a text record overrun.

#include "gcs/rctelem/HK_GHST_Telem.hpp"
#include "tests/support/NullHAL.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class Reader {
public:
    Reader(const uint8_t *d, size_t n) : _d(d), _n(n) {}
    bool more() const { return _i < _n; }
    uint8_t u8() { return _i < _n ? _d[_i++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            v |= uint32_t(u8()) << (8 * k);
        }
        return v;
    }
    float f32()
    {
        const uint32_t bits = u32();
        float v;
        memcpy(&v, &bits, sizeof(v));
        return v;
    }

private:
    const uint8_t *_d;
    size_t _n;
    size_t _i = 0;
};

class State : public HK_RCTelemetryState {
public:
    explicit State(Reader &r) : _r(r) {}
    uint32_t now_ms = 0;
    uint32_t options = 0;
    GhostLink link;
    uint32_t millis() override { return now_ms; }
    bool armed() override { return false; }
    uint32_t rc_options() override { return options; }
    bool rc_input_port_assigned() override { return true; }
    const char *firmware_string() override { return "Halvtrak V4.5.7 (fuzz)"; }
    const char *frame_string() override { return nullptr; }
    bool sensor_flags(uint32_t &p, uint32_t &e, uint32_t &h) override
    {
        p = _r.u32();
        e = _r.u32();
        h = _r.u32();
        return true;
    }
    Variances variances() override
    {
        Variances v;
        v.valid = (_r.u8() & 1) != 0;
        v.velocity = _r.f32();
        v.pos_horiz = _r.f32();
        v.pos_vert = _r.f32();
        v.compass = _r.f32();
        v.terrain_alt = _r.f32();
        return v;
    }
    float heading_deg() override { return _r.f32(); }
    float baro_altitude_m() override { return _r.f32(); }
    Battery battery() override
    {
        Battery b;
        b.voltage_v = _r.f32();
        b.has_current = (_r.u8() & 1) != 0;
        b.current_a = _r.f32();
        b.has_consumed = (_r.u8() & 1) != 0;
        b.consumed_mah = _r.f32();
        return b;
    }
    float board_voltage_v() override { return _r.f32(); }
    Gps gps() override
    {
        Gps g;
        g.status = _r.u8();
        g.lat_e7 = int32_t(_r.u32());
        g.lon_e7 = int32_t(_r.u32());
        g.alt_cm = int32_t(_r.u32());
        g.ground_speed_m_s = _r.f32();
        g.ground_course_deg = _r.f32();
        g.num_sats = _r.u8();
        return g;
    }
    Home home() override
    {
        Home h;
        h.valid = (_r.u8() & 1) != 0;
        h.distance_m = _r.f32();
        h.bearing_cd = int32_t(_r.u32());
        return h;
    }
    GhostLink ghost_link() override { return link; }
    void send_text(uint8_t, const char *text) override
    {
        if (strlen(text) > 127) {
            __builtin_trap();
        }
    }

private:
    Reader &_r;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    State state(r);
    HK_GHST_Telem::install(&state);
    while (r.more()) {
        const uint8_t op = r.u8();
        state.now_ms += uint32_t(r.u8()) * 4;
        switch (op % 4) {
        case 0: {
            state.link.present = (op & 0x10) != 0 || (op & 0x20) == 0;
            state.link.own_port = (op & 0x40) == 0;
            state.link.detected = (op & 0x80) == 0;
            state.link.port_initialised = true;
            state.link.port_dma = (op & 0x08) != 0;
            state.link.rf_mode = r.u8();
            state.link.link_rate_hz = uint16_t(r.u8() * 4);
            state.options = r.u32();
            (void)HK_GHST_Telem::process_frame(0x13);
            break;
        }
        case 1:
            (void)HK_GHST_Telem::process_frame(r.u8());
            break;
        case 2: {
            // The decoder's record: 13 bytes for address, length, type and
            // a 10-byte payload, then guard bytes that must stay untouched.
            uint8_t buf[13 + 8];
            memset(buf, 0xA5, sizeof(buf));
            if (HK_GHST_Telem::get_telem_data(buf, 13, (op & 0x04) != 0)) {
                if (buf[0] != 0x89 || buf[1] < 2 || buf[1] > 12) {
                    __builtin_trap();
                }
                if (buf[2] != 0x23 && buf[2] != 0x25 && buf[2] != 0x26 && buf[2] != 0x27) {
                    __builtin_trap();
                }
            }
            for (size_t i = 13; i < sizeof(buf); i++) {
                if (buf[i] != 0xA5) {
                    __builtin_trap();
                }
            }
            break;
        }
        default: {
            char text[80];
            const uint8_t n = uint8_t(r.u8() % sizeof(text));
            for (uint8_t i = 0; i < n; i++) {
                text[i] = char(r.u8() | 1);
            }
            text[n] = '\0';
            if (HK_GHST_Telem *t = HK_GHST_Telem::get_singleton()) {
                t->queue_message(op, text);
                if (t->queued_texts() > HK_RCTelemetry::TEXT_QUEUE_LEN) {
                    __builtin_trap();
                }
            }
            break;
        }
        }
    }
    HK_GHST_Telem::destroy_singleton();
    HK_GHST_Telem::install(nullptr);
    return 0;
}
