// The Piccolo packets: ids, the command payloads byte for byte, and the
// status decoders with their length and validity checks. Expected bytes
// are written out by hand from the packet layouts (big-endian fields).
#include "platform/piccolo/PiccoloPackets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Piccolo;

// Turns the written part of a buffer into a vector, so that its length and bytes are compared
// together and printed when they differ.
std::vector<uint8_t> bytes(const uint8_t *p, uint8_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

TEST(PiccoloPackets, Ids)
{
    // An id holds the group 0x07 in bits 24-28, then the packet, type and address in one byte
    // each. For example 0x07212003 is packet 0x21 (ENABLE), type 0x20 (ESC), address 3. Each row
    // is checked both ways, built and taken apart.
    const struct {
        uint8_t packet, type, address;
        uint32_t id;
    } cases[] = {
        {0, TYPE_ESC, ADDRESS_BROADCAST, 0x070020FFU},
        {1, TYPE_ESC, ADDRESS_BROADCAST, 0x070120FFU},
        {ESC_DISABLE, TYPE_ESC, ADDRESS_BROADCAST, 0x072020FFU},
        {ENABLE, TYPE_ESC, 3, 0x07212003U},
        {0, TYPE_SERVO, ADDRESS_BROADCAST, 0x070000FFU},
        {ENABLE, TYPE_SERVO, 16, 0x07210010U},
        {ESC_STATUS_A, TYPE_ESC, 2, 0x07802002U},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(frame_id(c.packet, c.type, c.address), c.id);
        uint8_t packet = 0, type = 0, address = 0;
        ASSERT_TRUE(parse_id(c.id, packet, type, address));
        EXPECT_EQ(packet, c.packet);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(address, c.address);
    }
    uint8_t p, t, a;
    EXPECT_FALSE(parse_id(0x06802002U, p, t, a)); // another group
    // 0x17 has the same low four bits as group 0x07, so a check that looked at only four bits
    // would take this id.
    EXPECT_FALSE(parse_id(0x17802002U, p, t, a)); // bits 24-28 hold 0x17
}

TEST(PiccoloPackets, CommandPayloads)
{
    uint8_t out[8] = {};
    // ESC 5 at 1500 µs, ESCs 6-8 idle: group 1.
    const uint16_t esc[4] = {1500, NO_COMMAND, NO_COMMAND, NO_COMMAND};
    // Each slot is 16 bits, high byte first: 1500 is 0x05DC. An idle slot carries NO_COMMAND,
    // 0x7FFF, and not zero.
    ASSERT_EQ(encode_esc_command(out, esc), 8);
    EXPECT_EQ(bytes(out, 8),
              (std::vector<uint8_t>{0x05, 0xDC, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF}));
    // Only two bytes are written and the rest of the buffer still holds the command above, so just
    // the returned length is compared. Disable and enable share the first byte, and their second
    // bytes are bitwise complements.
    ASSERT_EQ(encode_esc_disable(out), 2);
    EXPECT_EQ(bytes(out, 2), (std::vector<uint8_t>{0xAA, 0xC3}));
    ASSERT_EQ(encode_esc_enable(out), 2);
    EXPECT_EQ(bytes(out, 2), (std::vector<uint8_t>{0xAA, 0x3C}));
    // Positions are signed, so -1 goes out as 0xFFFF and stays distinct from the idle value
    // 0x7FFF.
    const int16_t servo[4] = {1100, int16_t(NO_COMMAND), -1, 2000};
    ASSERT_EQ(encode_servo_positions(out, servo), 8);
    EXPECT_EQ(bytes(out, 8),
              (std::vector<uint8_t>{0x04, 0x4C, 0x7F, 0xFF, 0xFF, 0xFF, 0x07, 0xD0}));
}

TEST(PiccoloPackets, EscStatusA)
{
    // Valid, mode 3, software inhibit, command 1500, 12345 RPM.
    const uint8_t a[8] = {0x83, 0x40, 0x12, 0x34, 0x05, 0xDC, 0x30, 0x39};
    EscStatusA s{};
    // Byte 0 is 0x83: bit 7 marks the packet valid and the low bits give mode 3. Bytes 1 to 3 form
    // the 24-bit flags, whose top byte 0x40 is the software inhibit. The command 0x05DC is 1500
    // and the speed 0x3039 is 12345.
    ASSERT_TRUE(decode_esc_status_a(a, 8, s));
    EXPECT_EQ(s.mode, 3);
    EXPECT_FALSE(s.hardware_inhibit);
    EXPECT_TRUE(s.software_inhibit);
    EXPECT_EQ(s.flags, 0x401234u);
    EXPECT_EQ(s.command, 1500);
    EXPECT_EQ(s.rpm, 12345);
    // Hardware inhibit.
    const uint8_t hw[8] = {0x80, 0x80, 0, 0, 0, 0, 0, 0};
    // The record still holds the first packet's software inhibit, so the decoder must write false
    // as well as true.
    ASSERT_TRUE(decode_esc_status_a(hw, 8, s));
    EXPECT_TRUE(s.hardware_inhibit);
    EXPECT_FALSE(s.software_inhibit);
    // Bit 7 of byte 0 clear, or a byte short: refused, nothing changed.
    EscStatusA untouched{};
    // The value 7 is a marker. The invalid packet carries 0x3039 in its speed bytes, so a decoder
    // that stored fields before checking would leave 12345 here.
    untouched.rpm = 7;
    const uint8_t invalid[8] = {0x03, 0, 0, 0, 0, 0, 0x30, 0x39};
    EXPECT_FALSE(decode_esc_status_a(invalid, 8, untouched));
    EXPECT_FALSE(decode_esc_status_a(a, 7, untouched));
    EXPECT_EQ(untouched.rpm, 7);
}

TEST(PiccoloPackets, EscStatusBAndC)
{
    // 24.6 V, -1.5 A, duty 500, 40 °C, 55 °C.
    const uint8_t b[8] = {0x00, 0xF6, 0xFF, 0xF1, 0x01, 0xF4, 0x28, 0x37};
    EscStatusB s{};
    // Voltage and current are in tenths: 0x00F6 is 246, or 24.6 V, and 0xFFF1 read as signed is
    // -15, or -1.5 A.
    ASSERT_TRUE(decode_esc_status_b(b, 8, s));
    EXPECT_EQ(s.voltage_dV, 246);
    EXPECT_EQ(s.current_dA, -15);
    EXPECT_EQ(s.duty, 500);
    EXPECT_EQ(s.esc_temp_degC, 40);
    EXPECT_EQ(s.motor_temp_degC, 55);
    EXPECT_FALSE(decode_esc_status_b(b, 7, s));
    // A negative ESC temperature.
    const uint8_t cold[8] = {0, 0, 0, 0, 0, 0, 0xF6, 0};
    // 0xF6 is 246 as an unsigned byte and -10 as a signed one.
    ASSERT_TRUE(decode_esc_status_b(cold, 8, s));
    EXPECT_EQ(s.esc_temp_degC, -10);

    // FET byte 120 is 70 °C.
    const uint8_t c[7] = {0, 0, 120, 0x01, 0x02, 0x03, 0x04};
    EscStatusC sc{};
    ASSERT_TRUE(decode_esc_status_c(c, 7, sc));
    // The temperature is the raw byte less 50, so 120 gives 70 and the zero byte further down
    // gives -50.
    EXPECT_EQ(sc.fet_temp_degC(), 70);
    EXPECT_EQ(sc.value1, 0x0102);
    EXPECT_EQ(sc.value2, 0x0304);
    EXPECT_FALSE(decode_esc_status_c(c, 6, sc));
    const uint8_t c0[7] = {0, 0, 0, 0, 0, 0, 0};
    // An all-zero packet decodes, so unlike ESC status A this one has no valid bit to check.
    ASSERT_TRUE(decode_esc_status_c(c0, 7, sc));
    EXPECT_EQ(sc.fet_temp_degC(), -50);

    const uint8_t w[4] = {0x12, 0x34, 0x56, 0x78};
    EscWarnings sw{};
    ASSERT_TRUE(decode_esc_warnings(w, 4, sw));
    EXPECT_EQ(sw.warnings, 0x1234);
    EXPECT_EQ(sw.errors, 0x5678);
    EXPECT_FALSE(decode_esc_warnings(w, 3, sw));
}

TEST(PiccoloPackets, ServoStatus)
{
    // Enabled, mode 5, flags 0x9; warnings 0x0102, errors 0x03;
    // position -300, command 1500.
    const uint8_t a[8] = {0xD9, 0x01, 0x02, 0x03, 0xFE, 0xD4, 0x05, 0xDC};
    ServoStatusA s{};
    // Byte 0 is 0xD9, in bits 1 101 1001: enabled, mode 5, flags 9. The position 0xFED4 is -300 as
    // a signed 16-bit value.
    ASSERT_TRUE(decode_servo_status_a(a, 8, s));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.mode, 5);
    EXPECT_EQ(s.flags, 9);
    EXPECT_EQ(s.warnings, 0x0102);
    EXPECT_EQ(s.errors, 3);
    EXPECT_EQ(s.position, -300);
    EXPECT_EQ(s.command, 1500);
    EXPECT_FALSE(decode_servo_status_a(a, 7, s));
    const uint8_t off[8] = {0x00, 0, 0, 0, 0, 0, 0, 0};
    // Here bit 7 of byte 0 means enabled, not valid: a packet with the bit clear still decodes.
    ASSERT_TRUE(decode_servo_status_a(off, 8, s));
    EXPECT_FALSE(s.enabled);

    // 1.23 A, 7.40 V, 31 °C; then with duty -20 and speed -1000.
    const uint8_t b[8] = {0x00, 0x7B, 0x02, 0xE4, 0x1F, 0xEC, 0xFC, 0x18};
    // The first five bytes are required. A sixth adds the duty, 0xEC for -20, and bytes 7 and 8
    // add the speed, 0xFC18 for -1000.
    const struct {
        uint8_t len;
        bool ok, has_duty, has_speed;
    } lens[] = {{4, false, false, false},
                {5, true, false, false},
                {6, true, true, false},
                {8, true, true, true}};
    for (const auto &l : lens) {
        SCOPED_TRACE(int(l.len));
        // A fresh record for each length, so a field the packet lacks reads as zero and not as a
        // value left by another case.
        ServoStatusB sb{};
        ASSERT_EQ(decode_servo_status_b(b, l.len, sb), l.ok);
        if (!l.ok) {
            continue;
        }
        EXPECT_EQ(sb.current_cA, 123);
        EXPECT_EQ(sb.voltage_cV, 740);
        EXPECT_EQ(sb.temp_degC, 31);
        EXPECT_EQ(sb.has_duty, l.has_duty);
        EXPECT_EQ(sb.duty, l.has_duty ? -20 : 0);
        EXPECT_EQ(sb.has_speed, l.has_speed);
        EXPECT_EQ(sb.speed, l.has_speed ? -1000 : 0);
    }
}

} // namespace
