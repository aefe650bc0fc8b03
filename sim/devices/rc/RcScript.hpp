// RcScript: a scripted pilot and receiver for halvark-sim's --rc option and
// the scenario tests. One command a line ('#' starts a comment):
//
//   receiver KIND WIRE    KIND: ppm, sbus, sbus-ni, fastsbus, ibus, sumd,
//                         crsf, crsf2m, dsm (11-bit), dsm10, srxl-v1,
//                         srxl-v2, srxl-v5, srxl2 (the bus, as master), st24,
//                         fport, fport-ni, fport2, fport2-ni, ghst;
//                         WIRE: pin (the RC input pin PB5)
//                         or serial1..serial3 (that port's USART line)
//   dronecan              the transmitter is heard by a DroneCAN RC node
//                         (--can rc@N) only: no 'receiver' line needed
//   sport serialN         a FrSky SPort receiver polling on that port
//   frsky-d serialN       a FrSky D receiver reading the hub stream there
//                         (either without a 'receiver' line, or beside one)
//   period MS             frame period in ms (default: the protocol's own)
//   telemetry-log FILE    a CSV of the telemetry the receiver decodes from
//                         the firmware's replies, written at the end of the
//                         run (time_us,delay_us,receiver,type,raw,fields)
//   at T ch V1 V2 ...     from T seconds on, channels 1.. in µs
//   at T chN V            from T seconds on, channel N (1..16) in µs
//   at T failsafe on|off  the protocol's failsafe marking
//   at T silence S        no frames for S seconds
//   at T corrupt N WHAT   the next N frames carry a bad checksum (crc), a
//                         bad start byte (start) or a length field one
//                         more than the bytes sent (length); frames
//                         without that field go out unchanged
//   at T overlong N       the next N frames run on: a length field above
//                         the protocol's largest, with that many bytes;
//                         fixed-size frames get 16 bytes more, no gap
//   at T inside N         the next N frames each follow, without a gap,
//                         the first half of a frame, so their start byte
//                         comes inside what looks like data
//   at T baud B           the receiver restarts at B baud: 0.5 s silent,
//                         then its frames at the new rate
//   at T truncate N       the next N frames are cut to half their length
//   at T garbage N        N bytes of noise after each frame from then on
//                         (0 stops it; pin wires get the same noise)
//   at T glitch N         N 2 µs spikes on the pin between the next frames
//   at T ghst rfmode M    the RF mode a GHST receiver reports in its link
//                         statistics from T on (default 5)
//   at T lq PCT           the link quality (0..100 %) a CRSF or GHST
//                         receiver reports from T on (default 100)
//   at T rssi DBM         the signal strength (-255..0 dBm) it reports
//                         from T on (default -60); a CRSF receiver sends
//                         link statistics only once one of the two is set
//   at T mavlite param-get NAME        an SPort receiver's transmitter
//   at T mavlite param-set NAME VALUE  script sends these MAVlite requests
//   at T mavlite command ID P1..      in the uplink id's slots from T on
//                         (more than 7 parameters overflow the payload);
//                         FPort and FPort2 receivers send them as uplink
//                         primitives 0x30 in place of data polls
//   at T mavlite FAULT ...            the request with one fault: crc (a
//                         packet's frame checksum wrong), lost-byte (a
//                         byte of a packet's frame left out), repeat (a
//                         packet sent twice), gap (a packet left out), sum
//                         (the message checksum wrong), length=N (N in the
//                         length byte)
//   at T poll N WHAT      FPort and FPort2: the next N data polls carry a
//                         bad checksum (crc), are cut to half (truncate)
//                         or are not sent (lost)
//
// parse() refuses a bad script with the number of the first bad line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct RcScript {
    enum class Kind : uint8_t {
        PPM,
        SBUS,
        SBUS_NI,
        FASTSBUS,
        IBUS,
        SUMD,
        CRSF,
        CRSF_2M,
        DSM,
        DSM10,
        SRXL1,
        SRXL2,
        SRXL5,
        ST24,
        FPORT,
        FPORT_NI,
        FPORT2,
        FPORT2_NI,
        GHST,
        SRXL2_BUS,
    };
    struct Step {
        enum class Op : uint8_t {
            CHANNELS,
            FAILSAFE,
            SILENCE,
            CORRUPT,
            TRUNCATE,
            GARBAGE,
            GLITCH,
            OVERLONG,
            INSIDE,
            BAUD,
            RF_MODE,
            LINK_LQ,
            LINK_RSSI,
            MAVLITE,
            POLL_FAULT,
        };
        enum class Spoil : uint8_t { CRC, START, LENGTH };
        enum class UplinkFault : uint8_t { NONE, CRC, LOST_BYTE, REPEAT, GAP, SUM, LENGTH };
        enum class PollFault : uint8_t { CRC, TRUNCATE, LOST };
        double at_s = 0;
        Op op = Op::CHANNELS;
        uint8_t first = 0;               // first channel index for CHANNELS
        std::vector<uint16_t> values_us; // CHANNELS
        bool on = false;                 // FAILSAFE
        double duration_s = 0;           // SILENCE
        unsigned count = 0; // CORRUPT, TRUNCATE, GARBAGE, GLITCH, OVERLONG, INSIDE; RF_MODE's mode;
                            // LINK_LQ's percent; LINK_RSSI's -dBm
        Spoil spoil = Spoil::CRC; // CORRUPT
        uint32_t baud = 0;        // BAUD
        uint8_t msgid = 0;        // MAVLITE: the message id and payload
        std::vector<uint8_t> payload;
        UplinkFault uplink_fault = UplinkFault::NONE; // MAVLITE
        uint8_t fault_length = 0;                     // MAVLITE with UplinkFault::LENGTH
        PollFault poll_fault = PollFault::CRC;        // POLL_FAULT, count polls
    };

    // What every simulated receiver sends as the script's steps set it:
    // sixteen pulses (1500 us at the start), the failsafe flag and the end
    // of a silence.
    struct Sticks {
        static constexpr uint8_t NUM_CHANNELS = 16;
        Sticks();
        // Takes a CHANNELS, FAILSAFE or SILENCE step; false for any other.
        bool apply(const Step &s);
        uint16_t us[NUM_CHANNELS];
        bool failsafe = false;
        double silent_until_s = 0;
    };

    Kind kind = Kind::SBUS;
    int port = -1;             // -1: the RC input pin; 1..3: serial port
    double period_ms = 0;      // 0: the protocol's own
    std::string telemetry_log; // empty: none
    bool has_receiver = false; // a 'receiver' line
    bool can_receiver = false; // a 'dronecan' line
    enum class Frsky : uint8_t { NONE, SPORT, D };
    Frsky frsky = Frsky::NONE;
    int frsky_port = -1; // 1..3 with frsky
    std::vector<Step> steps;

    // Parses text; on failure returns false with "line N: reason".
    [[nodiscard]] bool parse(const std::string &text, std::string &error);
    // Removes the MAVlite requests (a restart after the board's reset).
    void drop_uplink_requests();
    // Reads and parses a file.
    [[nodiscard]] bool load(const std::string &path, std::string &error);
};

} // namespace sim
