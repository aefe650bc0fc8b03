/*
 * Runs a small binary protocol in both directions. Received bytes collect in a buffer until a
 * frame with a matching sum is complete; its message then sets the interval or turns streaming on.
 * The periodic measurement reads those two settings and sends a distance frame once the interval
 * has passed. Nothing is sent before a valid request has arrived, and nothing here turns streaming
 * off again.
 */
#include "sim/devices/rangefinder/PingModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint16_t SET_PING_INTERVAL = 1004;
constexpr uint16_t GENERAL_REQUEST = 1400;
constexpr uint16_t DISTANCE_SIMPLE = 1211;
constexpr size_t HEADER_LEN = 8;
constexpr size_t PAYLOAD_MAX = 64;

// Adds the first n bytes modulo 65536; b must hold at least n. Sending and receiving share it, so
// both directions use the same sum.
uint16_t sum16(const std::vector<uint8_t> &b, size_t n)
{
    uint16_t s = 0;
    for (size_t i = 0; i < n; i++) {
        s = uint16_t(s + b[i]);
    }
    return s;
}
} // namespace

PingModel::PingModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                     const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.5, 30.0, 0.005, 0.001, 10000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void PingModel::on_measurement(uint64_t t_us)
{
    if (!_streaming || stopped() || t_us - _last_sent_us < _interval_us) {
        return;
    }
    // Marked before sampling, so a measurement without a target uses up its interval and the next
    // try waits a full one.
    _last_sent_us = t_us;
    const Sample s = sample(t_us);
    if (s.kind == Kind::NO_TARGET) {
        return;
    }
    uint32_t mm = FAR_MM;
    uint8_t confidence = 0;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        mm = uint32_t(std::round(s.range_m * 1000.0));
        confidence = 100;
    }
    // The payload length 5 is four distance bytes plus the confidence. 1234 mm is 0x04D2 and goes
    // out as D2 04 00 00.
    std::vector<uint8_t> f = {'B',
                              'R',
                              5,
                              0,
                              uint8_t(DISTANCE_SIMPLE & 0xFF),
                              uint8_t(DISTANCE_SIMPLE >> 8),
                              1,
                              0,
                              uint8_t(mm),
                              uint8_t(mm >> 8),
                              uint8_t(mm >> 16),
                              uint8_t(mm >> 24),
                              confidence};
    const uint16_t sum = sum16(f, f.size());
    f.push_back(uint8_t(sum & 0xFF));
    f.push_back(uint8_t(sum >> 8));
    send(f);
}

void PingModel::handle(uint16_t id, const std::vector<uint8_t> &payload)
{
    // Both messages handled here start with a u16, so this check must come before the two bytes
    // are read.
    if (payload.size() < 2) {
        return;
    }
    const uint16_t value = uint16_t(payload[0] | payload[1] << 8);
    if (id == SET_PING_INTERVAL) {
        // A request for 5 ms is raised to 10 ms, the period of the measurement tick, and stored as
        // 10000 µs.
        _interval_us = uint32_t(value < 10 ? 10 : value) * 1000U;
    } else if (id == GENERAL_REQUEST && value == DISTANCE_SIMPLE) {
        _streaming = true;
    }
}

void PingModel::on_receive(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        _rx.push_back(data[i]);
        // Drop bytes until a frame's start.
        while (!_rx.empty() && _rx[0] != 'B') {
            _rx.erase(_rx.begin());
        }
        if (_rx.size() >= 2 && _rx[1] != 'R') {
            _rx.erase(_rx.begin());
            continue;
        }
        if (_rx.size() < HEADER_LEN) {
            continue;
        }
        const size_t len = size_t(_rx[2] | _rx[3] << 8);
        // Limiting the length keeps a false start from waiting for up to 65535 payload bytes, and
        // holds the buffer to 74 bytes at most.
        if (len > PAYLOAD_MAX) {
            _rx.erase(_rx.begin());
            continue;
        }
        if (_rx.size() < HEADER_LEN + len + 2) {
            continue;
        }
        const size_t end = HEADER_LEN + len;
        const uint16_t sum = uint16_t(_rx[end] | _rx[end + 1] << 8);
        if (sum == sum16(_rx, end)) {
            const uint16_t id = uint16_t(_rx[4] | _rx[5] << 8);
            handle(id, std::vector<uint8_t>(_rx.begin() + HEADER_LEN, _rx.begin() + long(end)));
            _rx.erase(_rx.begin(), _rx.begin() + long(end + 2));
        } else {
            // Only the first byte goes, because a real frame may begin inside the rejected one.
            _rx.erase(_rx.begin());
        }
    }
}

} // namespace sim
