// Fuzz target: Piccolo CAN frames as a device would send them. Each step
// takes an id word and up to eight data bytes with a length from the input
// and runs them through the id split and every status decoder; a decoder
// that accepts must have been given at least its packet's minimum length,
// and an accepted ESC status A must carry its valid bit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/piccolo/PiccoloPackets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    while (size >= 5) {
        uint32_t id;
        memcpy(&id, data, 4);
        const uint8_t len = data[4] % 9;
        data += 5;
        size -= 5;
        // Exactly len bytes, so ASan sees any read past the payload.
        uint8_t *payload = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
        const size_t take = size < len ? size : len;
        memcpy(payload, data, take);
        memset(payload + take, 0, len - take);
        data += take;
        size -= take;

        uint8_t packet, type, address;
        (void)Piccolo::parse_id(id & 0x1FFFFFFFU, packet, type, address);
        Piccolo::EscStatusA a;
        if (Piccolo::decode_esc_status_a(payload, len, a) &&
            (len < 8 || (payload[0] & 0x80) == 0)) {
            abort();
        }
        Piccolo::EscStatusB b;
        if (Piccolo::decode_esc_status_b(payload, len, b) && len < 8) {
            abort();
        }
        Piccolo::EscStatusC c;
        if (Piccolo::decode_esc_status_c(payload, len, c) && len < 7) {
            abort();
        }
        Piccolo::EscWarnings w;
        if (Piccolo::decode_esc_warnings(payload, len, w) && len < 4) {
            abort();
        }
        Piccolo::ServoStatusA sa;
        if (Piccolo::decode_servo_status_a(payload, len, sa) && len < 8) {
            abort();
        }
        Piccolo::ServoStatusB sb;
        if (Piccolo::decode_servo_status_b(payload, len, sb) && len < 5) {
            abort();
        }
        free(payload);
    }
    return 0;
}
