/*
 * Moves a small motor model forward on each valid DShot throttle frame and, if the frame asks for
 * telemetry, schedules a reply packet on the shared wire. Motor state changes only when a frame
 * arrives; between frames it stays as it was. The pack voltage and the fault counters are shared
 * by all ESCs. Faults are applied to a copy of the packet after it is built, so packet() itself
 * stays fault-free.
 */
#include "sim/devices/esc/EscTelemetryModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/DShotDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace sim {

namespace {

constexpr uint16_t DSHOT_THROTTLE_MIN = 48;
constexpr uint16_t DSHOT_THROTTLE_MAX = 2047;

uint16_t clamp16(double v)
{
    // Out-of-range values saturate at 0 or 65535 instead of wrapping round.
    return uint16_t(std::clamp(std::lround(v), 0L, 65535L));
}

} // namespace

EscTelemetryModel::EscTelemetryModel(Wire wire, const Config &config)
    : _wire(std::move(wire)), _cfg(config), _random(config.seed), _voltage_v(config.pack_v)
{
    for (Esc &e : _esc) {
        e.temp_c = _cfg.ambient_c;
    }
}

// CRC-8, polynomial 0x07, MSB first, initial 0.
uint8_t EscTelemetryModel::crc8(const uint8_t *data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; bit++) {
            const bool top = ((crc ^ b) & 0x80) != 0;
            crc = uint8_t(crc << 1);
            if (top) {
                crc ^= 0x07;
            }
            b = uint8_t(b << 1);
        }
    }
    return crc;
}

void EscTelemetryModel::advance(Esc &e, double throttle, uint64_t now_us)
{
    // The first frame has no interval to integrate over, so speed, charge and temperature keep
    // their values and only current and voltage change.
    const double dt = e.last_us == 0 ? 0.0 : double(now_us - e.last_us) * 1e-6;
    e.last_us = now_us;
    e.throttle = throttle;
    // The exact step of a first-order lag, so at constant throttle the result doesn't depend on
    // the frame rate. With dt equal to spin_up_s, k is 0.632.
    const double k = dt > 0.0 ? 1.0 - std::exp(-dt / _cfg.spin_up_s) : 0.0;
    e.rpm += (throttle * _cfg.max_rpm - e.rpm) * k;
    e.current_a =
        std::max(0.0, _cfg.max_current_a * throttle * throttle + _cfg.noise_a * _random.normal());
    // Ampere-seconds to mAh: 10 A for 36 s adds 100 mAh.
    e.mah += e.current_a * dt * (1000.0 / 3600.0);
    const double settled = _cfg.ambient_c + _cfg.heat_c_per_a * e.current_a;
    e.temp_c += (settled - e.temp_c) * (dt > 0.0 ? 1.0 - std::exp(-dt / _cfg.heat_s) : 0.0);
    // Summed after this ESC's current is updated; the others count with their last values. Eight
    // ESCs at 20 A through 0.03 ohm sag the pack by 4.8 V.
    double total_a = 0.0;
    for (const Esc &o : _esc) {
        total_a += o.current_a;
    }
    _voltage_v = _cfg.pack_v - _cfg.pack_ohm * total_a;
}

std::vector<uint8_t> EscTelemetryModel::packet(uint8_t i) const
{
    // An index out of range falls back to ESC 0.
    const Esc &e = _esc[i < NUM_ESCS ? i : 0];
    const uint16_t cv = clamp16(_voltage_v * 100.0);
    const uint16_t ca = clamp16(e.current_a * 100.0);
    const uint16_t mah = clamp16(e.mah);
    // With 14 poles, 12000 rpm is 84000 electrical rpm, sent as 840.
    const uint16_t erpm = clamp16(e.rpm * _cfg.poles / 2.0 / 100.0);
    std::vector<uint8_t> p = {
        uint8_t(std::clamp(std::lround(e.temp_c), 0L, 255L)),
        uint8_t(cv >> 8),
        uint8_t(cv),
        uint8_t(ca >> 8),
        uint8_t(ca),
        uint8_t(mah >> 8),
        uint8_t(mah),
        uint8_t(erpm >> 8),
        uint8_t(erpm),
    };
    p.push_back(crc8(p.data(), p.size()));
    return p;
}

void EscTelemetryModel::burst(const OutputBurst &b)
{
    DShotFrame f;
    if (b.output >= NUM_ESCS || !DShotDecoder::decode(b, f) || !f.checksum_ok) {
        return;
    }
    // Values 1 to 47 are commands and leave the motor state untouched; 0 is stop.
    const bool throttle_frame = f.value == 0 || f.value >= DSHOT_THROTTLE_MIN;
    if (!throttle_frame) {
        return; // a command frame: the telemetry bit means "act on it"
    }
    // 48 maps to 0.0 and 2047 to 1.0.
    const double throttle = f.value == 0 ? 0.0
                                         : double(f.value - DSHOT_THROTTLE_MIN) /
                                               double(DSHOT_THROTTLE_MAX - DSHOT_THROTTLE_MIN);
    const uint64_t end_us = b.start_us + uint64_t(b.duration_us());
    Esc &e = _esc[b.output];
    advance(e, throttle, end_us);
    if (!f.telemetry) {
        return;
    }
    // A dropped reply returns before the other faults are looked at, so their counters wait for a
    // reply that is really sent.
    if (_missing > 0) {
        _missing--;
        return;
    }
    // A snapshot: frames arriving before the reply goes out don't change it.
    auto bytes = std::make_shared<std::vector<uint8_t>>(packet(b.output));
    if (_bad_crc > 0) {
        _bad_crc--;
        (*bytes)[PACKET_LENGTH - 1] ^= 0x5A;
    }
    if (_extra_byte > 0) {
        _extra_byte--;
        bytes->push_back(0x00);
    }
    uint64_t at_us = end_us + _cfg.reply_delay_us;
    if (_late > 0) {
        _late--;
        at_us += _late_extra_us;
    }
    e.replies++;
    // The event points at _wire, so the model must outlive its pending replies.
    Wire *wire = &_wire;
    HK_HostKernel::schedule_event(at_us, "esc telemetry",
                                  [wire, bytes] { (*wire)(bytes->data(), bytes->size()); });
}

} // namespace sim
