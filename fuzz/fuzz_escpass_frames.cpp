// The ESC passthrough's MSP and 4-way framing on arbitrary bytes. A
// reported frame must hold together: an MSP length within its buffer and
// a matching XOR, a 4-way count of 1..256 whose re-encoded reply is
// well formed.
#include "io/srv/HK_EscPassParser.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_EscPassParser p;
    static uint8_t out[HK_EscPassParser::FOURWAY_MAX_FRAME];
    for (size_t i = 0; i < size; i++) {
        switch (p.feed(data[i])) {
        case HK_EscPassParser::Event::MSP_REQUEST:
        case HK_EscPassParser::Event::MSP_REPLY: {
            const HK_EscPassParser::MspFrame &f = p.msp();
            if (f.length > HK_EscPassParser::MSP_MAX_PAYLOAD) {
                abort();
            }
            uint8_t x = uint8_t(f.length ^ f.command);
            for (uint8_t k = 0; k < f.length; k++) {
                x ^= f.payload[k];
            }
            if (x != data[i]) {
                abort();
            }
            break;
        }
        case HK_EscPassParser::Event::FOURWAY_FRAME: {
            const HK_EscPassParser::FourWayFrame &f = p.fourway();
            if (f.count < 1 || f.count > HK_EscPassParser::FOURWAY_MAX_PARAMS) {
                abort();
            }
            const uint16_t n =
                HK_EscPassParser::encode_fourway(f.command, f.address, f.params, f.count, 0, out);
            if (n != f.count + 8 || out[0] != '.') {
                abort();
            }
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
