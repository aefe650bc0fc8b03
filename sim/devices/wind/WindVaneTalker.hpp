// An NMEA 0183 wind sensor on a simulated USART at 4800 baud: twice a
// second "$WIMWV,<angle>,R,<knots>,N,A*hh" with the apparent wind: the
// air's velocity relative to the moving vehicle (wind - v), the angle
// where it comes from measured clockwise from the bow (0..360°), the
// speed in knots, plus white noise. While the USART's rate differs from
// the talker's, its bytes arrive as seeded garbage.
//
// Faults (DeviceFault, device "windvane"): stop (silence), garble (each
// sentence's checksum is wrong).
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <string>
#include <vector>

namespace sim {

class WindVaneTalker : public SensorModel {
public:
    static constexpr uint32_t BAUD = 4800;
    static constexpr uint32_t PERIOD_US = 500000;
    static constexpr double NOISE_SD_DEG = 0.2;
    static constexpr double NOISE_SD_M_S = 0.01;
    static constexpr double M_S_TO_KNOTS = 3600.0 / 1852.0;

    WindVaneTalker(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void attach(UsartModel *usart) { _usart = usart; }
    // Keeps a fault meant for "windvane"; false otherwise.
    bool add_talker_fault(const DeviceFault &fault);
    void start(uint64_t at_us);

    // The apparent wind of truth t: where it comes from relative to the
    // bow (0..360°) and its speed (m/s).
    static void apparent_wind(const GroundTruth &t, double &angle_deg, double &speed_m_s);
    // The sentence of the instant t_us (faults applied).
    std::string output_at(uint64_t t_us);

private:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}
    void schedule(uint64_t due_us);
    bool line_matches() const;

    UsartModel *_usart = nullptr;
    std::vector<DeviceFault> _talker_faults;
};

} // namespace sim
