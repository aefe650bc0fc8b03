// The receiver's framing faults: which byte each spoils and how far a
// frame runs on, from each protocol's frame layout.
#include "sim/devices/rc/RcEncoder.hpp"

#include <gtest/gtest.h>

namespace {

using Kind = sim::RcScript::Kind;

TEST(RcEncoderFaults, each_fault_changes_the_field_its_protocol_frames_by)
{
    uint16_t us[16];
    for (uint16_t &v : us) {
        v = 1500;
    }
    enum class Fault { START, LENGTH, OVERLONG };
    struct Case {
        Kind kind;
        Fault fault;
        size_t at;     // byte expected to change, or SIZE_MAX for none
        uint8_t value; // its new value
        size_t size;   // the faulty frame's size
    };
    const size_t NONE = SIZE_MAX;
    const Case cases[] = {
        // SBUS: 0x0F start, 25 bytes, no length; running on adds 16 bytes.
        {Kind::SBUS, Fault::START, 0, 0x0E, 25},
        {Kind::SBUS, Fault::LENGTH, NONE, 0, 25},
        {Kind::SBUS, Fault::OVERLONG, NONE, 0, 41},
        // IBUS: its first byte is the length 0x20, then command 0x40.
        {Kind::IBUS, Fault::START, 1, 0x41, 32},
        {Kind::IBUS, Fault::LENGTH, 0, 0x21, 32},
        {Kind::IBUS, Fault::OVERLONG, 0, 0x21, 33},
        // CRSF: 0xC8, L = 24 bytes after it; the largest L is 62: 64 bytes.
        {Kind::CRSF, Fault::LENGTH, 1, 25, 26},
        {Kind::CRSF, Fault::OVERLONG, 1, 63, 65},
        // SUMD: 0xA8, status, 16 channels of 2 bytes, CRC-16; at most 32.
        {Kind::SUMD, Fault::START, 0, 0xA9, 37},
        {Kind::SUMD, Fault::OVERLONG, 2, 33, 3 + 33 * 2 + 2},
        // GHST: 0x82, L = 12 at most.
        {Kind::GHST, Fault::OVERLONG, 1, 13, 15},
        // FPort2 starts with its length (24): it has no start byte.
        {Kind::FPORT2, Fault::START, NONE, 0, 27},
        {Kind::FPORT2, Fault::OVERLONG, 0, 36, 39},
        // DSM has neither field.
        {Kind::DSM, Fault::START, NONE, 0, 16},
        {Kind::DSM, Fault::LENGTH, NONE, 0, 16},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> good = sim::RcEncoder::frame(c.kind, us, false, false);
        std::vector<uint8_t> bad;
        switch (c.fault) {
        case Fault::START:
            bad = sim::RcEncoder::spoil_start(c.kind, good);
            break;
        case Fault::LENGTH:
            bad = sim::RcEncoder::spoil_length(c.kind, good);
            break;
        case Fault::OVERLONG:
            bad = sim::RcEncoder::overlong(c.kind, good);
            break;
        }
        const int kind = int(c.kind);
        const int fault = int(c.fault);
        ASSERT_EQ(bad.size(), c.size) << kind << " " << fault;
        for (size_t i = 0; i < good.size() && i < bad.size(); i++) {
            if (i == c.at) {
                EXPECT_EQ(bad[i], c.value) << kind << " " << fault;
            } else {
                EXPECT_EQ(bad[i], good[i]) << kind << " " << fault << " byte " << i;
            }
        }
        for (size_t i = good.size(); i < bad.size(); i++) {
            EXPECT_EQ(bad[i], 0) << kind << " " << fault << " byte " << i;
        }
    }
}

TEST(RcEncoderFaults, an_fport_frame_runs_on_before_its_closing_byte)
{
    uint16_t us[16];
    for (uint16_t &v : us) {
        v = 1500;
    }
    const std::vector<uint8_t> good = sim::RcEncoder::frame(Kind::FPORT, us, false, false);
    const std::vector<uint8_t> bad = sim::RcEncoder::overlong(Kind::FPORT, good);
    ASSERT_EQ(bad.size(), good.size() + 16);
    EXPECT_EQ(bad.front(), 0x7E);
    EXPECT_EQ(bad.back(), 0x7E);
    EXPECT_EQ(bad[good.size() - 1], 0x00);
}

} // namespace
