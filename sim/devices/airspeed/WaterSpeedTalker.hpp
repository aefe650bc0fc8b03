// A boat's speed log talking NMEA 0183 on a simulated USART at 4800 baud:
// once a second "$VWVHW,,T,,M,<knots>,N,<km/h>,K*hh" (speed through the
// water) and "$YXMTW,<°C>,C*hh" (water temperature), each with its
// checksum (XOR of the characters between '$' and '*') and CR LF.
//
// The speed through the water is (v - current) . x_body from the World's
// truth, plus white noise; the water temperature is the air's. While the
// USART's rate differs from the talker's, its bytes arrive as seeded
// garbage, as a real UART sees framing errors.
//
// Faults (DeviceFault, device "waterspeed"): stop (silence), garble (each
// sentence's checksum is wrong), hold=KMH (the speed reads KMH km/h).
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <string>
#include <vector>

namespace sim {

class WaterSpeedTalker : public SensorModel {
public:
    static constexpr uint32_t BAUD = 4800;
    static constexpr uint32_t PERIOD_US = 1000000;
    static constexpr double NOISE_SD_M_S = 0.01;
    static constexpr double M_S_TO_KMH = 3.6;
    static constexpr double M_S_TO_KNOTS = 3600.0 / 1852.0;

    WaterSpeedTalker(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    // Sends on usart (borrowed; outlives the talker).
    void attach(UsartModel *usart) { _usart = usart; }
    // Keeps a fault meant for "waterspeed"; false otherwise.
    bool add_talker_fault(const DeviceFault &fault);
    // Schedules the first output one period after at_us.
    void start(uint64_t at_us);

    // "$" + body + "*hh\r\n".
    static std::string sentence(const std::string &body);
    // The sentences of the instant t_us (faults applied).
    std::string output_at(uint64_t t_us);
    // Speed through the water of truth t, m/s.
    static double water_speed_m_s(const GroundTruth &t);
    uint32_t sentences_sent() const { return _sent; }

private:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}
    void schedule(uint64_t due_us);
    bool line_matches() const;

    UsartModel *_usart = nullptr;
    std::vector<DeviceFault> _talker_faults;
    uint32_t _sent = 0;
};

} // namespace sim
