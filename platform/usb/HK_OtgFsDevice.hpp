// HK_OtgFsDevice: the chip side of the USB device. It runs the STM32F405's
// OTG_FS controller in device mode through an HK_OtgFsBus and turns the
// controller's interrupts into the USB driver's bus side (hk_usb_bus_*),
// the same entry points the simulator's host model calls on the host.
//
// - Bus reset, suspend, wake-up and start-of-frame go to the matching
//   hk_usb_bus_* call.
// - Control transfers on endpoint 0 are collected whole: the SETUP packet
//   and, for a host-to-device request, its data stage (up to 256 bytes) go
//   to hk_usb_bus_control; its answer leaves in 64-byte packets (with a
//   zero-length packet when a short answer ends on a packet boundary),
//   then the status stage; a refused request stalls both directions of
//   endpoint 0. SET_ADDRESS takes effect in the controller before its
//   status stage, as this controller requires.
// - A bulk OUT packet is read into one packet buffer and offered to
//   hk_usb_bus_bulk_out; one it refuses (input queue full) stays there and
//   the endpoint is not re-armed, so the host's next packets are NAKed,
//   until a start-of-frame delivers it. IN packets are fetched with
//   hk_usb_bus_bulk_in at every start-of-frame and after each completed
//   packet.
// - The host's endpoint halts (the driver's halted masks) become the
//   endpoints' STALL bits at the next start-of-frame; clearing a halt
//   resets the endpoint's data toggle.
//
// FIFO RAM: receive 128 words, endpoint 0 IN 32, endpoint 1 IN 64,
// endpoints 2 and 3 IN 16 each (320 in all). The 48 MHz USB clock comes
// from the clock tree set up at start.
//
// Contexts: start() and stop() in thread context (start waits 25 ms for
// device mode); serve() is the controller's interrupt handler;
// endpoint_enable() is I-class (from the configured event); connect() any.
// The bus and the driver are borrowed and must outlive the device.
#pragma once

#include "platform/usb/HK_OtgFsBus.hpp"
#include "platform/usb/HK_USBDriver.hpp"

#include <cstddef>
#include <cstdint>

class HK_OtgFsDevice {
public:
    static constexpr size_t EP0_BUFFER_BYTES = 256;
    static constexpr uint32_t PACKET_BYTES = 64;

    explicit HK_OtgFsDevice(HK_OtgFsBus &bus);

    // Powers and resets the controller, forces device mode on the internal
    // full-speed transceiver without VBUS sensing, sizes the FIFOs and
    // enables its interrupts, soft-disconnected. Returns false, leaving
    // the device stopped, when the controller does not answer its reset
    // (absent, as on an emulated board without USB).
    bool start(USBDriver *usbp);
    // Interrupts off, disconnected, powered down.
    void stop();
    // Soft connect (pull-up on D+) or disconnect; nothing when stopped.
    void connect(bool connected);
    // Activates endpoint ep (1..3) for epcp's directions and arms its OUT
    // side; nothing when stopped or for a bad endpoint.
    void endpoint_enable(uint8_t ep, const USBEndpointConfig *epcp);
    // The interrupt handler's work; nothing when stopped.
    void serve();
    bool started() const { return _started; }

private:
    enum class Ep0Stage : uint8_t { IDLE, DATA_IN, DATA_OUT, STATUS_IN, STATUS_OUT };

    uint32_t rd(uint32_t offset) { return _bus.read(offset); }
    void wr(uint32_t offset, uint32_t value) { _bus.write(offset, value); }
    void set_bits(uint32_t offset, uint32_t bits) { wr(offset, rd(offset) | bits); }
    void clear_bits(uint32_t offset, uint32_t bits) { wr(offset, rd(offset) & ~bits); }
    bool wait_set(uint32_t offset, uint32_t bit);
    bool wait_clear(uint32_t offset, uint32_t bit);

    void flush_fifos();
    void configure_fifos();
    void fifo_write(uint8_t ep, const uint8_t *data, size_t n);
    void fifo_read(uint8_t *data, size_t bcnt, size_t cap);

    void ep0_arm_out(uint32_t n);
    void ep0_stall();
    void ep0_send(const uint8_t *data, uint32_t n);
    void ep0_send_next();
    void ep0_run_request();
    void ep0_setup();
    void ep0_in_done();
    void ep0_out_done();
    void bulk_out_arm(uint8_t ep);
    void bulk_out_deliver();
    void bulk_in_kick();
    void sync_halts();

    void on_reset();
    void on_enumeration_done();
    void on_receive();
    void on_out_endpoints();
    void on_in_endpoints();

    HK_OtgFsBus &_bus;
    USBDriver *_usbp;
    bool _started;
    // Endpoint 0: the request, its data stage and where it stands.
    uint8_t _setup[8];
    uint8_t _ep0_buf[EP0_BUFFER_BYTES];
    size_t _ep0_len;
    size_t _ep0_pos;
    bool _ep0_zlp;
    Ep0Stage _ep0_stage;
    // Bulk endpoints.
    bool _in_busy[USB_MAX_ENDPOINTS];
    uint8_t _out_packet[PACKET_BYTES];
    size_t _out_n;
    uint8_t _out_ep;
    bool _out_pending;
    uint8_t _stalled_in;
    uint8_t _stalled_out;
};
