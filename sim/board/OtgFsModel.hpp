// OtgFsModel: the OTG_FS controller seen from the USB cable, for testing
// the chip side of the USB device (HK_OtgFsDevice) on the host. It is the
// device's HK_OtgFsBus: registers are kept in memory with the hardware's
// access rules (write-1-to-clear interrupt flags, self-clearing resets and
// flushes, the receive FIFO popped through GRXSTSP and FIFO 0, transmit
// FIFOs filled word by word), and the host side puts bus events and
// packets in and takes IN packets out, as a host controller would.
//
// Only what a full-speed device on endpoints 0-3 uses is modelled: no
// timing, no data toggles, one packet at a time per endpoint. With
// present false every register reads 0, as a controller that is not there.
// After each host action the test calls the device's serve() while
// pending() says an enabled interrupt is raised.
#pragma once

#include "platform/usb/HK_OtgFsBus.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace sim {

class OtgFsModel final : public HK_OtgFsBus {
public:
    bool present = true;
    bool powered = false;
    bool irq_enabled = false;
    uint64_t delayed_us = 0;

    // HK_OtgFsBus
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void power(bool on) override { powered = on; }
    void irq_enable(bool on) override { irq_enabled = on; }
    void delay_us(uint32_t us) override { delayed_us += us; }

    // An enabled interrupt is raised (GINTSTS & GINTMSK, with the global
    // mask of GAHBCFG).
    bool pending();
    // The register as the device left it (no side effects).
    uint32_t reg(uint32_t offset) const;

    // Host side. A bus reset followed by enumeration at full speed.
    void bus_reset();
    void start_of_frame();
    void suspend();
    // A SETUP packet for endpoint 0 (clears endpoint 0's stalls, as the
    // controller does).
    void setup(const uint8_t packet[8]);
    // An OUT packet for endpoint ep; false (NAK or stall) unless the
    // endpoint is enabled for reception.
    bool out(uint8_t ep, const uint8_t *data, size_t n);
    // The IN packet endpoint ep has ready: true and its bytes when the
    // endpoint is enabled and not stalled; the transfer then completes.
    bool in(uint8_t ep, std::vector<uint8_t> &packet);
    bool in_stalled(uint8_t ep) const;
    bool out_stalled(uint8_t ep) const;

private:
    uint32_t &r(uint32_t offset) { return _regs[offset]; }
    uint32_t daint() const;
    void raise_out(uint8_t ep, uint32_t flag);

    std::map<uint32_t, uint32_t> _regs;
    // The receive FIFO as words: a status word, then its data words.
    std::deque<uint32_t> _rx;
    // Flags raised on an OUT endpoint once its status entry is popped.
    std::deque<std::pair<uint8_t, uint32_t>> _rx_events;
    std::vector<uint8_t> _tx[4];
};

} // namespace sim
