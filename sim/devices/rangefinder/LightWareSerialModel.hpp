// LightWareSerialModel: a LightWare SF11/C-class lidar on a USART in its
// text serial mode (115200 baud by default), polled: each 'd' it receives
// is answered with the latest distance in metres as "12.34\r\n"; without
// a return it answers its lost-signal distance "130.00". "www\r\n" (the
// firmware's wake-up) gets no answer. Answers leave 0.5 ms after the
// request. Range 0.2-120 m, accuracy 0.1 m,
// resolution 0.01 m, measuring at 20 Hz.
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class LightWareSerialModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    // From the request's last byte to the answer's first.
    static constexpr uint32_t REPLY_DELAY_US = 500;

    LightWareSerialModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                         const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
    void on_receive(const uint8_t *data, size_t n) override;

private:
    Sample _latest;
    bool _have_latest = false;
};

} // namespace sim
