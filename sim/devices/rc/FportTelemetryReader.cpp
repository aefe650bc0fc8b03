/*
 * Decodes one telemetry reply, in either of two protocol variants, into its fields. The bytes are
 * first unstuffed if the variant needs it, then checked for size, header and checksum in that
 * order. The first failure sets the error text and returns before valid is set.
 */
#include "sim/devices/rc/FportTelemetryReader.hpp"

namespace sim {

namespace {

constexpr size_t FRAME_BYTES = 10;

bool sum_is_ff(const uint8_t *d, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += d[i];
        // Folds the carry back into the low byte: 0xFF + 0x02 = 0x101 becomes 0x02.
        sum = (sum & 0xFFu) + (sum >> 8);
    }
    return sum == 0xFF;
}

} // namespace

FportReply decode_fport_reply(const std::vector<uint8_t> &bytes, bool fport2)
{
    FportReply r;
    std::vector<uint8_t> raw;
    size_t i = 0;
    // One leading 0xFF is skipped and reported as padding; a second would be taken as data.
    if (!fport2 && !bytes.empty() && bytes[0] == 0xFF) {
        r.padded = true;
        i = 1;
    }
    if (fport2) {
        raw.assign(bytes.begin(), bytes.end());
    } else {
        bool escape = false;
        for (; i < bytes.size(); i++) {
            const uint8_t b = bytes[i];
            if (b == 0x7E) {
                r.error = "unstuffed 0x7E";
                return r;
            }
            if (b == 0x7D && !escape) {
                escape = true;
                continue;
            }
            // An escaped byte has bit 5 flipped: 7D 5E stands for 7E, and 7D 5D for 7D.
            raw.push_back(escape ? uint8_t(b ^ 0x20) : b);
            escape = false;
        }
        if (escape) {
            r.error = "ends in an escape";
            return r;
        }
    }
    if (raw.size() != FRAME_BYTES) {
        r.error = "not 10 bytes";
        return r;
    }
    if (raw[0] != 0x08 || raw[1] != (fport2 ? 0x1B : 0x81)) {
        r.error = "bad length or type";
        return r;
    }
    // With fport2 the length byte is left out of the sum; otherwise all ten bytes count.
    if (!(fport2 ? sum_is_ff(&raw[1], FRAME_BYTES - 1) : sum_is_ff(raw.data(), FRAME_BYTES))) {
        r.error = "bad checksum";
        return r;
    }
    r.valid = true;
    r.frame = raw[2];
    // Low byte first: 34 12 gives 0x1234.
    r.appid = uint16_t(raw[3] | raw[4] << 8);
    r.data =
        uint32_t(raw[5]) | uint32_t(raw[6]) << 8 | uint32_t(raw[7]) << 16 | uint32_t(raw[8]) << 24;
    return r;
}

} // namespace sim
