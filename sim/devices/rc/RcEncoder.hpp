// RcEncoder: the frames a receiver sends for channel values in µs, written
// from each protocol's published description (not from the firmware's
// decoders): for each channel the raw code whose decoded value is nearest
// the script's µs. PPM gives (low, high) level durations instead of bytes.
#pragma once

#include "sim/devices/rc/RcScript.hpp"

#include <cstdint>
#include <vector>

namespace sim {

struct RcLine {
    uint32_t baud;
    bool even_parity_two_stop; // 8E2, else 8N1
    bool inverted;             // idle low on the wire
};

class RcEncoder {
public:
    // The protocol's line and usual frame period.
    static RcLine line(RcScript::Kind kind);
    static double default_period_ms(RcScript::Kind kind);
    // Frame number seq (protocols that spread the channels over several
    // frames take turns) of 16 channels; bad_crc spoils the checksum.
    static std::vector<uint8_t> frame(RcScript::Kind kind, const uint16_t us[16], bool failsafe,
                                      bool bad_crc, uint32_t seq = 0);
    // A frame with a fault: its start byte or its length field spoiled
    // (the field one more than the bytes sent), or run on past the
    // protocol's largest frame (filled with zeros). A frame without the
    // field comes back unchanged; a fixed-size frame runs on by 16 bytes.
    static std::vector<uint8_t> spoil_start(RcScript::Kind kind, std::vector<uint8_t> f);
    static std::vector<uint8_t> spoil_length(RcScript::Kind kind, std::vector<uint8_t> f);
    static std::vector<uint8_t> overlong(RcScript::Kind kind, std::vector<uint8_t> f);
    // An FPort downlink poll with primitive prim (0x10 data, 0x00 null),
    // stuffed and framed by 0x7E.
    static std::vector<uint8_t> fport_poll(uint8_t prim);
    // A GHST link-statistics frame (type 0x13): link quality lq %, RSSI
    // -rssi_dbm dBm and the RF mode in payload bytes 6, 7 and 8.
    static std::vector<uint8_t> ghst_link_stats(uint8_t lq, uint8_t rssi_dbm, uint8_t rf_mode);
    // CRSF link statistics (0x14) as a receiver sends them: uplink RSSI of
    // both antennas rssi_dbm (as -dBm), uplink quality lq %, SNR 10 dB,
    // antenna 0, RF mode 2, power 3, downlink RSSI and quality the same,
    // SNR 10 dB; CRC-8/DVB-S2 over type and payload.
    static std::vector<uint8_t> crsf_link_stats(uint8_t rssi_dbm, uint8_t lq);
    // CRC-8/DVB-S2 (polynomial 0xD5, initial 0).
    static uint8_t crc8_dvb_s2(const uint8_t *d, size_t n);
    // An FPort2 downlink poll: length 8, type 0x1B, primitive prim.
    static std::vector<uint8_t> fport2_poll(uint8_t prim);
    // A downlink frame of FPort (type 0x01, stuffed, framed by 0x7E) or
    // FPort2 (type 0x1B) with any primitive, application id and data;
    // bad_crc spoils its checksum.
    static std::vector<uint8_t> fport_downlink(bool fport2, uint8_t prim, uint16_t appid,
                                               uint32_t data, bool bad_crc);
    // PPM: level durations of one frame, starting with a low mark.
    static std::vector<uint32_t> ppm_frame(const uint16_t us[16], uint8_t channels,
                                           double period_ms);
};

} // namespace sim
