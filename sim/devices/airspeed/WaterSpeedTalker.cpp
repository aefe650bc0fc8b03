/*
 * Produces a pair of NMEA sentences once per period and pushes them into the attached USART.
 * start() queues the first kernel event, and each event queues its successor, so one call to
 * start() keeps the talker running. The event updates the faults, builds the text with
 * output_at(), and replaces it with random bytes if the line rate does not match.
 */
#include "sim/devices/airspeed/WaterSpeedTalker.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cmath>
#include <cstdio>

namespace sim {

WaterSpeedTalker::WaterSpeedTalker(const VirtualClockPort &clock, const TruthHistory &truth,
                                   uint64_t run_seed)
    : SensorModel("waterspeed", SimSensor::AIRSPEED, clock, truth, run_seed)
{
}

// Garble and hold change the sentence text, so they are kept here for output_at(); other kinds go
// to the base class.
bool WaterSpeedTalker::add_talker_fault(const DeviceFault &fault)
{
    if (fault.device != device_name()) {
        return false;
    }
    if (fault.kind == DeviceFault::Kind::GARBLE || fault.kind == DeviceFault::Kind::HOLD) {
        _talker_faults.push_back(fault);
        return true;
    }
    return add_fault(fault);
}

std::string WaterSpeedTalker::sentence(const std::string &body)
{
    uint8_t sum = 0;
    for (char c : body) {
        sum = uint8_t(sum ^ uint8_t(c));
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", unsigned(sum));
    return "$" + body + tail;
}

// Only the component along the bow counts: sideways drift adds nothing, and moving astern gives a
// negative speed. Heading north at 5 m/s in a 1 m/s northward current gives 4 m/s.
double WaterSpeedTalker::water_speed_m_s(const GroundTruth &t)
{
    const Vec3 through_water = t.velocity_ned_m_s - t.current_ned_m_s;
    return through_water.dot(t.attitude.rotate(Vec3{1.0, 0.0, 0.0}));
}

std::string WaterSpeedTalker::output_at(uint64_t t_us)
{
    const GroundTruth &t = truth_at(t_us);
    double speed_m_s = water_speed_m_s(t) + rng().normal() * NOISE_SD_M_S * noise_factor();
    bool garble = false;
    for (const DeviceFault &f : _talker_faults) {
        if (!f.active_at(t_us)) {
            continue;
        }
        // The factor is in km/h: 18 becomes 5 m/s and prints as 9.72 knots and 18.00 km/h. If
        // several holds are active, the last one added wins.
        if (f.kind == DeviceFault::Kind::HOLD) {
            speed_m_s = f.factor / M_S_TO_KMH;
        } else {
            garble = true;
        }
    }
    char vhw[80];
    snprintf(vhw, sizeof(vhw), "VWVHW,,T,,M,%.2f,N,%.2f,K", speed_m_s * M_S_TO_KNOTS,
             speed_m_s * M_S_TO_KMH);
    char mtw[40];
    snprintf(mtw, sizeof(mtw), "YXMTW,%.1f,C", t.temperature_c);
    std::string out = sentence(vhw) + sentence(mtw);
    if (garble) {
        // Each sentence's last checksum digit replaced (0, or 1 for a 0).
        for (size_t i = 0; i + 2 < out.size(); i++) {
            if (out[i + 1] == '\r' && out[i + 2] == '\n') {
                out[i] = out[i] == '0' ? '1' : '0';
            }
        }
    }
    return out;
}

// A byte is 10 bits, rounded up to whole microseconds: 2084 at 4800 baud. The test is for
// equality, so byte_time_us() has to round the same way.
bool WaterSpeedTalker::line_matches() const
{
    return _usart != nullptr && _usart->byte_time_us() != 0 &&
           _usart->byte_time_us() == (10U * 1000000U + BAUD - 1) / BAUD;
}

void WaterSpeedTalker::start(uint64_t at_us)
{
    schedule(at_us + PERIOD_US);
}

void WaterSpeedTalker::schedule(uint64_t due_us)
{
    HK_HostKernel::schedule_event(due_us, "waterspeed", [this, due_us] {
        update_faults(due_us);
        if (!stopped() && _usart != nullptr) {
            std::string out = output_at(due_us);
            if (!line_matches()) {
                for (char &c : out) {
                    c = char(rng().uniform() * 256.0);
                }
            }
            _usart->receive(reinterpret_cast<const uint8_t *>(out.data()), out.size());
            _sent += 2;
        }
        // Counted from the due time, so the period does not drift, and queued even while stopped,
        // so output resumes when the fault ends. The event holds a bare this pointer, so the
        // talker must outlive it.
        schedule(due_us + PERIOD_US);
    });
}

} // namespace sim
