// SPort passthrough: every packet kind's bits worked out by hand from the
// field layouts (including the battery and current caps), status text
// chunks and their repeats by packet rate, which polls are answered, the
// weights before each choice, external data (each MAVlite packet twice,
// every kind offered once), and the MAVlite handler's answers with its
// denials.

#include "gcs/frsky/HK_Frsky_MAVliteHandler.hpp"
#include "gcs/frsky/HK_Frsky_SPort_Passthrough.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "tests/gcs/frsky/PassthroughFake.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using frsky_test::PassthroughFake;
using Pass = HK_Frsky_SPort_Passthrough;
using Packet = HK_Frsky_Backend::sport_packet_t;
using Msg = HK_Frsky_MAVlite_Message;

// Bytes put in rx come out through _read, and what the passthrough writes gathers in tx. The
// transmit space never runs out, so a missing answer in these tests comes from the passthrough's
// own choice.
class PassPort : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    uint32_t txspace() override { return 1024; }
    bool is_initialized() override { return true; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        tx.insert(tx.end(), buffer, buffer + size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t _available() override { return uint32_t(rx.size()); }
};

// An external-data passthrough over the fake, set up.
struct External {
    // The order of members matters: pass is built from state and params, so both must be declared
    // before it.
    PassthroughFake state;
    HK_Frsky_Parameters params;
    Pass pass{nullptr, state, params, true};
    External() { EXPECT_TRUE(pass.init()); }
    // One packet as an FPort poll asks for it.
    bool fetch(Packet &p)
    {
        uint8_t count = 0;
        // Asks for a single packet, so the passthrough makes one choice per call. False means that
        // nothing was ready to go.
        return pass.get_telem_data(&p, count, 1) && count == 1;
    }
    // Only kind k may be chosen.
    void only(uint8_t k) { pass.set_disabled_mask(~(1u << k)); }
};

// Each case sets the readings, calls one packing function directly and compares the whole word, so
// a field that spills into its neighbour shows up. Numbers wider than their field go through the
// digits and power packing. For sinking, -0.5 m/s is 5 dm/s: 5 << 1 = 10, with the sign in bit 8,
// gives 0x10A.
TEST(Passthrough, PacketWordsMatchTheirFieldLayouts)
{
    struct Case {
        const char *what;
        void (*setup)(PassthroughFake &);
        uint32_t (*calc)(Pass &);
        uint32_t expected;
    };
    const Case cases[] = {
        // roll 900 | pitch 450 << 11, no range: the level frame.
        {"level attitude", [](PassthroughFake &) {}, [](Pass &p) { return p.calc_attitude(); },
         0x000E1384u},
        // (1000 + 18000) * 0.05 = 950; (-500 + 9000) * 0.05 = 425; 250 cm
        // as 3 digits, power 1: 500 << 21.
        {"attitude with range",
         [](PassthroughFake &s) {
             s.roll_deg = 10.0f;
             s.pitch_deg = -5.0f;
             s.range_cm = 250;
         },
         [](Pass &p) { return p.calc_attitude(); }, 0x3E8D4BB6u},
        // 126 | (52 << 1) << 9 | 1234 << 17.
        {"battery 12.6 V 5.2 A 1234 mAh",
         [](PassthroughFake &s) { s.batt = {12.6f, true, 5.2f, true, 1234.0f, 0}; },
         [](Pass &p) { return p.calc_batt(0); }, 0x09A4D07Eu},
        // 60 V caps at 511; a regenerating -3 A sends 0, not a sign bit in
        // the consumption's lowest bit.
        {"battery caps", [](PassthroughFake &s) { s.batt = {60.0f, true, -3.0f, true, 0.0f, 0}; },
         [](Pass &p) { return p.calc_batt(0); }, 0x000001FFu},
        {"battery consumption saturates",
         [](PassthroughFake &s) { s.batt = {12.6f, true, 5.2f, true, 40000.0f, 0}; },
         [](Pass &p) { return p.calc_batt(0); }, 0xFFFED07Eu},
        {"second battery",
         [](PassthroughFake &s) {
             // The readings are those of the 12.6 V case above, so instance 1 must give the same
             // word, this time from batt2.
             s.batteries = 2;
             s.batt2 = {12.6f, true, 5.2f, true, 1234.0f, 0};
         },
         [](Pass &p) { return p.calc_batt(1); }, 0x09A4D07Eu},
        // 10 | 3 << 4 | (9 << 1) << 6 | (58 << 2 | 2) << 22.
        {"GPS 10 sats 3-D HDOP 0.9 580 m",
         [](PassthroughFake &s) {
             s.gps_state.num_sats = 10;
             s.gps_state.status = 3;
             s.gps_state.hdop_cm = 90;
             s.gps_state.alt_cm = 58000;
         },
         [](Pass &p) { return p.calc_gps_status(); }, 0x3A8004BAu},
        // 20 sats cap at 15; RTK fixed (6) is fix 3 plus 3 in bits 14-15;
        // 1200 m = 12000 dm: 12 << 2 | 3.
        {"GPS RTK",
         [](PassthroughFake &s) {
             s.gps_state.num_sats = 20;
             s.gps_state.status = 6;
             // 150 cm is 15 tenths, below 100, so it is 15 << 1 = 30 at bit 6. Together with 15
             // satellites and fix 3 that makes the low bits 0x7BF.
             s.gps_state.hdop_cm = 150;
             s.gps_state.alt_cm = 120000;
         },
         [](Pass &p) { return p.calc_gps_status(); }, 0x0CC0C7BFu},
        // 15 dm/s: 30; 123 dm/s: 12 << 1 | 1 = 25 << 9; 9000 cd: 450 << 17.
        {"velocity and yaw",
         [](PassthroughFake &s) {
             s.nav_state.climb_m_s = 1.5f;
             s.nav_state.ground_speed_m_s = 12.3f;
             s.nav_state.yaw_cd = 9000;
         },
         [](Pass &p) { return p.calc_velandyaw(); }, 0x0384321Eu},
        {"sinking", [](PassthroughFake &s) { s.nav_state.climb_m_s = -0.5f; },
         [](Pass &p) { return p.calc_velandyaw(); }, 0x0000010Au},
        // 1234 m: 123 << 2 | 1; 155 dm << 2 at bit 12; 9000 cd * 0.00333
        // = 30 at bit 25.
        {"home",
         [](PassthroughFake &s) {
             // The bearing gives 9000 * 0.00333 = 29.97, which must round up to 30; cutting it off
             // would give 29. The distance has 3 digits and power 2, so 1234 loses its last digit.
             s.home_state = {true, 1234.0f, 9000};
             s.nav_state.has_location = true;
             s.nav_state.has_rel_alt = true;
             s.nav_state.rel_alt_m = 15.5f;
         },
         [](Pass &p) { return p.calc_home(); }, 0x3C26C1EDu},
        {"home unknown", [](PassthroughFake &) {}, [](Pass &p) { return p.calc_home(); }, 0u},
        // mode 4 + 1; armed bit 8; 100 % * 0.63 = 63 at bit 19; 45 C - 19.
        {"status armed",
         [](PassthroughFake &s) {
             s.mode = 4;
             s.status_state.armed = true;
             s.status_state.throttle_pct = 100;
             s.status_state.imu_temp_c = 45.0f;
         },
         [](Pass &p) { return p.calc_vehicle_status(); }, 0x69F80105u},
        // Flags 7, 9, 10, 12, 13, 14; 5 C clamps to 19 (0).
        {"status flags",
         [](PassthroughFake &s) {
             // The flags add up to 0x7680. The 1 at the end is the mode field, where mode 0 goes
             // out as 1.
             s.status_state.flying = true;
             s.status_state.battery_failsafe = true;
             s.status_state.ekf_bad = true;
             s.status_state.any_failsafe = true;
             s.status_state.fence_enabled = true;
             s.status_state.fence_breached = true;
             s.status_state.imu_temp_c = 5.0f;
         },
         [](Pass &p) { return p.calc_vehicle_status(); }, 0x00007681u},
        // 90 deg / 3 = 30; 50 dm/s: 100 << 7; 270 / 3 = 90 << 16; 82: 164 << 23.
        {"wind",
         [](PassthroughFake &s) {
             s.have_wind = true;
             s.wind_state = {90.0f, 5.0f, 270.0f, 8.2f};
         },
         [](Pass &p) { return p.calc_wind(); }, 0x525A321Eu},
        // index 3; 250 m: 1000 << 11; 180 * 0.333 = 60 << 23.
        {"waypoint",
         [](PassthroughFake &s) {
             // 250 is below 1000, so with 3 digits and power 2 it is kept whole: 250 << 2 = 1000.
             // The bearing, 59.94, rounds to 60.
             s.have_mission = true;
             s.wp_index = 3;
             s.wp_distance_m = 250.0f;
             s.wp_bearing_deg = 180.0f;
         },
         [](Pass &p) { return p.calc_waypoint(); }, 0x1E1F4003u},
        {"rpm",
         [](PassthroughFake &s) {
             // Both values go in tens: 12000 is 1200 = 0x4B0 in the low half and 3000 is 300 =
             // 0x12C in the high half.
             s.rpm_count = 2;
             s.rpm_values[0] = 12000.0f;
             s.rpm_values[1] = 3000.0f;
         },
         [](Pass &p) { return p.calc_rpm(); }, 0x012C04B0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so one setup's readings cannot leak into the next word.
        External e;
        c.setup(e.state);
        EXPECT_EQ(c.calc(e.pass), c.expected);
    }
}

// The data goes low byte first. The bytes before the checksum add up to 0x10B, the carry folds in
// to give 0x0C, and 0xFF - 0x0C = 0xF3. No byte here needs stuffing.
TEST(Passthrough, LevelAttitudeFrameOnTheWire)
{
    uint8_t out[HK_Frsky_SPort::MAX_FRAME_BYTES];
    const uint8_t n = HK_Frsky_SPort::encode_frame(0x10, 0x5006, 0x000E1384u, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n),
              (std::vector<uint8_t>{0x10, 0x06, 0x50, 0x84, 0x13, 0x0E, 0x00, 0xF3}));
}

// The top byte is the parameter id and the rest its value, for example 4 and 3300 = 0xCE4. Id 0 is
// sent once at the start and the rotation goes on from 4; with one battery id 5 is passed over, so
// the fifth call is already back at 4.
TEST(Passthrough, ParameterPacketsRotate)
{
    struct Case {
        uint8_t batteries;
        uint8_t type;
        std::vector<uint32_t> expected;
    };
    // Id 0 with the frame type first, then 4 (capacity 3300 = 0xCE4),
    // 5 (second capacity, with two batteries), 6 (1), 1 (frame type).
    const Case cases[] = {
        {1, 10, {0x0000000Au, 0x04000CE4u, 0x06000001u, 0x0100000Au, 0x04000CE4u}},
        {2, 11, {0x0000000Bu, 0x04000CE4u, 0x050007D0u, 0x06000001u, 0x0100000Bu}},
    };
    for (const Case &c : cases) {
        External e;
        e.state.batteries = c.batteries;
        e.state.type = c.type;
        e.state.batt.capacity_mah = 3300;
        e.state.batt2.capacity_mah = 2000;
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.expected.size(); i++) {
            got.push_back(e.pass.calc_param());
        }
        EXPECT_EQ(got, c.expected) << int(c.batteries);
    }
}

// The defaults match physical ids 13, 27, 20 and 7 after the parity bits are added. A parameter of
// -1 maps to 0xFF instead of going through that calculation.
TEST(Passthrough, SensorIdsFromParameters)
{
    EXPECT_EQ(Pass::sensor_id_of(-1), 0xFF);
    External e;
    EXPECT_EQ(e.pass.uplink_sensor_id(), 0x0D);
    EXPECT_EQ(e.pass.downlink_sensor_id(), 0x1B);
    EXPECT_EQ(e.pass.downlink1_sensor_id(), 0x34);
    EXPECT_EQ(e.pass.downlink2_sensor_id(), 0x67);
}

// Drains texts through external fetches at calls_per_s on the fake clock,
// only the text kind enabled; returns the text words in order.
std::vector<uint32_t> text_words(External &e, uint32_t calls_per_s, uint32_t ms)
{
    std::vector<uint32_t> words;
    // Whole milliseconds: the rates used here, 10, 25 and 40, give exact steps of 100, 40 and 25
    // ms. A rate that does not divide 1000 would run slightly fast.
    const uint32_t step = 1000 / calls_per_s;
    const uint32_t end = e.state.now_ms + ms;
    while (e.state.now_ms < end) {
        // The clock moves before the fetch, so the first call of a run is already one step later
        // than the last call of the run before.
        e.state.now_ms += step;
        Packet p{};
        if (e.fetch(p)) {
            // Holds only if the caller has called only(Pass::TEXT); another kind arriving here
            // fails the test.
            EXPECT_EQ(p.appid, 0x5000);
            words.push_back(p.data);
        }
    }
    return words;
}

// The faster packets are fetched, the more often each chunk is repeated: twice at 10 a second,
// three times at 25, four times at 40. The eight letters fill two chunks exactly and leave no room
// for a zero, so a third chunk of zeros has to end the text.
TEST(Passthrough, TextChunksRepeatByPacketRate)
{
    struct Case {
        uint32_t calls_per_s;
        size_t repeats;
    };
    const Case cases[] = {{10, 2}, {25, 3}, {40, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls_per_s);
        External e;
        e.only(Pass::TEXT);
        // Settle the rate and drain the version text.
        (void)text_words(e, c.calls_per_s, 4000);
        // If the version text were still going out, its chunks would mix with the ones counted
        // below.
        ASSERT_FALSE(e.pass.text_in_progress());
        e.pass.queue_text_message(6, "ABCDEFGH");
        const std::vector<uint32_t> words = text_words(e, c.calls_per_s, 2000);
        // "ABCD", "EFGH", then the terminating chunk with severity 6
        // (bits 23 and 15).
        std::vector<uint32_t> expected;
        // The three severity bits travel in the top bits of the last chunk's lower three bytes:
        // value 1 in bit 7, 2 in bit 15, 4 in bit 23. Severity 6 is 4 + 2, hence 0x00808000.
        for (uint32_t w : {0x41424344u, 0x45464748u, 0x00808000u}) {
            expected.insert(expected.end(), c.repeats, w);
        }
        EXPECT_EQ(words, expected);
    }
}

TEST(Passthrough, TextEndsAtZeroOrFiftyCharacters)
{
    struct Case {
        const char *text;
        uint8_t severity;
        std::vector<uint32_t> chunks;
    };
    // Longer than the limit on purpose, so the cut itself is tested. The string must outlive
    // cases, which keeps just its c_str pointer.
    const std::string fifty(60, 'x'); // cut to 50 when queued
    const Case cases[] = {
        // 'A' 'B' 'C' 0 with severity 6: bits 23 and 15.
        {"ABC", 6, {0x41C2C300u}},
        // Severity 2 (critical): bit 15 only.
        {"Bad GPS Health", 2, {0x42616420u, 0x47505320u, 0x4865616Cu, 0x74688000u}},
        // 12 full chunks, then "xx" ends at the 50th character; severity 5:
        // bits 23 and 7.
        {fifty.c_str(), 5, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        External e;
        e.only(Pass::TEXT);
        (void)text_words(e, 10, 4000);
        e.pass.queue_text_message(c.severity, c.text);
        const std::vector<uint32_t> words = text_words(e, 10, 10000);
        std::vector<uint32_t> chunks;
        // At 10 calls a second each chunk goes out twice, so every second word is enough.
        for (size_t i = 0; i < words.size(); i += 2) {
            chunks.push_back(words[i]);
        }
        std::vector<uint32_t> expected = c.chunks;
        // An empty list marks the long text: 12 chunks of four make 48 characters, and the last
        // two share their chunk with the end. 0x78780000 with bits 23 and 7 gives 0x78F80080.
        if (expected.empty()) {
            expected.assign(12, 0x78787878u);
            expected.push_back(0x78F80080u);
        }
        EXPECT_EQ(chunks, expected);
    }
}

// The queue keeps five texts, and a sixth pushes out the first instead of being refused. Each text
// is two characters and zeros, so it takes one chunk, sent twice at this rate.
TEST(Passthrough, SixTextsQueuedDropTheOldest)
{
    External e;
    e.only(Pass::TEXT);
    (void)text_words(e, 10, 4000);
    for (const char *t : {"T1", "T2", "T3", "T4", "T5", "T6"}) {
        e.pass.queue_text_message(6, t);
    }
    const std::vector<uint32_t> words = text_words(e, 10, 10000);
    std::vector<uint32_t> firsts;
    for (size_t i = 0; i < words.size(); i += 2) {
        // The shift leaves the first two characters. Severity 6 has set bit 23, which is now the
        // top bit of the second character, so the mask removes it: 0x54B2 becomes 0x5432.
        firsts.push_back(words[i] >> 16 & 0x7F7Fu);
    }
    // "T2" .. "T6": the first two characters of each.
    EXPECT_EQ(firsts, (std::vector<uint32_t>{0x5432u, 0x5433u, 0x5434u, 0x5435u, 0x5436u}));
}

// Text and MAVlite packets weigh 5000 while their queues are empty, which puts them far behind,
// and 45 and 30 once something waits. Attitude gives way at the same time: it goes from 45 to 80
// as soon as either queue has something.
TEST(Passthrough, WeightsBeforeEachChoice)
{
    struct Case {
        bool text_queued;
        bool mav_queued;
        uint32_t text_w, attitude_w, mav_w;
    };
    const Case cases[] = {
        {false, false, 5000, 45, 5000},
        {true, false, 45, 80, 5000},
        {false, true, 5000, 80, 30},
        {true, true, 45, 80, 30},
    };
    for (const Case &c : cases) {
        External e;
        e.only(Pass::TEXT);
        (void)text_words(e, 10, 4000);         // the version text goes out
        // With every kind disabled the fetch below sends nothing, so the queues stay as set up,
        // yet the weights are still worked out anew.
        e.pass.set_disabled_mask(0xFFFFFFFFu); // only the weights change
        if (c.text_queued) {
            e.pass.queue_text_message(6, "x");
        }
        if (c.mav_queued) {
            Msg m;
            m.msgid = 22;
            // The message just has to put something in the transmit queue; its payload plays no
            // part in the weights.
            ASSERT_TRUE(e.pass.send_message(m));
        }
        Packet p{};
        EXPECT_FALSE(e.fetch(p));
        EXPECT_EQ(e.pass.entry(Pass::TEXT).weight_ms, c.text_w);
        EXPECT_EQ(e.pass.entry(Pass::ATTITUDE).weight_ms, c.attitude_w);
        EXPECT_EQ(e.pass.entry(Pass::MAV).weight_ms, c.mav_w);
    }
}

// One call with room for 20 packets lists what is ready, and no kind comes twice; the two 0x0800
// are latitude and longitude. The plain rover gives 9 packets. The second case meets five more
// conditions (initialised, second battery, RPM, wind, a current waypoint) and gives 14.
TEST(Passthrough, ExternalOffersEveryReadyKindOnceInOrder)
{
    struct Case {
        const char *what;
        void (*setup)(PassthroughFake &);
        std::vector<uint16_t> appids;
    };
    const Case cases[] = {
        {"plain rover",
         [](PassthroughFake &) {},
         {0x5000, 0x5006, 0x0800, 0x0800, 0x5005, 0x5002, 0x5004, 0x5003, 0x5007}},
        {"everything",
         [](PassthroughFake &s) {
             s.status_state.initialised = true;
             s.batteries = 2;
             s.rpm_count = 1;
             s.have_wind = true;
             s.have_mission = true;
             s.wp_index = 1;
         },
         {0x5000, 0x5006, 0x0800, 0x0800, 0x5005, 0x5001, 0x5002, 0x5004, 0x5008, 0x5003, 0x5007,
          0x500A, 0x500C, 0x500D}},
        // Index 0 (none) and 65535 (no current item) send no waypoint.
        {"mission at 0",
         [](PassthroughFake &s) {
             s.have_mission = true;
             s.wp_index = 0;
         },
         {0x5000, 0x5006, 0x0800, 0x0800, 0x5005, 0x5002, 0x5004, 0x5003, 0x5007}},
        {"mission at 65535",
         [](PassthroughFake &s) {
             s.have_mission = true;
             s.wp_index = 65535;
         },
         {0x5000, 0x5006, 0x0800, 0x0800, 0x5005, 0x5002, 0x5004, 0x5003, 0x5007}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        External e;
        c.setup(e.state);
        Packet packets[20] = {};
        uint8_t count = 0;
        // The room exceeds the longest list here, so the count shows where the passthrough stopped
        // by itself.
        ASSERT_TRUE(e.pass.get_telem_data(packets, count, 20));
        std::vector<uint16_t> appids;
        for (uint8_t i = 0; i < count; i++) {
            appids.push_back(packets[i].appid);
        }
        EXPECT_EQ(appids, c.appids);
    }
}

TEST(Passthrough, ExternalCoordinatesGoAsAPair)
{
    External e;
    e.only(Pass::GPS_LAT);
    // Sets the whole mask, where a set bit disables a kind, so from here on both coordinates may
    // be chosen and nothing else.
    e.pass.set_disabled_mask(~((1u << Pass::GPS_LAT) | (1u << Pass::GPS_LON)));
    e.state.gps_state.lat_e7 = -350000000;
    e.state.gps_state.lon_e7 = 1490000000;
    std::vector<uint32_t> words;
    for (int i = 0; i < 4; i++) {
        // 300 ms is longer than the 280 ms the coordinates must wait, so a fetch is never empty
        // and the order of the pair is all that is tested.
        e.state.now_ms += 300;
        Packet p{};
        ASSERT_TRUE(e.fetch(p));
        EXPECT_EQ(p.appid, 0x0800);
        words.push_back(p.data);
    }
    // -35 deg: 35e7 / 100 * 6 | south; 149 deg: | longitude.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x41406F40u, 0x855422C0u, 0x41406F40u, 0x855422C0u}));
}

// There is room for four packets but only two kinds are enabled, so a count of 2 shows that
// neither was taken again to fill the room.
TEST(Passthrough, ExternalTakesEachKindOnceACall)
{
    External e;
    e.pass.set_disabled_mask(~((1u << Pass::ATTITUDE) | (1u << Pass::BATT_1)));
    e.state.now_ms = 5000;
    Packet packets[4] = {};
    uint8_t count = 0;
    ASSERT_TRUE(e.pass.get_telem_data(packets, count, 4));
    ASSERT_EQ(count, 2);
    EXPECT_NE(packets[0].appid, packets[1].appid);
    // The caller's mask is back.
    EXPECT_EQ(e.pass.disabled_mask(), ~((1u << Pass::ATTITUDE) | (1u << Pass::BATT_1)));
}

// Frames 0x30 and 0x31 are taken from outside, and only when the passthrough has no port of its
// own. A refused packet must not reach the receive queue either. On a port, fetching is refused as
// well, and the count is set to 0 so that the caller does not read 7 packets.
TEST(Passthrough, UplinkFramesAccepted)
{
    struct Case {
        bool external;
        uint8_t frame;
        bool accepted;
    };
    const Case cases[] = {
        {true, 0x30, true},  {true, 0x31, true},   {true, 0x10, false},
        {true, 0x32, false}, {false, 0x30, false},
    };
    for (const Case &c : cases) {
        PassthroughFake state;
        HK_Frsky_Parameters params;
        PassPort port;
        Pass pass(c.external ? nullptr : &port, state, params, c.external);
        pass.setup();
        EXPECT_EQ(pass.set_telem_data(c.frame, 0x1234, 5), c.accepted) << int(c.frame);
        EXPECT_EQ(pass.rx_queue().size(), c.accepted ? 1 : 0);
    }
    PassthroughFake state;
    HK_Frsky_Parameters params;
    PassPort port;
    Pass pass(&port, state, params, false);
    Packet p{};
    uint8_t count = 7;
    EXPECT_FALSE(pass.get_telem_data(&p, count, 1));
    EXPECT_EQ(count, 0);
}

// Uplink packets of the CRUISE_SPEED read (appid, data).
const Packet CRUISE_SPEED_READ[] = {
    {0, 0x30, 0x0C00, 0x55524314}, {0, 0x30, 0x4901, 0x535F4553}, {0, 0x30, 0x5002, 0xC1444545}};

// The stream bytes of queued MAVlite packets (5 a packet after the
// sequence number), checked for sequence order.
std::vector<uint8_t> stream_of(const std::vector<Packet> &packets)
{
    // Undoes the packing: the high byte of the id comes first, then the data from its lowest byte.
    // 0x4901 with 0x535F4553 gives 49 53 45 5F 53, "ISE_S". The low six bits of the id are the
    // packet's place in the message.
    std::vector<uint8_t> s;
    for (size_t i = 0; i < packets.size(); i++) {
        EXPECT_EQ(packets[i].frame, 0x32);
        EXPECT_EQ(packets[i].appid & 0x3F, i);
        s.push_back(uint8_t(packets[i].appid >> 8));
        for (int b = 0; b < 4; b++) {
            s.push_back(uint8_t(packets[i].data >> (8 * b)));
        }
    }
    return s;
}

TEST(Passthrough, ExternalMAVliteRoundTripSendsEachPacketTwice)
{
    External e;
    for (const Packet &p : CRUISE_SPEED_READ) {
        ASSERT_TRUE(e.pass.set_telem_data(p.frame, p.appid, p.data));
    }
    // The request is only queued until this call decodes it, carries it out and queues the reply,
    // so the transmit queue is empty before it.
    e.pass.process_rx_queue();
    // Message 22: the fake's 2.0 (0x40000000) and the name;
    // 16 payload bytes, 19 stream bytes, 4 packets.
    ASSERT_EQ(e.pass.tx_queue().size(), 4);
    e.only(Pass::MAV);
    std::vector<Packet> got;
    // Four packets sent twice make eight fetches. 30 ms apart is just over the kind's 25 ms
    // period.
    for (int i = 0; i < 8; i++) {
        e.state.now_ms += 30;
        Packet p{};
        ASSERT_TRUE(e.fetch(p));
        got.push_back(p);
    }
    std::vector<Packet> once;
    // The two copies must follow each other; sending the whole message and then repeating it would
    // fail here.
    for (size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i].appid, got[i + 1].appid);
        EXPECT_EQ(got[i].data, got[i + 1].data);
        once.push_back(got[i]);
    }
    const std::vector<uint8_t> s = stream_of(once);
    // The stream starts with the length, 4 + 12 = 16, and the id 22, then the float 2.0 with its
    // lowest byte first.
    std::vector<uint8_t> expected = {16, 22, 0x00, 0x00, 0x00, 0x40};
    for (const char *c = "CRUISE_SPEED"; *c != '\0'; c++) {
        expected.push_back(uint8_t(*c));
    }
    // Checksum: end-around-carry sum of sequence bytes 0..3, the length,
    // the id and the payload.
    uint32_t sum = 0 + 1 + 2 + 3;
    for (uint8_t b : expected) {
        sum += b;
    }
    // The sum here is 1031 = 0x407, and folding the carry gives 0x07 + 0x04 = 0x0B.
    while (sum > 0xFF) {
        sum = (sum & 0xFF) + (sum >> 8);
    }
    expected.push_back(uint8_t(sum));
    // The stream has 19 bytes and four packets carry 20, so the last one is zero. It is added
    // after the sum because the checksum does not cover it.
    expected.resize(20, 0);
    EXPECT_EQ(s, expected);
    Packet p{};
    e.state.now_ms += 30;
    // After the second copy the packet is gone from the queue, so no third one follows.
    EXPECT_FALSE(e.fetch(p));
}

// SPort bytes of one packet from the uplink id, stuffed.
std::vector<uint8_t> uplink_bytes(uint8_t sensor, const Packet &p)
{
    uint8_t out[HK_Frsky_SPort::MAX_FRAME_BYTES];
    const uint8_t n = HK_Frsky_SPort::encode_frame(p.frame, p.appid, p.data, out);
    std::vector<uint8_t> b;
    b.push_back(0x7E);
    b.push_back(sensor);
    for (uint8_t i = 0; i < n; i++) {
        b.push_back(out[i]);
    }
    return b;
}

// The passthrough on its own port. pass keeps the place after state, params and port because it is
// built from them. poll() plays the receiver: it puts a start byte and an id on the bus and lets
// the passthrough run once at the current fake time.
struct OnPort {
    PassthroughFake state;
    HK_Frsky_Parameters params;
    PassPort port;
    Pass pass{&port, state, params, false};
    OnPort() { pass.setup(); }
    void poll(uint8_t id)
    {
        port.rx.push_back(0x7E);
        port.rx.push_back(id);
        pass.send();
    }
};

TEST(Passthrough, OnlyDownlinkPollsAreAnswered)
{
    struct Case {
        uint8_t id;
        bool answered;
    };
    const Case cases[] = {{0x1B, true},  {0x34, true},  {0x67, true},  {0x0D, false},
                          {0x00, false}, {0x22, false}, {0x83, false}, {0xE4, false}};
    for (const Case &c : cases) {
        OnPort o;
        o.state.now_ms = 10000;
        o.poll(c.id);
        EXPECT_EQ(!o.port.tx.empty(), c.answered) << int(c.id);
        // A step without new bytes answers nothing more.
        const size_t n = o.port.tx.size();
        // A whole second makes many kinds due again, so silence here shows that answers depend on
        // a poll and not on time.
        o.state.now_ms += 1000;
        o.pass.send();
        EXPECT_EQ(o.port.tx.size(), n);
    }
}

// With just the coordinates enabled, a poll of 0x34 or 0x67 finds nothing it may send and must
// stay unanswered instead of carrying a position.
TEST(Passthrough, CoordinatesOnlyOnTheDownlinkId)
{
    for (uint8_t id : {uint8_t(0x34), uint8_t(0x67), uint8_t(0x1B)}) {
        OnPort o;
        o.pass.set_disabled_mask(~((1u << Pass::GPS_LAT) | (1u << Pass::GPS_LON)));
        o.state.now_ms = 10000;
        o.poll(id);
        EXPECT_EQ(!o.port.tx.empty(), id == 0x1B) << int(id);
    }
}

TEST(Passthrough, MinimumPeriodsHoldOnThePort)
{
    OnPort o;
    o.state.status_state.initialised = true;
    std::vector<std::vector<uint32_t>> sends(Pass::NUM_KINDS);
    // Every 12 ms for 30 s, the three downlink ids in turn.
    const uint8_t ids[] = {0x1B, 0x34, 0x67};
    HK_Frsky_SPortParser parser;
    // 30 s at 12 ms are 2500 polls, closer together than any period below, so the periods and not
    // the polling hold the packets back.
    for (uint32_t t = 1000, i = 0; t < 31000; t += 12, i++) {
        o.state.now_ms = t;
        o.port.tx.clear();
        o.poll(ids[i % 3]);
        HK_Frsky_SPortParser::Packet p{};
        // The answer reads as a packet of the polled id.
        std::vector<uint8_t> wire = {0x7E, ids[i % 3]};
        wire.insert(wire.end(), o.port.tx.begin(), o.port.tx.end());
        bool got = false;
        for (uint8_t b : wire) {
            got = parser.process_byte(p, b) || got;
        }
        if (!got) {
            continue;
        }
        for (uint8_t k = 0; k < Pass::NUM_KINDS; k++) {
            // The kind is read from the schedule, not from the packet: both coordinates use
            // 0x0800, so the id alone would not tell them apart.
            if (o.pass.entry(k).last_sent_ms == t) {
                sends[k].push_back(t);
            }
        }
    }
    // Indexed by kind, so the order must follow the kinds, and the loop below runs to NUM_KINDS: a
    // new kind needs its period here as well.
    const uint32_t min_period[] = {28,  38,   280, 280, 250, 500, 500, 500, 500,
                                   500, 1000, 330, 200, 25,  500, 500, 500};
    for (uint8_t k = 0; k < Pass::NUM_KINDS; k++) {
        // Starts at the second send, so a kind sent once or not at all passes without a check. The
        // two expectations after the loop keep the test from passing on silence.
        for (size_t j = 1; j < sends[k].size(); j++) {
            EXPECT_GE(sends[k][j] - sends[k][j - 1], min_period[k]) << int(k);
        }
    }
    EXPECT_FALSE(sends[Pass::ATTITUDE].empty());
    EXPECT_FALSE(sends[Pass::BATT_1].empty());
}

// The sensor id and the frame type both have to fit. The same packet is ignored when it comes from
// the downlink id 0x1B, and so is frame 0x10 from the uplink id.
TEST(Passthrough, UplinkOnlyFromTheUplinkId)
{
    struct Case {
        uint8_t sensor;
        uint8_t frame;
        bool queued;
    };
    const Case cases[] = {{0x0D, 0x30, true}, {0x1B, 0x30, false}, {0x0D, 0x10, false}};
    for (const Case &c : cases) {
        OnPort o;
        for (uint8_t b : uplink_bytes(c.sensor, Packet{0, c.frame, 0x0C00, 0x55524314})) {
            o.port.rx.push_back(b);
        }
        o.pass.send();
        EXPECT_EQ(o.pass.rx_queue().size(), c.queued ? 1 : 0) << int(c.sensor);
    }
}

// Four polls empty a queue of four, so on a port each packet goes out once, unlike the external
// path, where each goes twice.
TEST(Passthrough, PortMAVliteReplyGoesOnce)
{
    OnPort o;
    for (const Packet &p : CRUISE_SPEED_READ) {
        for (uint8_t b : uplink_bytes(0x0D, p)) {
            o.port.rx.push_back(b);
        }
    }
    o.pass.send();
    ASSERT_EQ(o.pass.rx_queue().size(), 3);
    o.pass.process_rx_queue();
    ASSERT_EQ(o.pass.tx_queue().size(), 4);
    o.pass.set_disabled_mask(~(1u << Pass::MAV));
    for (int i = 0; i < 4; i++) {
        o.state.now_ms += 30;
        o.poll(0x1B);
    }
    EXPECT_TRUE(o.pass.tx_queue().empty());
}

// ---- the MAVlite handler

Msg command(uint16_t cmd, std::vector<float> params, int count = -1)
{
    // The payload is the command in bytes 0 and 1, the parameter count in byte 2 and floats from
    // byte 3 on. Seven floats end at 3 + 28 = 31, the full payload. A count passed in replaces the
    // true number, which lets a test claim more or fewer floats than it sends.
    Msg m;
    m.msgid = 76;
    EXPECT_TRUE(m.set_uint16(cmd, 0));
    EXPECT_TRUE(m.set_uint8(uint8_t(count < 0 ? params.size() : size_t(count)), 2));
    for (size_t i = 0; i < params.size(); i++) {
        EXPECT_TRUE(m.set_float(params[i], uint8_t(3 + 4 * i)));
    }
    return m;
}

// The results are MAVLink's: 0 accepted, 2 denied, 3 unsupported, 4 failed. Arming matters by
// direction: switching the fence off while armed is denied, switching it on is accepted. With no
// fence the command counts as unsupported even though its parameter is valid.
TEST(MAVliteHandler, CommandsAnswerTheirResults)
{
    struct Case {
        const char *what;
        uint16_t cmd;
        std::vector<float> params;
        bool armed;
        bool fence;
        int result; // -1: no reply
    };
    const Case cases[] = {
        {"mode 4", 176, {4}, false, false, 0},
        {"mode refused", 176, {99}, false, false, 4},
        {"mode negative", 176, {-1}, false, false, 4},
        {"fence without one", 207, {1}, false, false, 3},
        {"fence bad param", 207, {2}, false, true, 4},
        {"fence off armed", 207, {0}, true, true, 2},
        {"fence off disarmed", 207, {0}, false, true, 0},
        {"fence on armed", 207, {1}, true, true, 0},
        {"baro", 241, {0, 0, 1}, false, false, 0},
        {"baro armed", 241, {0, 0, 1}, true, false, 2},
        {"baro other calibration", 241, {1, 0, 0}, false, false, 4},
        {"reboot armed", 246, {1, 0}, true, false, 4},
        {"reboot disarmed", 246, {1, 0}, false, false, 0},
        {"reboot to bootloader", 246, {3, 0}, false, false, 4},
        {"unknown command", 400, {1}, false, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PassthroughFake s;
        s.is_armed = c.armed;
        s.has_fence = c.fence;
        s.accept_mode = true;
        // The fake takes any mode by default, so refusal has to be switched on for this case. The
        // negative mode fails with accept_mode still true, so the handler turns it down itself.
        if (c.cmd == 176 && c.params[0] == 99) {
            s.accept_mode = false;
        }
        HK_Frsky_MAVliteHandler h(s);
        Msg reply;
        const bool answered = h.process_message(command(c.cmd, c.params), reply);
        ASSERT_EQ(answered, c.result >= 0);
        EXPECT_EQ(reply.msgid, 77);
        uint16_t cmd = 0;
        uint8_t result = 0;
        EXPECT_TRUE(reply.get_uint16(cmd, 0));
        EXPECT_TRUE(reply.get_uint8(result, 2));
        EXPECT_EQ(cmd, c.cmd);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reply.len, 3);
    }
}

// A result code alone does not show that something was done, so this follows the calls on one
// vehicle. State carries over from step to step, and the order of the requests matters.
TEST(MAVliteHandler, CommandSideEffects)
{
    PassthroughFake s;
    s.has_fence = true;
    HK_Frsky_MAVliteHandler h(s);
    Msg reply;
    (void)h.process_message(command(176, {4}), reply);
    EXPECT_EQ(s.modes_asked, (std::vector<uint8_t>{4}));
    (void)h.process_message(command(207, {0}), reply);
    s.is_armed = true;
    (void)h.process_message(command(207, {0}), reply); // denied: no call
    (void)h.process_message(command(207, {1}), reply);
    // The false is from the request made while disarmed and the true from switching on while
    // armed. The denied request in between would show as a second false.
    EXPECT_EQ(s.fence_calls, (std::vector<bool>{false, true}));
    (void)h.process_message(command(246, {1, 0}), reply);
    EXPECT_EQ(s.reboots, 0);
    s.is_armed = false;
    (void)h.process_message(command(246, {1, 0}), reply);
    EXPECT_EQ(s.reboots, 1);
    (void)h.process_message(command(241, {0, 0, 1}), reply);
    EXPECT_EQ(s.baro_calibrations, 1);
    // One calibration request runs both the barometer and the airspeed calibration, with a text
    // before and one after.
    EXPECT_EQ(s.airspeed_calibrations, 1);
    EXPECT_EQ(s.count_sent("Updating barometer calibration"), 1u);
    EXPECT_EQ(s.count_sent("Barometer calibration complete"), 1u);
}

// A count of 8 would need 3 + 32 = 35 bytes against 31, so the message is dropped without a reply.
// A count of 1 with no float sent is still answered.
TEST(MAVliteHandler, ParameterCountsAndShortMessages)
{
    struct Case {
        int count;
        size_t floats;
        bool reply;
    };
    // A count above 7 cannot fit the payload: dropped. Missing floats
    // read 0, so mode 0 is asked.
    const Case cases[] = {{8, 7, false}, {15, 1, false}, {1, 0, true}, {7, 7, true}};
    for (const Case &c : cases) {
        PassthroughFake s;
        HK_Frsky_MAVliteHandler h(s);
        Msg reply;
        EXPECT_EQ(
            h.process_message(command(176, std::vector<float>(c.floats, 2.0f), c.count), reply),
            c.reply)
            << c.count;
        if (c.reply) {
            EXPECT_EQ(s.modes_asked, (std::vector<uint8_t>{uint8_t(c.floats > 0 ? 2 : 0)}));
        }
    }
}

Msg param_read(const char *name)
{
    Msg m;
    m.msgid = 20;
    EXPECT_TRUE(m.set_string(name, 0));
    return m;
}

// The value comes first here and the name starts at byte 4, while a read request has its name at
// byte 0.
Msg param_set(const char *name, float value)
{
    Msg m;
    m.msgid = 23;
    EXPECT_TRUE(m.set_float(value, 0));
    EXPECT_TRUE(m.set_string(name, 4));
    return m;
}

// A denied write is still answered, with the value that remains (7), so the sender sees that
// nothing changed. An unknown name gets no reply, and only a read adds a text. NaN and infinity
// are dropped without reply or text and must not reach the store.
TEST(MAVliteHandler, ParameterReadsAndWrites)
{
    struct Case {
        const char *what;
        Msg msg;
        bool reply;
        float value; // answered
        const char *text;
        float stored;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"read", param_read("CRUISE_SPEED"), true, 2.0f, nullptr, 2.0f},
        {"read unknown", param_read("NO_SUCH"), false, 0, "Param read failed (NO_SUCH)", 2.0f},
        {"set", param_set("CRUISE_SPEED", 3.5f), true, 3.5f, nullptr, 3.5f},
        {"set read-only", param_set("STAT_BOOTCNT", 1.0f), true, 7.0f,
         "Param write denied (STAT_BOOTCNT)", 2.0f},
        {"set unknown", param_set("NO_SUCH", 1.0f), false, 0, nullptr, 2.0f},
        {"set NaN", param_set("CRUISE_SPEED", nan), false, 0, nullptr, 2.0f},
        {"set infinite", param_set("CRUISE_SPEED", inf), false, 0, nullptr, 2.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PassthroughFake s;
        HK_Frsky_MAVliteHandler h(s);
        Msg reply;
        ASSERT_EQ(h.process_message(c.msg, reply), c.reply);
        if (c.reply) {
            EXPECT_EQ(reply.msgid, 22);
            float v = 0;
            EXPECT_TRUE(reply.get_float(v, 0));
            EXPECT_EQ(v, c.value);
            char name[17];
            reply.get_string(name, 4);
            char asked[17];
            // Message 20 has no value in front of its name, hence the two offsets.
            c.msg.get_string(asked, c.msg.msgid == 20 ? 0 : 4);
            EXPECT_STREQ(name, asked);
        }
        if (c.text != nullptr) {
            ASSERT_EQ(s.sent.size(), 1u);
            // 4 is MAVLink's warning severity.
            EXPECT_EQ(s.sent[0].first, 4);
            EXPECT_EQ(s.sent[0].second, c.text);
        } else {
            EXPECT_TRUE(s.sent.empty());
        }
        // Checked in every case, also where another name was written, so a write that hit the
        // wrong entry would show.
        EXPECT_EQ(s.params["CRUISE_SPEED"], c.stored);
    }
}

} // namespace
