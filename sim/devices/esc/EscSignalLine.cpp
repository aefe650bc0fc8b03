/*
 * Turns ten-slot bursts on one output into bytes for the bootloader model and plays the model's
 * answers back onto the pad as timed level changes. A burst is sorted by its timing, decoded and
 * fed to the model; a completed request goes to send(), which appends edges to a queue.
 * next_edge() keeps one kernel event pending for the front of that queue and renews it until the
 * queue is empty. _event tells whether such an event exists, and _send_end_us keeps successive
 * answers from overlapping.
 */
#include "sim/devices/esc/EscSignalLine.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/devices/Sha256.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace sim {

namespace {

constexpr uint8_t RELEASE = 2;
constexpr unsigned BYTE_SLOTS = 10; // start, eight data bits, stop
// A serial burst's slot is the bit time within this share.
constexpr double SLOT_TOLERANCE = 0.05;

// The board's servo outputs 1..8.
const stm32::ioline_t OUTPUT_LINES[8] = {
    stm32::PAL_LINE(stm32::PORT_B, 1), stm32::PAL_LINE(stm32::PORT_B, 0),
    stm32::PAL_LINE(stm32::PORT_A, 8), stm32::PAL_LINE(stm32::PORT_A, 3),
    stm32::PAL_LINE(stm32::PORT_A, 2), stm32::PAL_LINE(stm32::PORT_A, 1),
    stm32::PAL_LINE(stm32::PORT_C, 9), stm32::PAL_LINE(stm32::PORT_C, 8),
};

} // namespace

EscSignalLine::EscSignalLine(uint8_t out, stm32::ioline_t line, EscBootloaderModel::Kind kind,
                             EscBootloaderModel::Fault fault)
    : _out(out), _line(line), _model(kind, fault)
{
}

EscSignalLine::~EscSignalLine()
{
    // The pending event's callback captures this, so it must not outlive the object.
    if (_event != 0) {
        (void)HK_HostKernel::cancel_event(_event);
    }
}

bool EscSignalLine::output_line(uint8_t out, stm32::ioline_t &line)
{
    if (out >= 8) {
        return false;
    }
    line = OUTPUT_LINES[out];
    return true;
}

bool EscSignalLine::serial_slot(const OutputBurst &b) const
{
    // 1e6 / 19200 is 52.08 us, so slots of about 49.5 to 54.7 us count as serial. The slot count
    // must match too, or burst() takes the burst for a motor signal.
    const double bit_us = 1e6 / BAUD;
    return b.active_ticks.size() == BYTE_SLOTS &&
           std::fabs(b.slot_us() - bit_us) <= bit_us * SLOT_TOLERANCE;
}

bool EscSignalLine::decode(const OutputBurst &b, uint8_t &byte)
{
    // A bit is low when the line is low for more than half its slot.
    const auto low = [&](size_t i) { return 2 * b.high_ticks(i) < b.period_ticks; };
    // Slot 0 must be low and slot 9 high; otherwise byte is left untouched.
    if (!low(0) || low(BYTE_SLOTS - 1)) {
        return false;
    }
    byte = 0;
    for (unsigned i = 0; i < 8; i++) {
        if (!low(i + 1)) {
            // Slot i + 1 carries bit i: 0x30 arrives with only slots 5, 6 and the stop slot high.
            byte = uint8_t(byte | (1U << i));
        }
    }
    return true;
}

void EscSignalLine::burst(const OutputBurst &b)
{
    if (b.output != _out) {
        return;
    }
    if (!serial_slot(b)) {
        _model.motor_signal();
        return;
    }
    uint8_t byte = 0;
    if (!decode(b, byte)) {
        // Another output's byte leaves this pin idle high: no traffic.
        bool idle = true;
        for (size_t i = 0; i < b.active_ticks.size(); i++) {
            idle = idle && 2 * b.high_ticks(i) >= b.period_ticks;
        }
        // Only a burst with at least one low slot counts as an error. Neither case moves
        // _last_byte_end_us, so the idle gap is still measured from the last decoded byte.
        _framing_errors += idle ? 0 : 1;
        return;
    }
    // Zero means no byte has come yet. The check has to precede receive(), so that after a long
    // gap this byte begins a new request instead of extending the stale one.
    if (_last_byte_end_us != 0 && b.start_us > _last_byte_end_us + LINE_IDLE_US) {
        _model.line_idle();
    }
    const uint64_t end_us = b.start_us + uint64_t(std::ceil(b.duration_us()));
    _last_byte_end_us = end_us;
    _bytes++;
    EscBootloaderModel::Answer a;
    if (_model.receive(byte, a)) {
        send(a, end_us);
    }
}

void EscSignalLine::send(const EscBootloaderModel::Answer &a, uint64_t end_us)
{
    const double bit_us = 1e6 / BAUD;
    // An answer waits for the one before it to leave the wire.
    double t = double(std::max(end_us + a.delay_us, _send_end_us));
    // The idle line is high, so the first start bit always produces an edge.
    uint8_t level = 1;
    for (uint8_t byte : a.bytes) {
        // Bit 0 is the start bit, bits 1 to 8 the data, and 0x200 the stop bit. 0x30 becomes
        // 0x260, which needs four edges: low at slot 0, high at 5, low at 7, high at 9.
        const uint16_t frame = uint16_t((uint16_t(byte) << 1) | 0x200U);
        for (unsigned i = 0; i < BYTE_SLOTS; i++) {
            const uint8_t bit = uint8_t((frame >> i) & 1U);
            if (bit != level) {
                // Each edge is rounded from the exact time, so errors don't add up: slot 9 lies
                // 468.75 us after the start bit, not 9 x 52 = 468.
                _edges.push_back({uint64_t(std::llround(t + i * bit_us)), bit});
                level = bit;
            }
        }
        t += (BYTE_SLOTS + 1) * bit_us; // one idle bit between bytes
    }
    _send_end_us = uint64_t(std::llround(t));
    _edges.push_back({_send_end_us, RELEASE});
    // With an event already pending, its callback will reach the new edges by itself. They start
    // no earlier than the previous release, so the queue stays in time order.
    if (_event == 0) {
        next_edge();
    }
}

void EscSignalLine::next_edge()
{
    // When called from the callback, the stored event has already fired; clearing it lets send()
    // start a new one once the queue is empty.
    _event = 0;
    if (_edges.empty()) {
        return;
    }
    _event = HK_HostKernel::schedule_event(_edges.front().at_us, "esc bootloader", [this] {
        const uint64_t now = HK_HostKernel::now_us();
        // Handles every edge that is due, not just the one the event was scheduled for.
        while (!_edges.empty() && _edges.front().at_us <= now) {
            const Edge e = _edges.front();
            _edges.pop_front();
            if (e.level == RELEASE) {
                stm32::PadHardware::release_input(_line);
            } else {
                stm32::PadHardware::drive_input(_line, e.level);
            }
        }
        next_edge();
    });
}

std::string EscSignalLine::summary() const
{
    const auto hex_digest = [](const std::vector<uint8_t> &bytes) {
        uint8_t digest[32];
        sha256(bytes.data(), bytes.size(), digest);
        std::string out;
        char two[3];
        for (uint8_t d : digest) {
            snprintf(two, sizeof(two), "%02x", unsigned(d));
            out += two;
        }
        return out;
    };
    // Reading through flash_at() gives erased pages their 0xFF, so the digest covers the full
    // address range whether or not a page was ever written.
    std::vector<uint8_t> flash(EscBootloaderModel::FLASH_BYTES);
    for (uint32_t a = 0; a < flash.size(); a++) {
        flash[a] = _model.flash_at(a);
    }
    std::vector<uint8_t> eeprom(EscBootloaderModel::EEPROM_BYTES);
    for (uint32_t a = 0; a < eeprom.size(); a++) {
        eeprom[a] = _model.eeprom_at(a);
    }
    char head[160];
    snprintf(head, sizeof(head), "output %u bytes %u framing %u requests %u crc-errors %u",
             unsigned(_out + 1), unsigned(_bytes), unsigned(_framing_errors),
             unsigned(_model.requests()), unsigned(_model.crc_errors()));
    return std::string(head) + " flash " + hex_digest(flash) +
           (_model.kind() == EscBootloaderModel::Kind::ATMEL ? " eeprom " + hex_digest(eeprom)
                                                             : "");
}

} // namespace sim
