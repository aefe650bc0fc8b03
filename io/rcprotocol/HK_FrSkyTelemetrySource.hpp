#pragma once
// HK_FrSkyTelemetrySource: what FPort and FPort2 ask of the FrSky
// telemetry: the next packet to send in answer to a poll, and the packets
// a ground station sends up through the receiver. Until the telemetry
// exists no source is installed and polls are answered with zeros. The
// telemetry (above io/) installs itself for every decoder at start-up
// (install); a decoder's own set_telemetry (tests) takes precedence.

#include <cstdint>

class HK_FrSkyTelemetrySource {
public:
    struct Packet {
        uint8_t frame;  // packet frame byte
        uint16_t appid; // application id
        uint32_t data;
    };
    // The next packet to send; false when there is none.
    virtual bool get_telem_data(Packet &packet) = 0;
    // An uplink packet (primitive 0x30 or 0x31).
    virtual void set_telem_data(uint8_t primitive, uint16_t appid, uint32_t data) = 0;

    // The source every FPort decoder uses (borrowed, lives as long as the
    // program); null removes it.
    static void install(HK_FrSkyTelemetrySource *source);
    static HK_FrSkyTelemetrySource *installed();

protected:
    ~HK_FrSkyTelemetrySource() = default;
};
