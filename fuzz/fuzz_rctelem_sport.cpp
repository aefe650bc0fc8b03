// Bytes of a FrSky SPort bus through the receive parser: any sequence of
// start bytes, escapes and noise, with a reference decoder beside it that
// keeps the last 9 unstuffed bytes after each start byte. Traps when the
// parser reports a packet the reference does not hold (wrong bytes, a bad
// checksum) or one that repeats the previous packet's bytes exactly.

#include "gcs/frsky/HK_Frsky_SPortParser.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_Frsky_SPortParser parser;
    HK_Frsky_SPortParser::Packet p{};
    bool have_last = false;
    uint8_t last[8] = {};
    uint8_t ref[9] = {};
    int pos = -1; // -1: no start byte yet
    bool escape = false;
    for (size_t i = 0; i < size; i++) {
        const uint8_t b = data[i];
        if (b == 0x7E) {
            pos = 0;
            escape = false;
        } else if (pos >= 0 && pos < 9) {
            if (b == 0x7D && !escape) {
                escape = true;
            } else {
                ref[pos++] = escape ? uint8_t(b ^ 0x20) : b;
                escape = false;
            }
        }
        if (!parser.process_byte(p, b)) {
            continue;
        }
        if (pos != 9) {
            __builtin_trap();
        }
        uint16_t sum = 0;
        for (int k = 1; k < 9; k++) {
            sum = uint16_t(sum + ref[k]);
            sum = uint16_t((sum & 0xFF) + (sum >> 8));
        }
        const uint32_t data32 = uint32_t(ref[4]) | uint32_t(ref[5]) << 8 | uint32_t(ref[6]) << 16 |
                                uint32_t(ref[7]) << 24;
        if (sum != 0xFF || p.sensor != ref[0] || p.frame != ref[1] ||
            p.appid != uint16_t(ref[2] | ref[3] << 8) || p.data != data32) {
            __builtin_trap();
        }
        // A repeat is the same 8 bytes; the checksum byte counts (0x00 and
        // 0xFF both close the sum, so equal fields may differ there).
        bool same = have_last;
        for (int k = 0; k < 8; k++) {
            same = same && last[k] == ref[k + 1];
            last[k] = ref[k + 1];
        }
        if (same) {
            __builtin_trap();
        }
        have_last = true;
        pos = -1;
    }
    return 0;
}
