// ChibiOS::RCInput: the RC receiver input (HK_HAL::RCInput). Pulses
// captured on PB5 (SoftSigReaderInt) go to the RC protocol decoders on the
// rcin thread; each new frame of channel values they produce is kept here
// for the main thread.
//
// The decoders belong to the RC input subsystem; this driver needs only the
// few calls of Decoder, which the RC protocol front end provides.
//
// _timer_tick() runs on the rcin thread at 1 kHz; the readers on any thread
// (the values are kept under the driver's lock).
#pragma once

#include "board_port/Semaphore.hpp"
#include "board_port/PortServices.hpp"
#include "board_port/SoftSigReaderInt.hpp"
#include "hal/RCInput.hpp"

namespace ChibiOS {

class RCInput : public HK_HAL::RCInput {
public:
    static constexpr uint8_t MAX_CHANNELS = 18;

    // What the driver calls of the RC protocol front end.
    class Decoder {
    public:
        virtual void init() = 0;
        // One pair of consecutive level durations, µs.
        virtual void process_pulse(uint32_t width_s0, uint32_t width_s1) = 0;
        // True once per new frame of values.
        virtual bool new_input() = 0;
        virtual uint8_t num_channels() = 0;
        virtual void read(uint16_t *values, uint8_t n) = 0;
        virtual int16_t get_RSSI() = 0;
        virtual int16_t get_rx_link_quality() = 0;
        // Name of the locked-in protocol, or null.
        virtual const char *protocol_name() = 0;
        // True when the locked-in protocol came from serial bytes.
        virtual bool locked_from_serial() = 0;
        virtual void start_bind() = 0;

    protected:
        ~Decoder() = default;
    };

    // decoder and services borrowed; they outlive the driver.
    RCInput(Decoder &decoder, PortServices &services) : _decoder(decoder), _services(services) {}

    void init() override;
    bool new_input() override;
    uint8_t num_channels() override;
    uint16_t read(uint8_t ch) override;
    uint8_t read(uint16_t *periods, uint8_t len) override;
    int16_t get_rssi() override { return _rssi; }
    int16_t get_rx_link_quality() override { return _rx_link_quality; }
    const char *protocol() const override { return _last_protocol; }
    bool rc_bind(int dsm_mode) override;
    void pulse_input_enable(bool enable) override;

    void _timer_tick();

private:
    Decoder &_decoder;
    PortServices &_services;
    SoftSigReaderInt _sig_reader;
    Semaphore _rcin_mutex;
    uint16_t _rc_values[MAX_CHANNELS] = {};
    uint8_t _num_channels = 0;
    uint32_t _rcin_timestamp_last_signal_us = 0;
    uint32_t _last_read_us = 0;
    int16_t _rssi = -1;
    int16_t _rx_link_quality = -1;
    const char *_last_protocol = nullptr;
    uint8_t _last_source = 0;
    bool _pulse_input_enabled = false;
    bool _init = false;
};

} // namespace ChibiOS
