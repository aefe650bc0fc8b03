// PingModel: a Blue Robotics Ping echo sounder on a serial line at 115200
// baud, speaking its binary protocol: 'B' 'R' | payload length u16 LE |
// message id u16 LE | source id | destination id | payload | the sum of
// every byte before it, u16 LE. It keeps set_ping_interval (1004, u16 ms,
// at least 10) and, once general_request (1400) asks for distance_simple
// (1211), streams it every interval: distance mm u32 LE, confidence %.
// Frames with a bad sum are ignored. Reach 0.5-30 m, accuracy 0.5 cm,
// resolution 1 mm; without an echo it reports 30 m at confidence 0.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class PingModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    static constexpr uint32_t FAR_MM = 30000;

    PingModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
              const TruthHistory &truth, uint64_t run_seed);

protected:
    // Every 10 ms: the sounder sends when its interval has passed.
    void on_measurement(uint64_t t_us) override;
    void on_receive(const uint8_t *data, size_t n) override;

private:
    void handle(uint16_t id, const std::vector<uint8_t> &payload);

    std::vector<uint8_t> _rx;
    bool _streaming = false;
    uint32_t _interval_us = 100000;
    uint64_t _last_sent_us = 0;
};

} // namespace sim
