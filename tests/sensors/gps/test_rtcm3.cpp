// RTCM3_Parser against frames built from the RTCM 10403 framing (preamble
// 0xD3, six reserved bits and a 10-bit length, payload, CRC-24Q most
// significant byte first), the CRC computed by the simulator's receiver
// model rather than the firmware's.

#include "sensors/gps/RTCM3_Parser.hpp"
#include "sim/devices/gps/UbloxModel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> rtcm_frame(size_t payload_len, uint8_t fill)
{
    std::vector<uint8_t> f = {0xD3, uint8_t((payload_len >> 8) & 0x03), uint8_t(payload_len)};
    for (size_t i = 0; i < payload_len; i++) {
        f.push_back(uint8_t(fill + i));
    }
    const uint32_t crc = sim::UbloxModel::crc24q(f.data(), f.size());
    f.push_back(uint8_t(crc >> 16));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// The frames the parser reports over the stream, as lengths.
std::vector<uint16_t> frames_of(const std::vector<uint8_t> &stream)
{
    RTCM3_Parser p;
    std::vector<uint16_t> out;
    for (uint8_t b : stream) {
        if (p.read(b)) {
            const uint8_t *bytes = nullptr;
            out.push_back(p.get_len(bytes));
            EXPECT_EQ(bytes[0], 0xD3);
        }
    }
    return out;
}

} // namespace

TEST(RTCM3Parser, CutsWholeFramesOutOfTheStream)
{
    // The CRC-24Q check value of "123456789" is 0xCDE703.
    const char *check = "123456789";
    EXPECT_EQ(sim::UbloxModel::crc24q(reinterpret_cast<const uint8_t *>(check), 9), 0xCDE703u);

    const std::vector<uint8_t> a = rtcm_frame(19, 0x10);
    const std::vector<uint8_t> b = rtcm_frame(714, 0x40); // the longest that fits
    std::vector<uint8_t> corrupt = rtcm_frame(40, 0x20);
    corrupt.back() ^= 0x01;
    // A corrupt frame whose payload holds a whole frame: after the failed
    // check the next preamble inside it starts the frame that is found.
    std::vector<uint8_t> nested = {0xD3, 0x00, 30};
    const std::vector<uint8_t> inner = rtcm_frame(8, 0x70);
    nested.insert(nested.end(), inner.begin(), inner.end());
    nested.resize(3 + 30 + 3, 0x55);
    std::vector<uint8_t> too_long = {0xD3, 0x02, 0xCB}; // 715 bytes of payload
    too_long.resize(3 + 715 + 3, 0x00);

    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> parts;
        std::vector<uint16_t> expected;
    };
    const Case cases[] = {
        {"one frame", {a}, {25}},
        {"noise, then two frames back to back", {{0x00, 0x12, 0x99}, a, b}, {25, 720}},
        {"a corrupt CRC", {corrupt}, {}},
        {"a corrupt CRC, then a frame", {corrupt, a}, {25}},
        {"a frame inside a corrupt one", {nested}, {14}},
        {"a payload beyond the buffer never completes", {too_long, a}, {25}},
        {"a zero length resynchronises", {{0xD3, 0x00, 0x00}, a}, {25}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> stream;
        for (const auto &p : c.parts) {
            stream.insert(stream.end(), p.begin(), p.end());
        }
        EXPECT_EQ(frames_of(stream), c.expected) << c.what;
    }
}

TEST(RTCM3Parser, ClearingAFrameKeepsTheBytesAfterIt)
{
    RTCM3_Parser p;
    const std::vector<uint8_t> a = rtcm_frame(5, 0x01);
    const std::vector<uint8_t> b = rtcm_frame(6, 0x02);
    bool found = false;
    for (uint8_t x : a) {
        found = p.read(x);
    }
    ASSERT_TRUE(found);
    p.clear_packet();
    const uint8_t *bytes = nullptr;
    EXPECT_EQ(p.get_len(bytes), 0u);
    for (uint8_t x : b) {
        found = p.read(x);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(p.get_len(bytes), 12u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 12), b);
}
