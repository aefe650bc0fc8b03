// The generated records against the reference wire implementation, both
// ways: our encoder read by the reference reader, and the reference
// writer's bytes read by our decoder. Layouts are typed by hand from the
// definitions.
#include <gtest/gtest.h>
#include <math.h>

#include "dronecan/uavcan/equipment/actuator/ArrayCommand.hpp"
#include "dronecan/uavcan/equipment/esc/RawCommand.hpp"
#include "dronecan/uavcan/equipment/gnss/Fix2.hpp"
#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"
#include "dronecan/uavcan/protocol/param/GetSet.hpp"
#include "dronecan/halvark/gnss/Status.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace up = HK_DSDL::uavcan::protocol;
namespace ue = HK_DSDL::uavcan::equipment;

// Encodes into a buffer one byte larger than the record's maximum, so data() points at real
// storage even for a record of size zero, and returns just the bytes written.
template <typename T> Bytes encode(const T &rec)
{
    Bytes out(T::MAX_SIZE + 1);
    const int32_t n = rec.encode(out.data(), uint32_t(out.size()));
    EXPECT_GE(n, 0);
    // EXPECT_GE does not stop the test, so a negative result is turned into an empty vector here;
    // cast directly, it would become a huge size.
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
}

// Clears the record first, so callers may pass an uninitialised one and no value from an earlier
// decode can satisfy a check.
template <typename T> bool decode(const Bytes &bytes, T &rec)
{
    rec = T{};
    return rec.decode(bytes.data(), uint32_t(bytes.size()));
}

// ------------------------------------------------------------ NodeStatus

// uint32 uptime_sec, uint2 health, uint3 mode, uint3 sub_mode,
// uint16 vendor_specific_status_code; all saturated.
TEST(DSDLCoding, NodeStatusBothWaysWithSaturation)
{
    struct {
        uint32_t uptime;
        uint8_t health, mode, sub_mode;
        uint16_t vendor;
        uint8_t health_wire, mode_wire, sub_mode_wire; // after saturation
    } const cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFFFFFFFFU, 3, 7, 7, 0xFFFF, 3, 7, 7},
        {123456, 2, 1, 5, 0xBEEF, 2, 1, 5},
        {1, 9, 200, 8, 1, 3, 7, 7}, // beyond the field: clamped, not wrapped
    };
    // Each row is encoded and read by the reference, then written by the reference and decoded.
    // The last row tells clamping from wrapping: 9, 200 and 8 must give 3, 7 and 7, where keeping
    // the low bits would give 1, 0 and 0.
    for (const auto &c : cases) {
        up::NodeStatus s{};
        s.uptime_sec = c.uptime;
        s.health = c.health;
        s.mode = c.mode;
        s.sub_mode = c.sub_mode;
        s.vendor_specific_status_code = c.vendor;
        const Bytes wire = encode(s);
        // 32 + 2 + 3 + 3 + 16 = 56 bits, which is 7 bytes without padding.
        ASSERT_EQ(wire.size(), 7U);
        RefWire::Reader r(wire);
        EXPECT_EQ(r.get(32), c.uptime);
        EXPECT_EQ(r.get(2), c.health_wire);
        EXPECT_EQ(r.get(3), c.mode_wire);
        EXPECT_EQ(r.get(3), c.sub_mode_wire);
        EXPECT_EQ(r.get(16), c.vendor);

        RefWire::Writer w;
        // The reference writes values that already fit their fields, so the decoder is tested
        // apart from the encoder's saturation.
        w.put(c.uptime, 32);
        w.put(c.health_wire, 2);
        w.put(c.mode_wire, 3);
        w.put(c.sub_mode_wire, 3);
        w.put(c.vendor, 16);
        up::NodeStatus d;
        ASSERT_TRUE(decode(w.bytes(), d));
        EXPECT_EQ(d.uptime_sec, c.uptime);
        EXPECT_EQ(d.health, c.health_wire);
        EXPECT_EQ(d.mode, c.mode_wire);
        EXPECT_EQ(d.sub_mode, c.sub_mode_wire);
        EXPECT_EQ(d.vendor_specific_status_code, c.vendor);
    }
}

TEST(DSDLCoding, FixedSizeRecordFailsOnEveryShortPayload)
{
    // Any bit pattern is a valid NodeStatus, so the filler byte cannot cause a failure and length
    // alone decides.
    const Bytes full(7, 0x5A);
    for (size_t len = 0; len < full.size(); len++) {
        up::NodeStatus d;
        // The cast to long matches the signed type that iterator arithmetic uses.
        EXPECT_FALSE(decode(Bytes(full.begin(), full.begin() + long(len)), d)) << len;
    }
    up::NodeStatus d;
    EXPECT_TRUE(decode(full, d));
}

// ------------------------------------------------------------ Allocation

// uint7 node_id, bool first_part_of_unique_id, uint8[<=16] unique_id: the
// last field at the top level, so no length prefix.
TEST(DSDLCoding, AllocationTailArray)
{
    struct {
        uint8_t node_id;
        bool first;
        uint8_t len;
    } const cases[] = {{0, true, 6}, {125, false, 16}, {127, false, 0}, {1, true, 1}};
    // The lengths include both ends, 0 and 16, and node id 127 fills all seven bits.
    for (const auto &c : cases) {
        up::dynamic_node_id::Allocation a{};
        a.node_id = c.node_id;
        a.first_part_of_unique_id = c.first;
        a.unique_id.len = c.len;
        for (uint8_t i = 0; i < c.len; i++) {
            a.unique_id.data[i] = uint8_t(0xA0 + i);
        }
        const Bytes wire = encode(a);
        // The 7-bit id and the flag share one byte and the array follows directly. With no prefix,
        // the decoder has to take the length from the bytes that remain.
        ASSERT_EQ(wire.size(), 1U + c.len);
        RefWire::Reader r(wire);
        EXPECT_EQ(r.get(7), c.node_id);
        EXPECT_EQ(r.get(1), c.first ? 1U : 0U);
        for (uint8_t i = 0; i < c.len; i++) {
            EXPECT_EQ(r.get(8), 0xA0U + i);
        }

        RefWire::Writer w;
        w.put(c.node_id, 7);
        w.put(c.first ? 1 : 0, 1);
        for (uint8_t i = 0; i < c.len; i++) {
            w.put(0xA0U + i, 8);
        }
        up::dynamic_node_id::Allocation d;
        ASSERT_TRUE(decode(w.bytes(), d));
        EXPECT_EQ(d.node_id, c.node_id);
        EXPECT_EQ(d.first_part_of_unique_id, c.first);
        // Fatal on mismatch, because the loop below uses this length to index the array.
        ASSERT_EQ(d.unique_id.len, c.len);
        for (uint8_t i = 0; i < c.len; i++) {
            EXPECT_EQ(d.unique_id.data[i], 0xA0U + i);
        }
    }
}

TEST(DSDLCoding, AllocationRejectsMoreThanSixteenBytes)
{
    up::dynamic_node_id::Allocation d;
    // One byte for the id and flag plus 17 gives one entry too many, while 16 just fits. An empty
    // payload fails because even the leading byte is missing.
    EXPECT_FALSE(decode(Bytes(1 + 17, 0x11), d));
    EXPECT_TRUE(decode(Bytes(1 + 16, 0x11), d));
    EXPECT_FALSE(decode(Bytes{}, d));
}

// A length beyond the bound in the record is sent as the bound.
TEST(DSDLCoding, EncoderClampsAnOversizedLength)
{
    up::dynamic_node_id::Allocation a{};
    // Taken at face value, this length would make the encoder read far past the 16 bytes the array
    // holds.
    a.unique_id.len = 200;
    EXPECT_EQ(encode(a).size(), 1U + 16U);
}

// ----------------------------------------------------------- GetNodeInfo

// Response: NodeStatus (56 bits), SoftwareVersion (uint8 major, minor,
// optional_field_flags, uint32 vcs_commit, uint64 image_crc),
// HardwareVersion (uint8 major, minor, uint8[16] unique_id,
// uint8[<=255] certificate_of_authenticity with its 8-bit prefix, as it is
// nested), then uint8[<=80] name as the tail array.
TEST(DSDLCoding, GetNodeInfoResponseNestedArrayKeepsPrefixTailDropsIt)
{
    struct {
        uint8_t cert_len;
        uint8_t name_len;
    } const cases[] = {{0, 0}, {255, 80}, {3, 7}};
    // The middle row fills both arrays to their bounds, and the first leaves both empty, so that
    // the certificate's prefix is the only trace of either array.
    for (const auto &c : cases) {
        up::GetNodeInfo::Response g{};
        g.status.uptime_sec = 77;
        g.status.health = 1;
        g.software_version.major = 1;
        g.software_version.minor = 0;
        g.software_version.vcs_commit = 0xDEADBEEF;
        g.software_version.image_crc = 0x0123456789ABCDEFULL;
        g.hardware_version.major = 2;
        for (int i = 0; i < 16; i++) {
            g.hardware_version.unique_id[i] = uint8_t(i * 3);
        }
        g.hardware_version.certificate_of_authenticity.len = c.cert_len;
        for (int i = 0; i < c.cert_len; i++) {
            g.hardware_version.certificate_of_authenticity.data[i] = uint8_t(i);
        }
        g.name.len = c.name_len;
        for (int i = 0; i < c.name_len; i++) {
            // The letters start again after z, as 80 characters outrun the alphabet.
            g.name.data[i] = uint8_t('a' + i % 26);
        }
        const Bytes wire = encode(g);
        // The status takes 7 bytes, the software version 3 + 4 + 8 = 15, the hardware version 2 +
        // 16 = 18 and the certificate's prefix 1. The middle row therefore comes to 41 + 255 + 80
        // = 376.
        EXPECT_EQ(wire.size(), 7U + 15U + 18U + 1U + c.cert_len + c.name_len);
        RefWire::Reader r(wire);
        EXPECT_EQ(r.get(32), 77U);
        EXPECT_EQ(r.get(2), 1U);
        // Passes over mode, sub_mode and the vendor code, which were left at zero.
        r.skip(3 + 3 + 16);
        EXPECT_EQ(r.get(8), 1U);
        EXPECT_EQ(r.get(8), 0U);
        EXPECT_EQ(r.get(8), 0U);
        EXPECT_EQ(r.get(32), 0xDEADBEEFU);
        EXPECT_EQ(r.get(64), 0x0123456789ABCDEFULL);
        EXPECT_EQ(r.get(8), 2U);
        EXPECT_EQ(r.get(8), 0U);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(r.get(8), uint64_t(i * 3));
        }
        // Fatal on mismatch, since a wrong length would put every later read out of step.
        ASSERT_EQ(r.get(8), c.cert_len);
        for (int i = 0; i < c.cert_len; i++) {
            EXPECT_EQ(r.get(8), uint64_t(i));
        }
        // Exactly the name's bytes remain. A length prefix in front of them would show up here as
        // extra bits.
        EXPECT_EQ(r.left(), size_t(c.name_len) * 8U);

        up::GetNodeInfo::Response d;
        // This decodes our own encoder's bytes, whose layout the reader has just checked. The two
        // lengths show that the decoder tells the prefixed array from the one that runs to the
        // end.
        ASSERT_TRUE(decode(wire, d));
        EXPECT_EQ(d.hardware_version.certificate_of_authenticity.len, c.cert_len);
        EXPECT_EQ(d.name.len, c.name_len);
        EXPECT_EQ(d.software_version.image_crc, 0x0123456789ABCDEFULL);
    }
}

TEST(DSDLCoding, GetNodeInfoRequestIsEmpty)
{
    up::GetNodeInfo::Request q{};
    EXPECT_EQ(encode(q).size(), 0U);
    up::GetNodeInfo::Request d;
    // A payload of zero bytes is complete for a record without fields, so it must not be refused
    // as too short.
    EXPECT_TRUE(decode(Bytes{}, d));
}

// ---------------------------------------------------------------- GetSet

// Request: uint13 index, Value value (a union of 5: 3-bit tag; empty,
// int64, float32, uint8, uint8[<=128] with its 8-bit prefix), then
// uint8[<=92] name as the tail array.
TEST(DSDLCoding, GetSetRequestUnionTags)
{
    using Value = up::param::Value;
    struct {
        uint8_t tag;
        int64_t integer;
        float real;
        uint8_t boolean;
        uint8_t string_len;
    } const cases[] = {
        {Value::TAG_empty, 0, 0.0f, 0, 0},
        {Value::TAG_integer_value, INT64_MIN, 0.0f, 0, 0},
        {Value::TAG_integer_value, -1, 0.0f, 0, 0},
        {Value::TAG_real_value, 0, -INFINITY, 0, 0},
        {Value::TAG_real_value, 0, 3.25f, 0, 0},
        {Value::TAG_boolean_value, 0, 0.0f, 1, 0},
        {Value::TAG_string_value, 0, 0.0f, 0, 128},
        {Value::TAG_string_value, 0, 0.0f, 0, 0},
    };
    for (const auto &c : cases) {
        up::param::GetSet::Request q{};
        // The largest value 13 bits can hold, so a field of the wrong width would disturb the tag
        // after it.
        q.index = 8191;
        q.value.union_tag = c.tag;
        // All members are assigned whatever the tag, which relies on each having storage of its
        // own. Only the member named by the tag goes on the wire.
        q.value.integer_value = c.integer;
        q.value.real_value = c.real;
        q.value.boolean_value = c.boolean;
        q.value.string_value.len = c.string_len;
        for (int i = 0; i < c.string_len; i++) {
            q.value.string_value.data[i] = uint8_t(i);
        }
        const char name[] = "GPS_TYPE";
        q.name.len = 8;
        // Copies the eight letters without the terminating zero, as the length is kept in
        // name.len.
        memcpy(q.name.data, name, 8);
        const Bytes wire = encode(q);

        RefWire::Reader r(wire);
        EXPECT_EQ(r.get(13), 8191U);
        // Fatal on mismatch, because the tag decides how many bits the switch below must consume
        // before the name begins.
        ASSERT_EQ(r.get(3), c.tag);
        switch (c.tag) {
        case Value::TAG_integer_value:
            EXPECT_EQ(int64_t(r.get(64)), c.integer);
            break;
        case Value::TAG_real_value: {
            const uint32_t bits = uint32_t(r.get(32));
            float f;
            // Copies the bit pattern; a cast would convert the integer's value instead.
            memcpy(&f, &bits, 4);
            EXPECT_EQ(f, c.real);
            break;
        }
        case Value::TAG_boolean_value:
            EXPECT_EQ(r.get(8), c.boolean);
            break;
        case Value::TAG_string_value:
            EXPECT_EQ(r.get(8), c.string_len);
            // The bytes still have to be consumed, or the name would be read from inside the
            // string.
            r.skip(8U * c.string_len);
            break;
        default:
            break;
        }
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(r.get(8), uint64_t(name[i]));
        }
        // Nothing but padding of less than a byte may follow the name. With integer -1 the parts
        // are 2 + 8 + 8 = 18 whole bytes.
        EXPECT_LT(r.left(), 8U);

        up::param::GetSet::Request d;
        ASSERT_TRUE(decode(wire, d));
        EXPECT_EQ(d.value.union_tag, c.tag);
        EXPECT_EQ(d.name.len, 8);
        if (c.tag == Value::TAG_integer_value) {
            EXPECT_EQ(d.value.integer_value, c.integer);
        }
        if (c.tag == Value::TAG_string_value) {
            EXPECT_EQ(d.value.string_value.len, c.string_len);
        }
    }
}

// Tags 5..7 name no field of the 5-field union.
TEST(DSDLCoding, GetSetRejectsUnknownUnionTag)
{
    for (unsigned tag = 5; tag < 8; tag++) {
        RefWire::Writer w;
        w.put(3, 13);
        w.put(tag, 3);
        // Gives the decoder plenty of data after the tag, so that the failure comes from the tag
        // and not from a short payload.
        w.put(0, 64);
        up::param::GetSet::Request d;
        EXPECT_FALSE(decode(w.bytes(), d)) << tag;
    }
}

TEST(DSDLCoding, GetSetRejectsStringLongerThanItsBound)
{
    RefWire::Writer w;
    w.put(3, 13);
    w.put(4, 3);
    // The 8-bit prefix can express up to 255, so the decoder has to check the bound itself.
    w.put(129, 8); // string_value holds at most 128
    // All 129 announced bytes are present, which leaves the bound as the only reason to fail.
    for (int i = 0; i < 129; i++) {
        w.put('x', 8);
    }
    up::param::GetSet::Request d;
    EXPECT_FALSE(decode(w.bytes(), d));
}

// ------------------------------------------------------------ RawCommand

// int14[<=20] cmd, the tail array: 14-bit two's complement, saturated.
TEST(DSDLCoding, RawCommandSignAndSaturation)
{
    struct {
        int16_t in;
        int16_t wire;
    } const cases[] = {
        {0, 0}, {8191, 8191}, {-8192, -8192}, {9000, 8191}, {-9000, -8192}, {-1, -1}, {4095, 4095},
    };
    // The whole table goes out as one array, so every entry after the first few starts at a
    // different bit offset within its byte. The range of 14 bits is -8192 to 8191, which is where
    // 9000 and -9000 end up.
    ue::esc::RawCommand m{};
    m.cmd.len = sizeof(cases) / sizeof(cases[0]);
    for (size_t i = 0; i < m.cmd.len; i++) {
        m.cmd.data[i] = cases[i].in;
    }
    const Bytes wire = encode(m);
    // Rounded up to whole bytes: seven entries take 98 bits, hence 13 bytes with 6 bits of
    // padding.
    EXPECT_EQ(wire.size(), (14U * m.cmd.len + 7U) / 8U);
    RefWire::Reader r(wire);
    for (const auto &c : cases) {
        EXPECT_EQ(r.get_signed(14), c.wire) << c.in;
    }

    RefWire::Writer w;
    for (const auto &c : cases) {
        w.put_signed(c.wire, 14);
    }
    ue::esc::RawCommand d;
    ASSERT_TRUE(decode(w.bytes(), d));
    // The count comes from the payload's length: 104 bits hold seven entries of 14, and the 6 bits
    // left over are too few to be taken for an eighth.
    ASSERT_EQ(d.cmd.len, m.cmd.len);
    for (size_t i = 0; i < m.cmd.len; i++) {
        EXPECT_EQ(d.cmd.data[i], cases[i].wire);
    }
}

TEST(DSDLCoding, RawCommandEmptyFullAndOverfull)
{
    ue::esc::RawCommand m{};
    // Without a prefix, an empty array leaves no bytes at all.
    EXPECT_EQ(encode(m).size(), 0U);
    m.cmd.len = 20;
    EXPECT_EQ(encode(m).size(), 35U); // 280 bits
    ue::esc::RawCommand d;
    EXPECT_TRUE(decode(Bytes(35, 0), d));
    EXPECT_EQ(d.cmd.len, 20);
    // 37 bytes are 296 bits and 21 entries need 294. With 36 bytes, or 288 bits, there would still
    // be room for only 20.
    EXPECT_FALSE(decode(Bytes(37, 0), d)); // room for 21 entries
}

// ---------------------------------------------------------- ArrayCommand

// Command[<=15] commands (tail array of 32-bit items): uint8 actuator_id,
// uint8 command_type, float16 command_value (saturated).
TEST(DSDLCoding, ArrayCommandFloat16Edges)
{
    // The expected values are doubles, which hold every half exactly, so the comparisons need no
    // tolerance. Finite values beyond 65504 are clamped but infinities stay infinite. Near 2049
    // halves lie 2 apart, so 2049 is midway between 2048 and 2050. The smallest subnormal is about
    // 6e-8, so 1e-7 survives while 1e-8 rounds to zero.
    struct {
        float in;
        double wire; // the half's value
    } const cases[] = {
        {0.5f, 0.5},
        {-1.0f, -1.0},
        {65504.0f, 65504.0},
        {70000.0f, 65504.0}, // saturated
        {-1e9f, -65504.0},
        {INFINITY, INFINITY},
        {-INFINITY, -INFINITY},
        {1e-7f, RefWire::f16_to_double(RefWire::f16_from_double(1e-7, true))}, // subnormal
        {1e-8f, 0.0},
        {0.1f, RefWire::f16_to_double(RefWire::f16_from_double(double(0.1f), true))},
        {2049.0f, 2048.0}, // tie: to even
        {2051.0f, 2052.0}, // tie: to even
    };
    ue::actuator::ArrayCommand m{};
    // The table has to stay within 15 rows, the capacity of the array.
    m.commands.len = sizeof(cases) / sizeof(cases[0]);
    for (size_t i = 0; i < m.commands.len; i++) {
        // Numbered from 1, so that a skipped or shifted item shows in its id.
        m.commands.data[i].actuator_id = uint8_t(i + 1);
        m.commands.data[i].command_type = 4;
        m.commands.data[i].command_value = cases[i].in;
    }
    const Bytes wire = encode(m);
    ASSERT_EQ(wire.size(), 4U * m.commands.len);
    RefWire::Reader r(wire);
    for (size_t i = 0; i < m.commands.len; i++) {
        EXPECT_EQ(r.get(8), i + 1);
        EXPECT_EQ(r.get(8), 4U);
        EXPECT_EQ(RefWire::f16_to_double(uint16_t(r.get(16))), cases[i].wire) << cases[i].in;
    }
    ue::actuator::ArrayCommand d;
    // Decoding our own bytes must give the rounded or clamped value that went on the wire, not the
    // input.
    ASSERT_TRUE(decode(wire, d));
    for (size_t i = 0; i < m.commands.len; i++) {
        EXPECT_EQ(double(d.commands.data[i].command_value), cases[i].wire) << cases[i].in;
    }
}

TEST(DSDLCoding, Float16NaNAndAllHalvesRoundTrip)
{
    ue::actuator::ArrayCommand m{};
    m.commands.len = 1;
    m.commands.data[0].command_value = NAN;
    const Bytes wire = encode(m);
    RefWire::Reader r(wire);
    // Passes over actuator_id and command_type to reach the half.
    r.get(16);
    EXPECT_TRUE(isnan(RefWire::f16_to_double(uint16_t(r.get(16)))));
    // Every half the reference decodes, written by the reference and read
    // by ours, comes out as the same value.
    for (uint32_t h = 0; h < 0x10000U; h++) {
        RefWire::Writer w;
        w.put(7, 8);
        w.put(0, 8);
        w.put(h, 16);
        ue::actuator::ArrayCommand d;
        ASSERT_TRUE(decode(w.bytes(), d));
        const double want = RefWire::f16_to_double(uint16_t(h));
        const float got = d.commands.data[0].command_value;
        // NaN never equals itself, so it needs its own check, and its remaining bits are not
        // compared.
        if (isnan(want)) {
            EXPECT_TRUE(isnan(got)) << h;
        } else {
            // This comparison treats -0 and 0 as equal. The encoding check after it tells them
            // apart, as their sign bits differ.
            EXPECT_EQ(double(got), want) << h;
            // ...and our encoder gives back the same half.
            EXPECT_EQ(HK_DSDL::float16_from_float(got, false),
                      RefWire::f16_from_double(want, false))
                << h;
        }
    }
}

TEST(DSDLCoding, ArrayCommandRejectsSixteenCommands)
{
    ue::actuator::ArrayCommand d;
    // Fifteen items of 4 bytes fill the array exactly.
    EXPECT_TRUE(decode(Bytes(4 * 15, 0), d));
    EXPECT_FALSE(decode(Bytes(4 * 16, 0), d));
    // Six bytes are one command and 16 bits over. A remainder that large cannot be padding, so it
    // counts as a cut-off item.
    EXPECT_FALSE(decode(Bytes(4 * 1 + 2, 0), d)); // half a command
}

// ------------------------------------------------------------------ Fix2

// Timestamp (truncated uint56) x2, uint3 time standard, void13, uint8 leap
// seconds, int37 lon, int37 lat, int27 h_ellipsoid, int27 h_msl,
// float32[3] ned velocity, uint6 sats, uint2 status, uint4 mode, uint6
// sub_mode, float16[<=36] covariance (6-bit prefix), float16 pdop,
// ECEFPositionVelocity[<=1] as the tail array.
struct Fix2Case {
    // Only the fields that vary between cases are kept here; write_fix2 fixes the rest. Both
    // coordinates are 37-bit values, from -68719476736 to 68719476735, and must stay in that
    // range.
    int64_t lon, lat;
    int32_t h_ell, h_msl;
    uint8_t covariance_len;
    bool ecef;
};

// Writes a fix with the reference writer, field by field in wire order, so the order of the calls
// is itself the layout. The fixed values are repeated as expectations in Fix2FromReferenceBytes
// and have to change together with them.
void write_fix2(RefWire::Writer &w, const Fix2Case &c)
{
    // All 56 bits are set, so a timestamp read too narrow or too wide would show.
    w.put(0x00FFFFFFFFFFFFFFULL, 56);
    w.put(1234567890123ULL, 56);
    w.put(2, 3);
    w.put(0, 13);
    w.put(18, 8);
    w.put_signed(c.lon, 37);
    w.put_signed(c.lat, 37);
    w.put_signed(c.h_ell, 27);
    w.put_signed(c.h_msl, 27);
    const float v[3] = {1.5f, -2.25f, 0.0f};
    for (float f : v) {
        uint32_t bits;
        // The float's bits are taken as they are, since the writer deals in integers.
        memcpy(&bits, &f, 4);
        w.put(bits, 32);
    }
    // This and the next field are filled with ones, the largest values for 6 and 2 bits.
    w.put(63, 6);
    w.put(3, 2);
    w.put(2, 4);
    w.put(1, 6);
    // Six bits can express up to 63, which lets a test write a count above the bound of 36.
    w.put(c.covariance_len, 6);
    for (int i = 0; i < c.covariance_len; i++) {
        // Multiples of 0.25 up to 9 are exact in a half, so rounding plays no part.
        w.put(RefWire::f16_from_double(0.25 * (i + 1), true), 16);
    }
    w.put(RefWire::f16_from_double(1.5, true), 16);
    // No count is written for this array. The decoder learns that the item exists from the bytes
    // that remain after pdop.
    if (c.ecef) {
        const float e[3] = {0.5f, 0.25f, -1.0f};
        for (float f : e) {
            uint32_t bits;
            memcpy(&bits, &f, 4);
            w.put(bits, 32);
        }
        // The lowest and highest values of a signed 36-bit field, which show whether the sign is
        // extended correctly.
        w.put_signed(-34359738368LL, 36);
        w.put_signed(34359738367LL, 36);
        w.put_signed(0, 36);
        w.put(0, 6);
        w.put(0, 6); // nested covariance: prefix kept, empty
    }
}

const Fix2Case FIX2_CASES[] = {
    {0, 0, 0, 0, 0, false},
    {-18000000000LL, 9000000000LL, -67108864, 67108863, 6, false}, // int27 limits
    {68719476735LL, -68719476736LL, 1, -1, 36, true},              // int37 limits, full covariance
};

TEST(DSDLCoding, Fix2FromReferenceBytes)
{
    for (const Fix2Case &c : FIX2_CASES) {
        RefWire::Writer w;
        write_fix2(w, c);
        ue::gnss::Fix2 d;
        ASSERT_TRUE(decode(w.bytes(), d));
        EXPECT_EQ(d.timestamp.usec, 0x00FFFFFFFFFFFFFFULL);
        EXPECT_EQ(d.gnss_timestamp.usec, 1234567890123ULL);
        EXPECT_EQ(d.gnss_time_standard, 2);
        EXPECT_EQ(d.num_leap_seconds, 18);
        EXPECT_EQ(d.longitude_deg_1e8, c.lon);
        EXPECT_EQ(d.latitude_deg_1e8, c.lat);
        EXPECT_EQ(d.height_ellipsoid_mm, c.h_ell);
        EXPECT_EQ(d.height_msl_mm, c.h_msl);
        EXPECT_EQ(d.ned_velocity[1], -2.25f);
        EXPECT_EQ(d.sats_used, 63);
        EXPECT_EQ(d.status, 3);
        EXPECT_EQ(d.mode, 2);
        EXPECT_EQ(d.sub_mode, 1);
        // Fatal on mismatch, because the loop below indexes the array by this count.
        ASSERT_EQ(d.covariance.len, c.covariance_len);
        for (int i = 0; i < c.covariance_len; i++) {
            EXPECT_EQ(double(d.covariance.data[i]),
                      RefWire::f16_to_double(RefWire::f16_from_double(0.25 * (i + 1), true)));
        }
        EXPECT_EQ(d.pdop, 1.5f);
        ASSERT_EQ(d.ecef_position_velocity.len, c.ecef ? 1 : 0);
        if (c.ecef) {
            EXPECT_EQ(d.ecef_position_velocity.data[0].position_xyz_mm[0], -34359738368LL);
            EXPECT_EQ(d.ecef_position_velocity.data[0].position_xyz_mm[1], 34359738367LL);
        }
        // ...and ours writes the same bytes back.
        EXPECT_EQ(encode(d), w.bytes());
    }
}

// With six covariance values the payload is 62 bytes (10 frames).
TEST(DSDLCoding, Fix2WithSixCovariancesIs62Bytes)
{
    RefWire::Writer w;
    write_fix2(w, FIX2_CASES[1]);
    // The fields without covariance take 400 bits, or 50 bytes, and six halves add 12. This case
    // has no ECEF item, which would add 27 more.
    EXPECT_EQ(w.bytes().size(), 62U);
}

TEST(DSDLCoding, Fix2FailsOnEveryShortPayload)
{
    RefWire::Writer w;
    // A case without an ECEF item is needed here, so that every cut removes part of a required
    // field. The full case cut to 50 + 72 = 122 bytes would be a valid fix with an empty tail
    // array.
    write_fix2(w, FIX2_CASES[1]);
    const Bytes full = w.bytes();
    for (size_t len = 0; len < full.size(); len++) {
        ue::gnss::Fix2 d;
        EXPECT_FALSE(decode(Bytes(full.begin(), full.begin() + long(len)), d)) << len;
    }
}

// Covariance prefix of 37 or more exceeds the bound of 36.
TEST(DSDLCoding, Fix2RejectsCovarianceBeyondItsBound)
{
    RefWire::Writer w;
    // A copy, as the table is constant and shared by the other tests.
    Fix2Case c = FIX2_CASES[0];
    c.covariance_len = 37;
    // All 37 values are written along with the count, so the payload is long enough and only the
    // bound can make decoding fail.
    write_fix2(w, c);
    ue::gnss::Fix2 d;
    EXPECT_FALSE(decode(w.bytes(), d));
}

// ------------------------------------------------------ halvark.gnss.Status

// uint32 error_codes, bool healthy, uint23 status.
TEST(DSDLCoding, GnssStatusLayout)
{
    HK_DSDL::halvark::gnss::Status s{};
    // The highest and lowest bits are set, so swapped bytes or a lost end bit would change the
    // value.
    s.error_codes = 0x80000001U;
    s.healthy = true;
    s.status = 0x7FFFFF;
    const Bytes wire = encode(s);
    // 32 + 1 + 23 bits make 7 bytes; the flag and the status share a byte.
    ASSERT_EQ(wire.size(), 7U);
    RefWire::Reader r(wire);
    EXPECT_EQ(r.get(32), 0x80000001U);
    EXPECT_EQ(r.get(1), 1U);
    EXPECT_EQ(r.get(23), 0x7FFFFFU);
    s.status = 0xFFFFFFFFU; // saturated to 23 bits
    RefWire::Reader r2(encode(s));
    // Passes over the 32 bits of error_codes and the one of healthy.
    r2.skip(33);
    EXPECT_EQ(r2.get(23), 0x7FFFFFU);
}

} // namespace
