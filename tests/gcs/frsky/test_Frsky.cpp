// FrSky telemetry: sensor ids, number packing at each range boundary, the
// SPort and D framing (checksums and escapes worked out by hand), the
// SPort receive parser's drops, and the D and SPort backends over a fake
// port and vehicle.

#include "gcs/frsky/HK_Frsky_D.hpp"
#include "gcs/frsky/HK_Frsky_SPort.hpp"
#include "gcs/frsky/HK_Frsky_SPortParser.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "tests/gcs/rctelem/FakeTelemetryState.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using rctelem_test::FakeTelemetryState;

// The port under the backend: a test puts received bytes in rx and finds what was sent in tx.
// write_sizes gets one entry a write, which shows whether a frame went out whole.
class FakePort : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    std::vector<size_t> write_sizes;
    // A fixed answer that writes do not use up; a test lowers it to make the port look full.
    uint32_t space = 1024;
    uint32_t txspace() override { return space; }
    bool is_initialized() override { return true; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        tx.insert(tx.end(), buffer, buffer + size);
        write_sizes.push_back(size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        // Stops at whichever ends first, the room or the waiting bytes, so an empty queue gives 0
        // and not an error.
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t _available() override { return uint32_t(rx.size()); }
};

// The low five bits are the physical id and the top three its parity. For 1 only b0 is set, so b5
// and b7 are 1 and b6 is 0: 0xA0 | 0x01 = 0xA1. For 13 (01101) the three parities cancel and the
// id stays 0x0D.
TEST(FrskySPort, SensorIdsCarryTheirParityBits)
{
    struct Case {
        uint8_t physical;
        uint8_t sensor;
    };
    // b5 = b0^b1^b2, b6 = b2^b3^b4, b7 = b0^b2^b4, worked out per id.
    const Case cases[] = {{0, 0x00},  {1, 0xA1},  {2, 0x22}, {3, 0x83},  {4, 0xE4},
                          {6, 0xC6},  {7, 0x67},  {8, 0x48}, {13, 0x0D}, {20, 0x34},
                          {27, 0x1B}, {16, 0xD0}, {24, 0x98}};
    for (const Case &c : cases) {
        EXPECT_EQ(HK_Frsky_SPort::calc_sensor_id(c.physical), c.sensor) << int(c.physical);
    }
}

// The low bits hold a power of ten and the digits sit above them; the sign goes on top. With 2
// digits and power 1, 99 fits as it is and gives 99 << 1 = 198, while 150 becomes 15 tens: 15 << 1
// | 1 = 31. With power 2, 1000 is 10 hundreds: 10 << 2 | 2 = 42. -50 is 50 << 1 plus 256 = 356.
// Values too large stop at the greatest number that fits, as 1270 does at 127 << 1 | 1 = 255.
TEST(FrskySPort, NumbersArePackedWithTheirExponentAtEachBoundary)
{
    struct Case {
        int32_t n;
        uint8_t digits, power;
        uint16_t packed;
    };
    const Case cases[] = {
        // 2 digits, power 0: 0..127, negatives 0..63 with bit 6.
        {127, 2, 0, 127},
        {200, 2, 0, 127},
        {-5, 2, 0, 69},
        {-100, 2, 0, 127},
        // 2 digits, power 1: below 100 doubled; to 1269 tenths + 1; sign bit 8.
        {99, 2, 1, 198},
        {100, 2, 1, 21},
        {150, 2, 1, 31},
        {1269, 2, 1, 255},
        {1270, 2, 1, 255},
        {-50, 2, 1, 356},
        {-1270, 2, 1, 511},
        // 2 digits, power 2 (sign bit 9).
        {99, 2, 2, 396},
        {100, 2, 2, 41},
        {1000, 2, 2, 42},
        {10000, 2, 2, 43},
        {126999, 2, 2, 511},
        {127000, 2, 2, 511},
        {-5, 2, 2, 532},
        // 3 digits, power 1 (sign bit 11).
        {999, 3, 1, 1998},
        {1000, 3, 1, 201},
        {10239, 3, 1, 2049},
        {10240, 3, 1, 2047},
        {-1, 3, 1, 2050},
        // 3 digits, power 2 (sign bit 12).
        {999, 3, 2, 3996},
        {1000, 3, 2, 401},
        {10000, 3, 2, 402},
        {100000, 3, 2, 403},
        {1023999, 3, 2, 4099},
        {1024000, 3, 2, 4095},
        {-1000, 3, 2, 4497},
        // Unsupported combinations.
        {5, 4, 1, 0},
        {5, 2, 3, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_Frsky_SPort::prep_number(c.n, c.digits, c.power), c.packed)
            << c.n << " " << int(c.digits) << " " << int(c.power);
    }
}

// The id and data go low byte first, and the checksum is taken before stuffing. In the second case
// 10 1F 02 7E 04 00 00 add up to 0xB3, and 0xFF - 0xB3 = 0x4C, while on the wire 0x7E has become
// 7D 5E (0x7E ^ 0x20).
TEST(FrskySPort, FramesCarryTheirChecksumAndStuffing)
{
    struct Case {
        uint16_t appid;
        uint32_t data;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        // 10 00 08 40 6F 40 41: sum 0x107 -> 0x08 -> 0x49; 0xFF - 0x49 = 0xB6.
        {0x0800, 0x41406F40, {0x10, 0x00, 0x08, 0x40, 0x6F, 0x40, 0x41, 0xB6}},
        {0x021F, 0x0000047E, {0x10, 0x1F, 0x02, 0x7D, 0x5E, 0x04, 0x00, 0x00, 0x4C}},
        {0x021F, 0x0000007D, {0x10, 0x1F, 0x02, 0x7D, 0x5D, 0x00, 0x00, 0x00, 0x51}},
    };
    for (const Case &c : cases) {
        uint8_t out[HK_Frsky_SPort::MAX_FRAME_BYTES];
        const uint8_t n = HK_Frsky_SPort::encode_frame(0x10, c.appid, c.data, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << std::hex << c.data;
    }
}

// The low bits count ten-thousandths of a minute. 35 degrees are 2100 minutes, 21000000 =
// 0x01406F40, and south adds bit 30. 149 degrees are 89400000 = 0x055422C0, and longitude adds bit
// 31; east adds nothing.
TEST(FrskySPort, CoordinatesAreMinutesWithHemisphereAndAxisBits)
{
    EXPECT_EQ(HK_Frsky_SPort::calc_gps_latlng(-350000000, false), 0x41406F40u);
    EXPECT_EQ(HK_Frsky_SPort::calc_gps_latlng(1490000000, true), 0x855422C0u);
    EXPECT_EQ(HK_Frsky_SPort::calc_gps_latlng(0, false), 0u);
}

// The bytes a sensor or transmitter puts on the bus for one packet.
std::vector<uint8_t> bus_packet(uint8_t sensor, uint8_t frame, uint16_t appid, uint32_t data)
{
    // These two bytes go out raw: they are neither stuffed nor part of the checksum, which
    // encode_frame works out for the rest.
    std::vector<uint8_t> b{0x7E, sensor};
    uint8_t out[HK_Frsky_SPort::MAX_FRAME_BYTES];
    const uint8_t n = HK_Frsky_SPort::encode_frame(frame, appid, data, out);
    b.insert(b.end(), out, out + n);
    return b;
}

// Each case feeds a fresh parser, since it remembers the last packet and would otherwise carry
// that over. A repeat is judged against the packet just before it, so good, other, good counts
// three, but good, good counts one.
TEST(FrskySPortParser, KeepsNewValidPacketsAndDropsTheRest)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        unsigned packets;
    };
    std::vector<uint8_t> good = bus_packet(0x0D, 0x30, 0x0C00, 0x55524314);
    std::vector<uint8_t> stuffed = bus_packet(0x0D, 0x30, 0x7E7D, 0x7E7D7E7D);
    std::vector<uint8_t> bad = good;
    // Index 5 is the lowest data byte, 0x14 turned to 0x15, so the sum no longer matches the
    // checksum.
    bad[5] ^= 0x01;
    std::vector<uint8_t> lost = good;
    // Drops the id's high byte 0x0C. The packet is then one byte short and never completes.
    lost.erase(lost.begin() + 4);
    // The first five bytes end after the id; the next 0x7E has to throw them away for the whole
    // packet to count.
    std::vector<uint8_t> restart(good.begin(), good.begin() + 5);
    restart.insert(restart.end(), good.begin(), good.end());
    std::vector<uint8_t> twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    std::vector<uint8_t> other = bus_packet(0x0D, 0x30, 0x4901, 0x535F4553);
    std::vector<uint8_t> again = good;
    again.insert(again.end(), other.begin(), other.end());
    again.insert(again.end(), good.begin(), good.end());
    const Case cases[] = {
        {"good", good, 1},
        {"stuffed", stuffed, 1},
        {"bad checksum", bad, 0},
        {"a lost byte", lost, 0},
        {"0x7E inside restarts", restart, 1},
        {"repeated at once", twice, 1},
        {"repeated after another", again, 3},
        {"noise", {0x12, 0x7D, 0x7D, 0x7D, 0x7E}, 0},
    };
    for (const Case &c : cases) {
        HK_Frsky_SPortParser parser;
        unsigned n = 0;
        HK_Frsky_SPortParser::Packet p{};
        for (uint8_t b : c.bytes) {
            if (parser.process_byte(p, b)) {
                n++;
                EXPECT_EQ(p.sensor, 0x0D) << c.what;
                EXPECT_EQ(p.frame, 0x30) << c.what;
            }
        }
        EXPECT_EQ(n, c.packets) << c.what;
    }
    HK_Frsky_SPortParser parser;
    HK_Frsky_SPortParser::Packet p{};
    bool got = false;
    for (uint8_t b : stuffed) {
        // process_byte stands first so that it still sees the remaining bytes once got is true;
        // the other way round, the short circuit would skip them.
        got = parser.process_byte(p, b) || got;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(p.appid, 0x7E7D);
    EXPECT_EQ(p.data, 0x7E7D7E7Du);
}

// A frame is 0x5E, the id and the value low byte first. In the value 0x5E and 0x5D become 0x5D
// followed by the byte ^ 0x60, so 94 (0x5E) goes out as 5D 3E 00.
TEST(FrskyD, FramesEscapeTheirStartAndStuffBytes)
{
    struct Case {
        uint8_t id;
        uint16_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0x39, 94, {0x5E, 0x39, 0x5D, 0x3E, 0x00}}, // 9.4 V
        {0x39, 0x5D, {0x5E, 0x39, 0x5D, 0x3D, 0x00}},
        {0x10, 0x5E5D, {0x5E, 0x10, 0x5D, 0x3D, 0x5D, 0x3E}},
        {0x02, 4, {0x5E, 0x02, 0x04, 0x00}},
    };
    for (const Case &c : cases) {
        uint8_t out[7];
        const uint8_t n = HK_Frsky_D::encode_frame(c.id, c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << int(c.id);
    }
}

// The D stream split into (id, value) frames.
std::vector<std::pair<uint8_t, uint16_t>> d_frames(const std::vector<uint8_t> &tx)
{
    std::vector<std::pair<uint8_t, uint16_t>> out;
    std::vector<uint8_t> body;
    // A frame ends when the next one starts. The first start byte finds an empty body and adds
    // nothing, and a body that is not three bytes is left out, so a malformed frame shows as a
    // missing pair in the comparison.
    const auto flush = [&] {
        if (body.size() == 3) {
            out.emplace_back(body[0], uint16_t(body[1] | body[2] << 8));
        }
        body.clear();
    };
    for (size_t i = 0; i < tx.size(); i++) {
        if (tx[i] == 0x5E) {
            flush();
        } else if (tx[i] == 0x5D && i + 1 < tx.size()) {
            // The pre-increment takes the escaped byte too, so it cannot be mistaken for a start
            // byte on the next turn.
            body.push_back(uint8_t(tx[++i] ^ 0x60));
        } else {
            body.push_back(tx[i]);
        }
    }
    // The last frame has no start byte after it to close it.
    flush();
    return out;
}

// Readings chosen so that whole and fractional parts differ: 12.34 m is sent by the D backend as
// 12 and 34, 3.25 m/s as 3 and 25, and 58012 cm as 580 and 12.
void pilot_state(FakeTelemetryState &s)
{
    s.gps_state.status = 3;
    s.gps_state.num_sats = 10;
    s.batt.voltage_v = 9.4f;
    s.batt.has_current = true;
    s.batt.current_a = 5.2f;
    s.nav_state.has_location = true;
    s.nav_state.lat_e7 = -355000000; // 35.5 S: 3530.0000
    s.nav_state.lon_e7 = 1492500000; // 149.25 E: 14915.0000
    s.nav_state.alt_cm = 58012;
    s.nav_state.has_rel_alt = true;
    s.nav_state.rel_alt_m = 12.34f;
    s.nav_state.ground_speed_m_s = 3.25f;
    s.nav_state.yaw_cd = 27050;
    s.mode = 4;
    s.remaining_pct = 77;
}

// At 1000 ms both groups are due. 1199 is 199 ms later and sends nothing, 1200 sends the fast
// group alone, and 2000 is again due for both. Id 0x05 carries ten times the satellites plus the
// fix, 10 * 10 + 3 = 103, which becomes 102 when the fix drops to 2.
TEST(FrskyD, TheTwoGroupsKeepTheirPeriodsAndOrder)
{
    FakeTelemetryState state;
    pilot_state(state);
    FakePort port;
    HK_Frsky_D d(&port, state);
    using F = std::vector<std::pair<uint8_t, uint16_t>>;
    const F fast = {{0x05, 103}, {0x02, 4},  {0x04, 77}, {0x39, 94},
                    {0x28, 52},  {0x10, 12}, {0x21, 34}};
    const F slow = {{0x14, 270}, {0x13, 3530}, {0x1B, 0},  {0x23, 'S'}, {0x12, 14915}, {0x1A, 0},
                    {0x22, 'E'}, {0x11, 3},    {0x19, 25}, {0x01, 580}, {0x09, 12}};
    state.now_ms = 1000;
    d.send();
    F want = fast;
    want.insert(want.end(), slow.begin(), slow.end());
    EXPECT_EQ(d_frames(port.tx), want);
    // Each frame is one write.
    EXPECT_EQ(port.write_sizes.size(), want.size());
    port.tx.clear();
    state.now_ms = 1199;
    d.send();
    EXPECT_TRUE(port.tx.empty());
    state.now_ms = 1200;
    d.send();
    EXPECT_EQ(d_frames(port.tx), fast);
    // Without a 3-D fix the slow group carries the heading only.
    port.tx.clear();
    state.gps_state.status = 2;
    state.now_ms = 2000;
    d.send();
    F no_fix = {{0x05, 102}, {0x02, 4},  {0x04, 77}, {0x39, 94},
                {0x28, 52},  {0x10, 12}, {0x21, 34}, {0x14, 270}};
    EXPECT_EQ(d_frames(port.tx), no_fix);
}

// The packets the SPort backend answers to polls of ids, in order.
std::vector<HK_Frsky_SPortParser::Packet> poll(HK_Frsky_SPort &s, FakePort &port,
                                               const std::vector<uint8_t> &ids)
{
    std::vector<HK_Frsky_SPortParser::Packet> out;
    for (uint8_t id : ids) {
        // Cleared so that tx holds the answer to this poll alone.
        port.tx.clear();
        port.rx.push_back(0x7E);
        port.rx.push_back(id);
        s.send();
        // A new parser a poll, because two equal answers in a row would otherwise be dropped as a
        // repeat and go missing from the result.
        HK_Frsky_SPortParser parser;
        HK_Frsky_SPortParser::Packet p{};
        // The poller sends the start byte and the id, so the backend's answer lacks them; they are
        // put back for the parser.
        std::vector<uint8_t> bytes{0x7E, id};
        bytes.insert(bytes.end(), port.tx.begin(), port.tx.end());
        bool got = false;
        for (uint8_t b : bytes) {
            got = parser.process_byte(p, b) || got;
        }
        if (got) {
            out.push_back(p);
        } else if (!port.tx.empty()) {
            // Silence is a legal answer and is just left out; bytes that do not form a packet are
            // not.
            ADD_FAILURE() << "an answer that does not parse to id " << int(id);
        }
    }
    return out;
}

// Each served id keeps its own place in its list. Three polls of 0x22 give 0x060F, 0x021F and
// 0x020F, and the one at the end starts over at 0x060F although other ids were polled in between.
TEST(FrskySPortBackend, AnswersEachServedIdInItsRotation)
{
    FakeTelemetryState state;
    pilot_state(state);
    // The coordinates sent here come from the GPS state, which pilot_state leaves unset, not from
    // the navigation state.
    state.gps_state.lat_e7 = -350000000;
    state.gps_state.lon_e7 = 1490000000;
    state.batt.voltage_v = 12.6f;
    FakePort port;
    HK_Frsky_SPort s(&port, state);
    s.send(); // nothing received: the navigation values are computed
    struct Want {
        uint16_t appid;
        uint32_t data;
    };
    const std::vector<uint8_t> ids = {0x22, 0x22, 0x22, 0x83, 0x83, 0x83, 0x83,
                                      0x83, 0xC6, 0xC6, 0x00, 0x00, 0x22};
    const Want want[] = {
        {0x060F, 77},         {0x021F, 1260},       {0x020F, 52},
        {0x0800, 0x41406F40}, {0x0800, 0x855422C0}, {0x083F, 3 * 1000 + 25 * 10},
        {0x082F, 58012},      {0x084F, 27050},      {0x041F, 103},
        {0x040F, 4},          {0x010F, 1234},       {0x011F, 0},
        {0x060F, 77},
    };
    const auto got = poll(s, port, ids);
    ASSERT_EQ(got.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].sensor, ids[i]);
        EXPECT_EQ(got[i].frame, 0x10);
        EXPECT_EQ(got[i].appid, want[i].appid) << i;
        EXPECT_EQ(got[i].data, want[i].data) << i;
    }
    // Ids it does not serve get nothing; RPM only with a sensor.
    EXPECT_TRUE(poll(s, port, {0x0D, 0x1B, 0x34, 0x67, 0xE4, 0xA1}).empty());
    // No room for a frame: the poll is not even read.
    port.space = 18;
    port.rx = {0x7E, 0x22};
    s.send();
    EXPECT_TRUE(port.tx.empty());
    // Both bytes still waiting show that the room is checked before the port is read.
    EXPECT_EQ(port.rx.size(), 2u);
}

// Instance 1 has no value, so its turn passes in silence: three polls give instance 0, nothing,
// instance 0. 1234.6 is rounded to 1235, not cut.
TEST(FrskySPortBackend, RpmGoesOutForEachInstanceWithAValue)
{
    struct RpmState : FakeTelemetryState {
        uint8_t rpm_instances() override { return 2; }
        bool rpm(uint8_t i, float &v) override
        {
            v = i == 0 ? 1234.6f : 0.0f;
            return i == 0;
        }
    } state;
    FakePort port;
    HK_Frsky_SPort s(&port, state);
    const auto got = poll(s, port, {0xE4, 0xE4, 0xE4});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].appid, 0x050E);
    EXPECT_EQ(got[0].data, 1235u);
    EXPECT_EQ(got[1].appid, 0x050E);
}

} // namespace
