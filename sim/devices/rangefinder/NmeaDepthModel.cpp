/*
 * Formats each measurement as two depth sentences and a temperature sentence, then sends all three
 * as one block. The depth comes from the sampled range, noise included, but the temperature is
 * taken straight from the truth.
 */
#include "sim/devices/rangefinder/NmeaDepthModel.hpp"

#include <cstdio>

namespace sim {

NmeaDepthModel::NmeaDepthModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                               const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.3, 100.0, 0.05, 0.01, 1000000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

std::string NmeaDepthModel::sentence(const std::string &body)
{
    unsigned x = 0;
    for (char c : body) {
        // The checksum covers the body alone, so '$' must be added after it is computed.
        x ^= uint8_t(c);
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", x & 0xFF);
    return "$" + body + tail;
}

void NmeaDepthModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    char body[80];
    std::string out;
    // Out of reach, the fields go empty but their commas stay, so a parser still finds each unit
    // in its place.
    if (s.kind == Kind::FAR) {
        out += sentence("SDDBT,,f,,M,,F");
        out += sentence("SDDPT,,0.0");
    } else {
        const double m = s.range_m;
        // 10 m gives "32.8,f,10.00,M,5.5,F".
        snprintf(body, sizeof(body), "SDDBT,%.1f,f,%.2f,M,%.1f,F", m / 0.3048, m, m / 1.8288);
        out += sentence(body);
        snprintf(body, sizeof(body), "SDDPT,%.2f,0.0", m);
        out += sentence(body);
    }
    snprintf(body, sizeof(body), "SDMTW,%.1f,C", truth_at(t_us).temperature_c);
    out += sentence(body);
    send(std::vector<uint8_t>(out.begin(), out.end()));
}

} // namespace sim
