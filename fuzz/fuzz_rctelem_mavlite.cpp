// An SPort uplink of any bytes: the receive parser, then every packet of
// frame 0x30 through the MAVlite decoder, each message read back as the
// handler would (strings and floats at every offset) and encoded again.
// Traps on a message longer than its payload, a string longer than 16
// characters, an encoding of more packets than a message can need or one
// that does not decode to the same message.

#include "gcs/frsky/HK_Frsky_MAVliteCodec.hpp"
#include "gcs/frsky/HK_Frsky_SPortParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_Frsky_SPortParser parser;
    HK_Frsky_MAVliteCodec codec;
    HK_Frsky_MAVlite_Message msg;
    HK_Frsky_SPortParser::Packet p{};
    for (size_t i = 0; i < size; i++) {
        if (!parser.process_byte(p, data[i]) || p.frame != 0x30) {
            continue;
        }
        const HK_Frsky_MAVliteCodec::Packet packet{p.sensor, p.frame, p.appid, p.data};
        if (!codec.decode(packet, msg)) {
            continue;
        }
        if (msg.len > HK_Frsky_MAVlite_Message::MAX_PAYLOAD) {
            __builtin_trap();
        }
        for (unsigned off = 0; off < 40; off++) {
            char s[HK_Frsky_MAVlite_Message::MAX_STRING + 1];
            msg.get_string(s, uint8_t(off));
            if (strlen(s) > HK_Frsky_MAVlite_Message::MAX_STRING) {
                __builtin_trap();
            }
            float f;
            (void)msg.get_float(f, uint8_t(off));
        }
        HK_Frsky_MAVliteCodec::Packet out[HK_Frsky_MAVliteCodec::MAX_PACKETS];
        const uint8_t n =
            HK_Frsky_MAVliteCodec::encode(msg, out, HK_Frsky_MAVliteCodec::MAX_PACKETS);
        if (n == 0 || n > HK_Frsky_MAVliteCodec::MAX_PACKETS) {
            __builtin_trap();
        }
        HK_Frsky_MAVliteCodec again;
        HK_Frsky_MAVlite_Message back;
        bool done = false;
        for (uint8_t k = 0; k < n; k++) {
            done = again.decode(out[k], back);
        }
        if (!done || back.msgid != msg.msgid || back.len != msg.len ||
            memcmp(back.payload, msg.payload, msg.len) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
