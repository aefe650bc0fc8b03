/*
 * Builds wind sentences from the vehicle's true motion and feeds them to a USART. start() begins a
 * chain of kernel events: each updates the faults, takes the sentence for its due time from
 * output_at() and schedules the next. apparent_wind() is free of noise and state, so the
 * anemometer in WheelSignals uses it too.
 */
#include "sim/devices/wind/WindVaneTalker.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/airspeed/WaterSpeedTalker.hpp"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {
constexpr double RAD_TO_DEG = 57.29577951308232;
} // namespace

WindVaneTalker::WindVaneTalker(const VirtualClockPort &clock, const TruthHistory &truth,
                               uint64_t run_seed)
    : SensorModel("windvane", SimSensor::AIRSPEED, clock, truth, run_seed)
{
}

bool WindVaneTalker::add_talker_fault(const DeviceFault &fault)
{
    if (fault.device != device_name()) {
        return false;
    }
    // Garbling alters the finished text, so it is kept here; other kinds go to the base class.
    if (fault.kind == DeviceFault::Kind::GARBLE) {
        _talker_faults.push_back(fault);
        return true;
    }
    return add_fault(fault);
}

void WindVaneTalker::apparent_wind(const GroundTruth &t, double &angle_deg, double &speed_m_s)
{
    // The air's motion relative to the vehicle, in the body frame.
    const Vec3 air_body = t.attitude.rotate_inverse(t.wind_ned_m_s - t.velocity_ned_m_s);
    speed_m_s = std::hypot(air_body.x, air_body.y);
    if (speed_m_s < 1e-9) {
        // Calm: no direction; a vane stays where it points, ahead here.
        angle_deg = 0.0;
        return;
    }
    // It comes from the opposite of where it goes.
    double from_deg = std::atan2(-air_body.y, -air_body.x) * RAD_TO_DEG;
    // atan2 gives -180..180: air moving at 5 m/s along +y gives -90, reported as 270.
    if (from_deg < 0.0) {
        from_deg += 360.0;
    }
    angle_deg = from_deg;
}

std::string WindVaneTalker::output_at(uint64_t t_us)
{
    double angle_deg = 0.0, speed_m_s = 0.0;
    apparent_wind(truth_at(t_us), angle_deg, speed_m_s);
    // Adding 360 before fmod keeps noise around the bow in range: 0.1 - 0.3 becomes 359.8, not
    // -0.2.
    angle_deg =
        std::fmod(angle_deg + rng().normal() * NOISE_SD_DEG * noise_factor() + 360.0, 360.0);
    speed_m_s = std::fmax(speed_m_s + rng().normal() * NOISE_SD_M_S * noise_factor(), 0.0);
    char body[64];
    snprintf(body, sizeof(body), "WIMWV,%.1f,R,%.2f,N,A", angle_deg, speed_m_s * M_S_TO_KNOTS);
    std::string out = WaterSpeedTalker::sentence(body);
    for (const DeviceFault &f : _talker_faults) {
        if (f.active_at(t_us)) {
            // The last checksum digit replaced (0, or 1 for a 0).
            char &c = out[out.size() - 3];
            c = c == '0' ? '1' : '0';
            // One garble is enough: a second active one would turn a 0 that became 1 back into the
            // right digit.
            break;
        }
    }
    return out;
}

bool WindVaneTalker::line_matches() const
{
    // Ten bits a byte, rounded up to whole microseconds: 10000000 / 4800 gives 2084.
    return _usart != nullptr && _usart->byte_time_us() != 0 &&
           _usart->byte_time_us() == (10U * 1000000U + BAUD - 1) / BAUD;
}

void WindVaneTalker::start(uint64_t at_us)
{
    schedule(at_us + PERIOD_US);
}

void WindVaneTalker::schedule(uint64_t due_us)
{
    HK_HostKernel::schedule_event(due_us, "windvane", [this, due_us] {
        update_faults(due_us);
        if (!stopped() && _usart != nullptr) {
            std::string out = output_at(due_us);
            if (!line_matches()) {
                for (char &c : out) {
                    c = char(rng().uniform() * 256.0);
                }
            }
            _usart->receive(reinterpret_cast<const uint8_t *>(out.data()), out.size());
        }
        // Outside the test above, so a stop only silences the talker and sentences resume on the
        // same 500 ms grid.
        schedule(due_us + PERIOD_US);
    });
}

} // namespace sim
