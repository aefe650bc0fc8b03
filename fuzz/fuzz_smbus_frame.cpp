// libFuzzer target: the smart-battery word and block decoding over
// arbitrary bus answers. The first byte picks the options (check byte on
// or off, the caller's buffer size), the rest is what the battery sent.
#include "sensors/battery/HK_SMBusFrame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool pec = (data[0] & 1) != 0;
    const uint8_t max_len = uint8_t((data[0] >> 1) % (HK_SMBusFrame::BLOCK_MAX + 1));
    const uint8_t command = data[1];
    const uint8_t *bytes = data + 2;
    const uint32_t len = uint32_t(size - 2);

    uint16_t word = 0;
    if (HK_SMBusFrame::decode_word(0x0B, command, pec, bytes, len, word)) {
        if (len < HK_SMBusFrame::word_read_len(pec)) {
            __builtin_trap();
        }
    }
    // The buffer is exactly max_len bytes, so ASan sees any overrun.
    uint8_t *out = new uint8_t[max_len == 0 ? 1 : max_len];
    uint8_t out_len = 0;
    if (HK_SMBusFrame::decode_block(0x0B, command, pec, bytes, len, out, max_len, out_len)) {
        if (out_len == 0 || out_len > max_len || memcmp(out, bytes + 1, out_len) != 0) {
            __builtin_trap();
        }
    }
    delete[] out;
    return 0;
}
