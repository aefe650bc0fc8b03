// libFuzzer target: RTCM3_Parser on any byte stream. Every complete frame
// it reports must lie within what it holds, start with the preamble and
// carry the length its header gives; clear_packet must keep it consistent.
#include <stdint.h>
#include <string.h>

#include "sensors/gps/RTCM3_Parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTCM3_Parser parser;
    for (size_t i = 0; i < size; i++) {
        if (!parser.read(data[i])) {
            continue;
        }
        const uint8_t *frame = nullptr;
        const uint16_t len = parser.get_len(frame);
        if (len < RTCM3_Parser::FRAME_OVERHEAD || len > RTCM3_Parser::MAX_HELD ||
            frame[0] != RTCM3_Parser::RTCMV3_PREAMBLE ||
            len != (((frame[1] & 0x03) << 8) | frame[2]) + RTCM3_Parser::FRAME_OVERHEAD) {
            __builtin_trap();
        }
        if ((data[i] & 1) != 0) {
            parser.clear_packet();
        }
    }
    return 0;
}
