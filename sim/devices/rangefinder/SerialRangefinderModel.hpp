// SerialRangefinderModel: a distance sensor on a simulated USART at its
// own line rate. While the USART's rate differs, what it sends arrives as
// seeded garbage (as a real UART sees framing errors) and what the
// firmware sends is not understood. A streaming device sends on every
// measurement period (on_measurement); a polled one answers the bytes it
// receives (on_receive).
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class SerialRangefinderModel : public RangefinderModel {
public:
    SerialRangefinderModel(const char *name, const Spec &spec, uint32_t line_baud,
                           const Scene &scene, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed);

    // Before the run: the wire.
    void attach(UsartModel *usart);
    // Kernel context, once: the first measurement one period after at_us.
    void start(uint64_t at_us);
    void set_line_baud(uint32_t baud) { _line_baud = baud; }
    uint32_t line_baud() const { return _line_baud; }
    uint64_t bytes_sent() const { return _bytes_sent; }

protected:
    // One measurement period has passed (streaming devices send here).
    virtual void on_measurement(uint64_t t_us) { (void)t_us; }
    // Bytes the firmware sent, at the device's line rate only.
    virtual void on_receive(const uint8_t *data, size_t n)
    {
        (void)data;
        (void)n;
    }
    // Puts bytes on the firmware's RX line (garbage at a wrong rate).
    void send(const std::vector<uint8_t> &bytes);
    bool line_matches() const;

private:
    void schedule(uint64_t at_us);

    UsartModel *_usart = nullptr;
    uint32_t _line_baud;
    uint64_t _bytes_sent = 0;
};

} // namespace sim
