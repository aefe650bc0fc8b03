// Fuzz target: the PiccoloCAN driver's device records fed what a bus
// carries. Each step picks one of 16 ESC or 16 servo records, an id word,
// a length code (any byte, as a frame may claim) and up to eight data
// bytes, and hands the frame to the record at a clock that only moves
// forward. After each step:
//   - a refused frame changed nothing: no telemetry went to the store and
//     the record is as present as before;
//   - an accepted one came with its packet's minimum length, makes the
//     record present, and what reached the store is what the bytes say,
//     read here from the packet layouts (big-endian fields): status A the
//     RPM with no error rate, status B volts and amps in 0.1 steps, the
//     motor at whole degrees and the ESC temperature as the larger of its
//     own and the last FET reading heard, status C that temperature alone;
//   - an ESC is enabled exactly when its last status A had neither
//     inhibit bit, a servo when its last status A had the enabled bit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "can/HK_PiccoloCAN_ESC.hpp"
#include "can/HK_PiccoloCAN_Servo.hpp"
#include "fuzz/piccolo_support/telem_recorder.hpp"

namespace {

constexpr uint8_t DEVICES = 16;
constexpr uint32_t PRESENT_MS = 2000;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}

// What the harness has heard per ESC, to know the temperature expected.
struct Heard {
    bool status_b = false, status_c = false, status_a = false;
    int16_t esc_deg = 0, fet_deg = 0;
    bool inhibited = false;
};

void check_esc_accepted(uint8_t index, uint8_t packet, const uint8_t *d, uint8_t len, Heard &h)
{
    const piccolo_fuzz::TelemCall &c = piccolo_fuzz::last_call();
    switch (packet) {
    case 0x80: // status A: byte 0 bit 7 set; RPM in bytes 6-7
        if (len < 8 || (d[0] & 0x80) == 0 || !c.rpm || c.telem || c.calls != 1 ||
            c.index != index || c.rpm_value != float(be16(d + 6)) || c.error_rate != 0.0f) {
            abort();
        }
        h.status_a = true;
        h.inhibited = (d[1] & 0xC0) != 0;
        break;
    case 0x81: { // status B: 0.1 V, 0.1 A (signed), duty, ESC °C (signed), motor °C
        h.status_b = true;
        h.esc_deg = int16_t(int8_t(d[6]));
        const int16_t deg = h.status_c && h.fet_deg > h.esc_deg ? h.fet_deg : h.esc_deg;
        if (len < 8 || !c.telem || c.rpm || c.calls != 1 || c.index != index || c.mask != 15 ||
            c.data.voltage != float(be16(d)) * 0.1f ||
            c.data.current != float(int16_t(be16(d + 2))) * 0.1f ||
            c.data.motor_temp_cdeg != int16_t(d[7]) * 100 || c.data.temperature_cdeg != deg * 100) {
            abort();
        }
        break;
    }
    case 0x82: { // status C: the FET at byte 2, offset by 50 °C
        h.status_c = true;
        h.fet_deg = int16_t(int16_t(d[2]) - 50);
        int16_t deg = h.fet_deg;
        if (h.status_b) {
            deg = h.fet_deg > h.esc_deg ? h.fet_deg : h.esc_deg;
        }
        if (len < 7 || !c.telem || c.rpm || c.calls != 1 || c.index != index || c.mask != 1 ||
            c.data.temperature_cdeg != deg * 100) {
            abort();
        }
        break;
    }
    case 0x86: // warnings and errors
        if (len < 4 || c.calls != 0) {
            abort();
        }
        break;
    case 0x90: // address, firmware, settings: stored only
    case 0x92:
        if (len < 8 || c.calls != 0) {
            abort();
        }
        break;
    case 0x95:
        if (len < 5 || c.calls != 0) {
            abort();
        }
        break;
    default:
        abort(); // no other packet is an ESC's
    }
}

void check_servo_accepted(uint8_t packet, const uint8_t *d, uint8_t len, bool &enabled)
{
    if (piccolo_fuzz::last_call().calls != 0) {
        abort(); // servos report nothing to the ESC store
    }
    switch (packet) {
    case 0x60: // status A: byte 0 bit 7 enabled
        if (len < 8) {
            abort();
        }
        enabled = (d[0] & 0x80) != 0;
        break;
    case 0x61:
        if (len < 5) {
            abort();
        }
        break;
    case 0x70:
    case 0x72:
    case 0x75:
        if (len < 8) {
            abort();
        }
        break;
    default:
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_PiccoloCAN_ESC escs[DEVICES];
    HK_PiccoloCAN_Servo servos[DEVICES];
    Heard heard[DEVICES];
    bool servo_enabled[DEVICES] = {};
    for (uint8_t i = 0; i < DEVICES; i++) {
        escs[i].set_index(i);
    }
    uint64_t now_us = 1;
    while (size >= 7) {
        const uint8_t pick = data[0];
        uint32_t id;
        memcpy(&id, data + 1, 4);
        const uint8_t dlc = data[5];
        now_us += uint64_t(data[6]) * 10000U; // up to 2.55 s a step
        data += 7;
        size -= 7;
        uint8_t bytes[8] = {};
        const size_t take = size < 8 ? size : 8;
        memcpy(bytes, data, take);
        data += take;
        size -= take;

        HK_HAL::CANFrame frame;
        frame.id = id;
        memcpy(frame.data, bytes, sizeof(bytes));
        frame.dlc = dlc;
        const uint8_t len = dlc > 8 ? 8 : dlc;
        const uint8_t packet = uint8_t(id >> 16);
        const uint8_t i = pick % DEVICES;
        piccolo_fuzz::reset_calls();
        if ((pick & 0x80) == 0) {
            HK_PiccoloCAN_ESC &esc = escs[i];
            const bool was_present = esc.is_connected(PRESENT_MS, now_us);
            if (esc.handle_can_frame(frame, now_us)) {
                if (!frame.isExtended() || ((id >> 24) & 0x1F) != 7 || ((id >> 8) & 0xFF) != 0x20) {
                    abort();
                }
                check_esc_accepted(i, packet, bytes, len, heard[i]);
                if (!esc.is_connected(PRESENT_MS, now_us)) {
                    abort();
                }
            } else if (piccolo_fuzz::last_call().calls != 0 ||
                       esc.is_connected(PRESENT_MS, now_us) != was_present) {
                abort();
            }
            if (esc.is_enabled() != (heard[i].status_a && !heard[i].inhibited)) {
                abort();
            }
        } else {
            HK_PiccoloCAN_Servo &servo = servos[i];
            const bool was_present = servo.is_connected(PRESENT_MS, now_us);
            if (servo.handle_can_frame(frame, now_us)) {
                if (!frame.isExtended() || ((id >> 24) & 0x1F) != 7 || ((id >> 8) & 0xFF) != 0x00) {
                    abort();
                }
                check_servo_accepted(packet, bytes, len, servo_enabled[i]);
                if (!servo.is_connected(PRESENT_MS, now_us)) {
                    abort();
                }
            } else if (servo.is_connected(PRESENT_MS, now_us) != was_present) {
                abort();
            }
            if (servo.is_enabled() != servo_enabled[i]) {
                abort();
            }
        }
    }
    return 0;
}
