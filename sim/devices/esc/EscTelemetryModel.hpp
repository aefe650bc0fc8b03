// EscTelemetryModel: the ESCs' serial telemetry as the simulated board's
// telemetry wire carries it. Each ESC on outputs 1..8 watches its DShot
// frames (a burst observer on the output pins); a throttle frame with the
// telemetry bit makes the addressed ESC answer, after a short delay, with
// a 10-byte packet on the wire all ESCs share (a USART's RX at 115200 8N1):
//
//   temperature °C, voltage 0.01 V, current 0.01 A, consumption mAh,
//   electrical RPM / 100 (16-bit fields big-endian), CRC-8 (poly 0x07).
//
// Each ESC runs a small motor of its own: the speed follows the throttle
// with a first-order lag, current goes with the square of the throttle,
// the pack sags under the total current, consumption integrates the
// current and the temperature rises towards ambient plus a share of the
// current. Seeded noise on current and voltage. Faults for tests: a bad
// CRC, a missing reply, an extra byte and a late reply, each for the next
// n replies.
//
// Kernel context (the burst callback and the reply events).
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/board/OutputBurst.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class EscTelemetryModel final : public BurstObserver {
public:
    static constexpr uint8_t NUM_ESCS = 8;
    static constexpr uint8_t PACKET_LENGTH = 10;

    struct Config {
        uint8_t poles = 14;          // motor poles: eRPM = rpm x poles / 2
        double max_rpm = 12000.0;    // at full throttle
        double spin_up_s = 0.15;     // speed lag time constant
        double max_current_a = 20.0; // at full throttle
        double pack_v = 16.8;        // unloaded pack, 4S full
        double pack_ohm = 0.03;      // sag per ampere of all ESCs together
        double ambient_c = 25.0;
        double heat_c_per_a = 1.5;     // temperature above ambient per ampere, settled
        double heat_s = 30.0;          // thermal time constant
        double noise_a = 0.05;         // current noise, 1 sigma
        uint32_t reply_delay_us = 200; // from the frame's end to the first byte
        uint64_t seed = 1;
    };
    // The wire: bytes to queue on the USART's RX.
    using Wire = std::function<void(const uint8_t *data, size_t n)>;

    EscTelemetryModel(Wire wire, const Config &config);
    explicit EscTelemetryModel(Wire wire) : EscTelemetryModel(std::move(wire), Config()) {}

    void burst(const OutputBurst &b) override;

    // The next n replies (of any ESC) get the fault.
    void inject_bad_crc(unsigned n) { _bad_crc += n; }
    void inject_missing_reply(unsigned n) { _missing += n; }
    void inject_extra_byte(unsigned n) { _extra_byte += n; }
    void inject_late_reply(unsigned n, uint32_t extra_us)
    {
        _late += n;
        _late_extra_us = extra_us;
    }

    // The truth of ESC i, as of its last frame.
    double rpm(uint8_t i) const { return i < NUM_ESCS ? _esc[i].rpm : 0.0; }
    double current_a(uint8_t i) const { return i < NUM_ESCS ? _esc[i].current_a : 0.0; }
    double voltage_v() const { return _voltage_v; }
    double consumption_mah(uint8_t i) const { return i < NUM_ESCS ? _esc[i].mah : 0.0; }
    double temperature_c(uint8_t i) const { return i < NUM_ESCS ? _esc[i].temp_c : 0.0; }
    uint32_t replies(uint8_t i) const { return i < NUM_ESCS ? _esc[i].replies : 0; }
    // The packet ESC i would send now, fault-free.
    std::vector<uint8_t> packet(uint8_t i) const;

private:
    struct Esc {
        double throttle = 0.0;
        double rpm = 0.0;
        double current_a = 0.0;
        double mah = 0.0;
        double temp_c = 25.0;
        uint64_t last_us = 0;
        uint32_t replies = 0;
    };
    void advance(Esc &e, double throttle, uint64_t now_us);
    static uint8_t crc8(const uint8_t *data, size_t n);

    Wire _wire;
    Config _cfg;
    SimRandom _random;
    Esc _esc[NUM_ESCS];
    double _voltage_v;
    unsigned _bad_crc = 0;
    unsigned _missing = 0;
    unsigned _extra_byte = 0;
    unsigned _late = 0;
    uint32_t _late_extra_us = 0;
};

} // namespace sim
