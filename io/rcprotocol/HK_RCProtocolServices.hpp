#pragma once
// HK_RCProtocolServices: what the RC protocol front end and its decoders
// need from the rest of the system, behind one narrow interface so that the
// decoders build and run alone (unit tests, fuzz targets) and the board
// wiring supplies the real clock, settings, log and video transmitter.
//
// Every call is made from the rcin thread, except where a decoder's
// own thread is named (DroneCAN). Implementations must not block.

#include <cstdint>

class HK_RCProtocolServices {
public:
    // One RCDA record: the first bytes of a received frame, for debugging.
    struct FrameRecord {
        uint64_t time_us;   // when the record was made
        uint32_t timestamp; // the decoder's own time stamp of the frame
        uint8_t protocol;   // HK_RCProtocol::rcprotocol_t
        uint8_t length;     // bytes held in words, at most 40
        uint32_t words[10]; // the bytes, zero-padded, little-endian words
    };

    // Time since boot, µs and ms (wrap-safe subtraction).
    virtual uint32_t micros() = 0;
    virtual uint32_t millis() = 0;
    // The 64-bit µs time stamp the serial ports stamp received bytes with.
    virtual uint64_t micros64() { return micros(); }
    // RC_PROTOCOLS (bit 0 all, bit p+1 protocol p); all when the RC channels
    // do not exist.
    virtual uint32_t rc_protocols() = 0;
    // RC_OPTIONS bits.
    virtual uint32_t rc_options() = 0;
    // Writes one RCDA record (only called with RC_OPTIONS bit 4 set).
    virtual void log_frame(const FrameRecord &record) { (void)record; }
    // Switches the board's pulse capture on or off.
    virtual void pulse_input_enable(bool enable) { (void)enable; }
    // Video transmitter settings from a transmitter: band (0..4 of the
    // transmitter's own order already mapped to ours, or -1 to leave it),
    // channel, power in mW (-1 to leave it), pit mode. The target saves
    // each value only when it changed.
    virtual void set_vtx(int8_t band, uint8_t channel, int16_t power_mw, bool pit_mode)
    {
        (void)band;
        (void)channel;
        (void)power_mw;
        (void)pit_mode;
    }
    // Stops the system with msg (duplicate handlers, a failed library).
    [[noreturn]] virtual void panic(const char *msg) = 0;

protected:
    ~HK_RCProtocolServices() = default;
};
