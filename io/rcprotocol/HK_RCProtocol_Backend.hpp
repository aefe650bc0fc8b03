#pragma once
// HK_RCProtocol_Backend: base of every RC protocol decoder. A decoder turns
// pulse widths or bytes into frames and reports each frame's channels with
// add_input(); the front end (HK_RCProtocol) watches the frame counts to
// detect the protocol and copies the values of the locked decoder out.
//
// All operations run on the rcin thread unless a decoder says otherwise.

#include <cstdint>

class HK_RCProtocol;
class HK_RCProtocolServices;

class HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_RCIN_CHANNELS = 18;

    explicit HK_RCProtocol_Backend(HK_RCProtocol &frontend) : _frontend(frontend) {}
    virtual ~HK_RCProtocol_Backend() = default;
    HK_RCProtocol_Backend(const HK_RCProtocol_Backend &) = delete;
    HK_RCProtocol_Backend &operator=(const HK_RCProtocol_Backend &) = delete;

    // One pair of level durations from the pulse pin, µs.
    virtual void process_pulse(uint32_t width_high_us, uint32_t width_low_us)
    {
        (void)width_high_us;
        (void)width_low_us;
    }
    // One byte from the added serial port, received at baud.
    virtual void process_byte(uint8_t byte, uint32_t baud)
    {
        (void)byte;
        (void)baud;
    }
    // Called while no protocol has ever locked, at the port's current baud.
    virtual void process_handshake(uint32_t baud) { (void)baud; }
    virtual void start_bind() {}
    // Every rcin tick, for decoders that keep time without input.
    virtual void update() {}
    // False when the receiver behind a locked port has gone quiet.
    virtual bool is_rx_active() const { return true; }

    // True when valid input arrived since the last call.
    bool new_input();
    uint8_t num_channels() const { return _num_channels; }
    // Copies min(n, MAX_RCIN_CHANNELS) values, µs.
    void read(uint16_t *values, uint8_t n) const;
    int16_t get_RSSI() const { return _rssi; }
    int16_t get_rx_link_quality() const { return _rx_link_quality; }
    uint32_t get_frame_count() const { return _frame_count; }
    void reset_frame_count() { _frame_count = 0; }
    uint32_t get_valid_input_count() const { return _valid_input_count; }

    // Unpacks groups of eight 11-bit channels (LSB first, 11 bytes each)
    // while at least eight remain; value = offset + mult * raw / div
    // (offset alone when div is 0).
    static void decode_11bit_channels(const uint8_t *data, uint8_t count, uint16_t *values,
                                      uint16_t mult, uint16_t div, uint16_t offset);

protected:
    // Reports one frame: values in µs, count clamped to MAX_RCIN_CHANNELS.
    // A failsafe frame counts as a frame but not as valid input unless
    // RC_OPTIONS bit 2 is set.
    void add_input(uint8_t count, const uint16_t *values, bool in_failsafe, int16_t rssi = -1,
                   int16_t link_quality = -1);
    // Video transmitter settings sent by a transmitter (DSM, SRXL2 order).
    void configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pit_mode);
    // Writes an RCDA record of the frame's first 40 bytes when RC_OPTIONS
    // bit 4 is set.
    void log_data(uint8_t protocol, uint32_t timestamp, const uint8_t *data, uint8_t length);

    HK_RCProtocolServices &services();
    uint32_t rc_options();

    HK_RCProtocol &_frontend;

private:
    uint32_t _valid_input_count = 0;
    uint32_t _last_input_count = 0;
    uint32_t _frame_count = 0;
    uint16_t _values[MAX_RCIN_CHANNELS] = {};
    uint8_t _num_channels = 0;
    int16_t _rssi = -1;
    int16_t _rx_link_quality = -1;
};
