/*
 * Answers a two-command I2C protocol with readings computed at the moment they are read.
 * i2c_write() only starts or stops continuous mode and notes the start time. i2c_read() then takes
 * the airflow truth with noise, turns the pitot pressure into the lower sensor pressure through
 * sensor_pressure(), and packs three big-endian words with a CRC after each. Without a start
 * command, or too soon after one, the reply stays all 0xFF.
 */
#include "sim/devices/airspeed/Sdp3xModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint16_t CMD_START_CONT_DIFF_AVG = 0x3615;
constexpr uint16_t CMD_STOP_CONT = 0x3FF9;
constexpr double TEMP_SCALE = 200.0;

// Saturates instead of wrapping: at scale 60, 600 Pa would be 36000 counts and reads 32767, about
// 546 Pa.
int16_t clamp16(double v)
{
    const double r = std::round(v);
    return int16_t(r < -32768.0 ? -32768.0 : (r > 32767.0 ? 32767.0 : r));
}
} // namespace

Sdp3xModel::Sdp3xModel(Part part, const VirtualClockPort &clock, const TruthHistory &truth,
                       uint64_t run_seed)
    : AirflowModel(part == Part::SDP31 ? "sdp31" : (part == Part::SDP32 ? "sdp32" : "sdp33"), clock,
                   truth, run_seed, 0.0, NOISE_SD_PA),
      _scale(part == Part::SDP31 ? 60 : (part == Part::SDP32 ? 240 : 20))
{
}

// Bitwise, most significant bit first, with no final XOR; the bytes 0xBE, 0xEF give 0x92.
uint8_t Sdp3xModel::crc8(uint8_t b0, uint8_t b1)
{
    uint8_t crc = 0xFF;
    for (uint8_t b : {b0, b1}) {
        crc ^= b;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x31) : uint8_t(crc << 1);
        }
    }
    return crc;
}

// Near zero pressure the flow fit is slightly negative (-0.073 before scaling at p = 0), so it is
// clamped at 0; a negative base would make the fractional power below NaN.
double Sdp3xModel::correction(double p, double rho, double r)
{
    // Flow through the sensor for the pressure, scaled to the density.
    const double flow = std::fmax(
        (300.805 - 300.878 / (0.00344205 * std::pow(p, 0.68698) + 1.0)) * 1.29 / rho, 0.0);
    const double drop = 28557670.0 * (1.0 - 1.0 / (1.0 + std::pow(flow / 5027611.0, 1.227924)));
    const double pu = (p + drop) / 1.225;
    const double v = std::sqrt(r * pu) + 0.0331582 * flow;
    return v * v / r;
}

double Sdp3xModel::sensor_pressure(double q_pa, double rho, double r)
{
    const double q = std::fabs(q_pa);
    if (q <= 0.0) {
        return 0.0;
    }
    // The root lies inside this bracket: correction() returns at least p / 1.225, so the wanted p
    // is at most 1.225 q. For q = 100 the search runs over 0 to 210.
    double lo = 0.0, hi = q * 2.0 + 10.0;
    for (int i = 0; i < 80; i++) {
        const double mid = 0.5 * (lo + hi);
        if (correction(mid, rho, r) < q) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const double p = 0.5 * (lo + hi);
    return q_pa < 0.0 ? -p : p;
}

bool Sdp3xModel::i2c_write(const uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false;
    }
    // A write shorter than two bytes is acknowledged and changes nothing, while an unknown command
    // is refused. Repeating the start command begins the wait for the first result again.
    if (n >= 2) {
        const uint16_t cmd = uint16_t((data[0] << 8) | data[1]);
        if (cmd == CMD_START_CONT_DIFF_AVG) {
            _running = true;
            _start_us = now;
        } else if (cmd == CMD_STOP_CONT) {
            _running = false;
        } else {
            return false;
        }
    }
    return true;
}

void Sdp3xModel::i2c_read(uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    uint8_t out[9];
    for (uint8_t &b : out) {
        b = 0xFF;
    }
    if (_running && !stopped() && now >= _start_us + FIRST_RESULT_US) {
        const Airflow a = measure_at(now);
        const double p = sensor_pressure(a.q_pa, a.rho_kg_m3, 2.0 / a.rho_kg_m3);
        const uint16_t words[3] = {uint16_t(clamp16(p * double(_scale))),
                                   uint16_t(clamp16(die_temperature_c(truth_at(now)) * TEMP_SCALE)),
                                   _scale};
        for (int w = 0; w < 3; w++) {
            out[3 * w] = uint8_t(words[w] >> 8);
            out[3 * w + 1] = uint8_t(words[w] & 0xFF);
            out[3 * w + 2] = crc8(out[3 * w], out[3 * w + 1]);
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        data[i] = i < 9 ? out[i] : 0xFF;
    }
}

} // namespace sim
