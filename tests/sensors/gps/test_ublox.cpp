// The u-blox driver against UBX frames built from the receiver maker's
// protocol description: detection while probing, the navigation fix, the
// configuration answers it rewrites, and receiver input that is shorter or
// claims more than it holds.

#include "sensors/gps/LogStructure_GPS.hpp"
#include "tests/sensors/gps/GpsFixture.hpp"

#include <cmath>

using namespace gps_test;

namespace {

constexpr uint8_t NAV = 0x01, RXM = 0x02, ACK = 0x05, CFG = 0x06, MON = 0x0A;

// A NAV-PVT payload (92 bytes) with the fields the driver reads.
struct Pvt {
    uint32_t itow = 86418000;
    uint8_t fix_type = 3;
    uint8_t flags = 0x01;
    uint8_t num_sv = 17;
    int32_t lon_e7 = 1497654321;
    int32_t lat_e7 = -351234567;
    int32_t height_mm = 627000;
    int32_t hmsl_mm = 580000;
    uint32_t hacc_mm = 1500;
    uint32_t vacc_mm = 2500;
    int32_t vel_mm_s[3] = {1000, -2000, 300};
    int32_t gspeed_mm_s = 2236;
    int32_t head_mot_e5 = 29656505;
    uint32_t sacc_mm_s = 120;
    uint16_t pdop = 156;

    std::vector<uint8_t> payload() const
    {
        std::vector<uint8_t> p(92, 0);
        put32(p, 0, itow);
        p[20] = fix_type;
        p[21] = flags;
        p[23] = num_sv;
        put32(p, 24, uint32_t(lon_e7));
        put32(p, 28, uint32_t(lat_e7));
        put32(p, 32, uint32_t(height_mm));
        put32(p, 36, uint32_t(hmsl_mm));
        put32(p, 40, hacc_mm);
        put32(p, 44, vacc_mm);
        for (int i = 0; i < 3; i++) {
            put32(p, size_t(48 + 4 * i), uint32_t(vel_mm_s[i]));
        }
        put32(p, 60, uint32_t(gspeed_mm_s));
        put32(p, 64, uint32_t(head_mot_e5));
        put32(p, 68, sacc_mm_s);
        put16(p, 76, pdop);
        return p;
    }
};

// A CFG-GNSS payload: header (version 0, hardware channels, channels in
// use, block count) and blocks {gnssId, reserved, maximum, enabled}.
struct Block {
    uint8_t id, res, max;
    bool enabled;
};
std::vector<uint8_t> gnss_payload(uint8_t channels, uint8_t claimed_blocks,
                                  const std::vector<Block> &blocks)
{
    std::vector<uint8_t> p = {0, channels, channels, claimed_blocks};
    for (const Block &b : blocks) {
        p.insert(p.end(), {b.id, b.res, b.max, 0, uint8_t(b.enabled ? 1 : 0), 0, 1, 0});
    }
    return p;
}
// The seven systems of a u-blox 8 with 32 channels.
const std::vector<Block> M8_BLOCKS = {{0, 8, 16, true},  {1, 1, 3, true},  {2, 4, 8, true},
                                      {3, 8, 16, false}, {4, 0, 8, false}, {5, 0, 3, true},
                                      {6, 8, 14, true}};

const Frame *last_sent(const std::vector<uint8_t> &tx, uint8_t cls, uint8_t id)
{
    static std::vector<Frame> frames;
    frames = frames_in(tx);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->cls == cls && it->id == id) {
            return &*it;
        }
    }
    return nullptr;
}

} // namespace

TEST(UbloxDetect, RecognisesWholeFramesOnlyAndResynchronises)
{
    const std::vector<uint8_t> ack = ubx(ACK, 0x01, {CFG, 0x01});
    std::vector<uint8_t> bad_ck = ack;
    bad_ck.back() ^= 0xFF;
    // Length 0x0102 with only its low byte counted: two payload bytes.
    std::vector<uint8_t> low_len = {0xB5, 0x62, NAV, 0x07, 0x02, 0x01, 0xAA, 0xBB};
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 2; i < low_len.size(); i++) {
        a = uint8_t(a + low_len[i]);
        b = uint8_t(b + a);
    }
    low_len.push_back(a);
    low_len.push_back(b);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int completes_at; // index of the byte that completes, -1 none
    };
    std::vector<uint8_t> bad_then_good = bad_ck;
    bad_then_good.insert(bad_then_good.end(), ack.begin(), ack.end());
    std::vector<uint8_t> repeated_sync = {0xB5};
    repeated_sync.insert(repeated_sync.end(), ack.begin(), ack.end());
    const Case cases[] = {
        {"a whole frame", ack, int(ack.size()) - 1},
        {"a bad checksum", bad_ck, -1},
        {"a bad checksum, then a whole frame", bad_then_good, int(bad_then_good.size()) - 1},
        {"a repeated first sync byte", repeated_sync, int(repeated_sync.size()) - 1},
        {"the low length byte only", low_len, int(low_len.size()) - 1},
    };
    for (const Case &c : cases) {
        HK_GPS::UBLOX_detect_state st{};
        int done = -1;
        for (size_t i = 0; i < c.bytes.size(); i++) {
            if (HK_GPS_UBLOX::_detect(st, c.bytes[i]) && done < 0) {
                done = int(i);
            }
        }
        EXPECT_EQ(done, c.completes_at) << c.what;
    }
}

TEST_F(UbloxFixture, NavPvtGivesTheFixInSystemUnits)
{
    make_driver();
    const Pvt pvt;
    EXPECT_TRUE(feed(ubx(NAV, 0x07, pvt.payload())));
    const HK_GPS::GPS_State &s = state(0);
    EXPECT_EQ(s.status, HK_GPS::GPS_OK_FIX_3D);
    EXPECT_EQ(s.location.lat, -351234567);
    EXPECT_EQ(s.location.lng, 1497654321);
    EXPECT_EQ(s.location.alt, 58000) << "580 000 mm above mean sea level in cm";
    EXPECT_FLOAT_EQ(s.undulation, -47.0f) << "mean sea level 47 m below the ellipsoid height";
    EXPECT_FLOAT_EQ(s.horizontal_accuracy, 1.5f);
    EXPECT_FLOAT_EQ(s.vertical_accuracy, 2.5f);
    EXPECT_FLOAT_EQ(s.speed_accuracy, 0.12f);
    EXPECT_FLOAT_EQ(s.velocity.x, 1.0f);
    EXPECT_FLOAT_EQ(s.velocity.y, -2.0f);
    EXPECT_FLOAT_EQ(s.velocity.z, 0.3f);
    EXPECT_FLOAT_EQ(s.ground_speed, 2.236f);
    EXPECT_NEAR(s.ground_course, 296.56505f, 1e-3f);
    EXPECT_EQ(s.num_sats, 17);
    EXPECT_EQ(s.hdop, 156) << "position DOP until NAV-DOP arrives";
    EXPECT_EQ(s.vdop, 156);
    EXPECT_EQ(s.time_week_ms, 86418000u);
    EXPECT_TRUE(s.have_vertical_velocity && s.have_speed_accuracy && s.have_horizontal_accuracy &&
                s.have_vertical_accuracy && s.have_undulation);

    // NAV-DOP then wins; NAV-TIMEGPS with the week valid sets the week.
    std::vector<uint8_t> dop(18, 0);
    put16(dop, 10, 120);
    put16(dop, 12, 80);
    (void)feed(ubx(NAV, 0x04, dop));
    std::vector<uint8_t> tgps(16, 0);
    put16(tgps, 8, 2421);
    tgps[11] = 0x02;
    (void)feed(ubx(NAV, 0x20, tgps));
    EXPECT_EQ(s.hdop, 80);
    EXPECT_EQ(s.vdop, 120);
    EXPECT_EQ(s.time_week, 2421);
}

TEST_F(UbloxFixture, NavPvtFixStatusFollowsFixTypeAndCarrierSolution)
{
    struct Case {
        uint8_t fix_type;
        uint8_t flags;
        HK_GPS::GPS_FixStatus expected;
    };
    const Case cases[] = {
        {0, 0x00, HK_GPS::NO_FIX},
        {1, 0x00, HK_GPS::NO_FIX}, // dead reckoning only
        {2, 0x01, HK_GPS::GPS_OK_FIX_2D},
        {3, 0x01, HK_GPS::GPS_OK_FIX_3D},
        {3, 0x03, HK_GPS::GPS_OK_FIX_3D_DGPS},      // differential
        {3, 0x43, HK_GPS::GPS_OK_FIX_3D_RTK_FLOAT}, // carrier float
        {3, 0xC3, HK_GPS::GPS_OK_FIX_3D_RTK_FIXED}, // carrier fixed wins
        {4, 0x01, HK_GPS::GPS_OK_FIX_3D},           // GNSS with dead reckoning
        {5, 0x00, HK_GPS::NO_FIX},                  // time only
    };
    make_driver();
    uint32_t itow = 1000;
    for (const Case &c : cases) {
        Pvt pvt;
        pvt.itow = itow += 200;
        pvt.fix_type = c.fix_type;
        pvt.flags = c.flags;
        (void)feed(ubx(NAV, 0x07, pvt.payload()));
        EXPECT_EQ(state(0).status, c.expected) << int(c.fix_type) << " flags " << int(c.flags);
    }
}

TEST_F(UbloxFixture, MessagesShorterThanTheirFieldsAreDroppedUnread)
{
    make_driver();
    Pvt good;
    ASSERT_TRUE(feed(ubx(NAV, 0x07, good.payload())));
    struct Case {
        uint8_t cls, id;
        size_t length; // one byte short of the last field read
    };
    const Case cases[] = {
        {NAV, 0x07, 77}, {NAV, 0x06, 47}, {NAV, 0x04, 13}, {NAV, 0x02, 27},
        {NAV, 0x12, 31}, {NAV, 0x20, 11}, {NAV, 0x30, 7},  {MON, 0x04, 39},
        {CFG, 0x24, 35}, {CFG, 0x08, 5},  {ACK, 0x01, 1},
    };
    for (const Case &c : cases) {
        // Stale bytes of the good fix still sit in the receive buffer; a
        // short message must not be read from them.
        std::vector<uint8_t> p = good.payload();
        p.resize(c.length);
        put32(p, 0, 999);
        const uint8_t before = drv->unexpected_count();
        EXPECT_FALSE(feed(ubx(c.cls, c.id, p)));
        EXPECT_EQ(drv->unexpected_count(), uint8_t(before + 1)) << int(c.cls) << "/" << int(c.id);
        EXPECT_EQ(state(0).time_week_ms, good.itow);
    }
}

TEST_F(UbloxFixture, CfgGnssIsRewrittenWithinWhatArrived)
{
    struct Case {
        const char *what;
        int8_t mode;
        std::vector<uint8_t> answer;
        // The blocks sent back as {id, reserved, maximum, enabled}; empty
        // when nothing should be sent.
        std::vector<Block> expected;
    };
    std::vector<Block> as_wanted_gps_glonass = {
        {0, 7, 32, true}, {1, 0, 0, false}, {2, 0, 0, false}, {3, 0, 0, false},
        {4, 0, 0, false}, {5, 0, 0, false}, {6, 7, 32, true}};
    // Nine blocks (76 bytes): only the last, beyond byte 60, needs a change.
    std::vector<Block> nine = as_wanted_gps_glonass;
    nine.push_back({0, 7, 32, true});
    nine.push_back({3, 8, 16, true});
    std::vector<Block> nine_fixed = nine;
    nine_fixed[8] = {3, 0, 0, false};
    const Case cases[] = {
        // SBAS alone shares no channels: no division by zero.
        {"SBAS only",
         2,
         gnss_payload(32, 7, M8_BLOCKS),
         {{0, 0, 0, false},
          {1, 1, 3, true},
          {2, 0, 0, false},
          {3, 0, 0, false},
          {4, 0, 0, false},
          {5, 0, 0, false},
          {6, 0, 0, false}}},
        {"bit 7 only",
         int8_t(0x80),
         gnss_payload(32, 7, M8_BLOCKS),
         {{0, 0, 0, false},
          {1, 0, 0, false},
          {2, 0, 0, false},
          {3, 0, 0, false},
          {4, 0, 0, false},
          {5, 0, 0, false},
          {6, 0, 0, false}}},
        // (32 - 3) / (2 x 2) = 7 reserved each.
        {"GPS and GLONASS", 0x41, gnss_payload(32, 7, M8_BLOCKS), as_wanted_gps_glonass},
        // Fewer than three channels reserve none.
        {"two channels", 0x01, gnss_payload(2, 1, {{0, 8, 16, true}}), {{0, 0, 2, true}}},
        // 255 blocks claimed, two held: only those two are walked.
        {"a claim beyond the payload",
         0x01,
         gnss_payload(32, 255, {{0, 8, 16, true}, {6, 8, 14, true}}),
         {{0, 14, 32, true}, {6, 0, 0, false}}},
        {"already as wanted", 0x41, gnss_payload(32, 7, as_wanted_gps_glonass), {}},
        {"a change past byte 60", 0x41, gnss_payload(32, 9, nine), nine_fixed},
    };
    for (const Case &c : cases) {
        gps->_gnss_mode[0].set(c.mode);
        make_driver();
        (void)feed(ubx(CFG, 0x3E, c.answer));
        const Frame *sent_gnss = last_sent(port.tx, CFG, 0x3E);
        const bool pending = (drv->unconfigured_messages() & HK_GPS_UBLOX::CONFIG_GNSS) != 0;
        if (c.expected.empty()) {
            EXPECT_EQ(sent_gnss, nullptr) << c.what;
            EXPECT_FALSE(pending) << c.what;
            continue;
        }
        ASSERT_NE(sent_gnss, nullptr) << c.what;
        EXPECT_TRUE(pending) << c.what;
        ASSERT_EQ(sent_gnss->payload.size(), 4 + 8 * c.expected.size()) << c.what;
        EXPECT_EQ(sent_gnss->payload[3], c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); i++) {
            const uint8_t *blk = &sent_gnss->payload[4 + 8 * i];
            EXPECT_EQ(blk[0], c.expected[i].id) << c.what << " block " << i;
            EXPECT_EQ(blk[1], c.expected[i].res) << c.what << " block " << i;
            EXPECT_EQ(blk[2], c.expected[i].max) << c.what << " block " << i;
            EXPECT_EQ((blk[4] & 1) != 0, c.expected[i].enabled) << c.what << " block " << i;
        }
    }
}

TEST_F(UbloxFixture, CfgRateIsRewrittenUntilTheReceiverHoldsTheInterval)
{
    make_driver();
    std::vector<uint8_t> rate = {0xE8, 0x03, 1, 0, 0, 0}; // 1000 ms
    (void)feed(ubx(CFG, 0x08, rate));
    const Frame *set = last_sent(port.tx, CFG, 0x08);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->payload, (std::vector<uint8_t>{200, 0, 1, 0, 0, 0}));
    EXPECT_NE(drv->unconfigured_messages() & HK_GPS_UBLOX::CONFIG_RATE_NAV, 0u);
    (void)feed(ubx(CFG, 0x08, set->payload));
    EXPECT_EQ(drv->unconfigured_messages() & HK_GPS_UBLOX::CONFIG_RATE_NAV, 0u);
}

TEST_F(UbloxFixture, RefusedKeyStaysUnconfirmedAndTheFetchMovesOn)
{
    make_driver();
    // An M10: its key list becomes pending.
    std::vector<uint8_t> ver(40, 0);
    memcpy(&ver[0], "ROM SPG 5.10", 12);
    memcpy(&ver[30], "000A0000", 8);
    (void)feed(ubx(MON, 0x04, ver));
    ASSERT_EQ(drv->hardware_generation(), HK_GPS_UBLOX::UBLOX_M10);
    ASSERT_NE(drv->unconfigured_messages() & HK_GPS_UBLOX::CONFIG_M10, 0u);
    // The receiver's port (UART1), so the rate polls go out.
    (void)feed(ubx(CFG, 0x00, std::vector<uint8_t>(20, 1)));
    // Run the steps until the M10 list is requested as a whole.
    const Frame *whole = nullptr;
    for (int i = 0; i < 40 && whole == nullptr; i++) {
        advance_ms(2001);
        (void)drv->read();
        const Frame *f = last_sent(port.tx, CFG, 0x8B);
        if (f != nullptr && f->payload.size() == 4 + 4 * 8) {
            whole = f;
        }
    }
    ASSERT_NE(whole, nullptr);
    const std::vector<Frame> w = {*whole};
    std::vector<uint32_t> keys;
    for (size_t k = 0; k < 8; k++) {
        keys.push_back(get32(w[0].payload, 4 + 4 * k));
    }
    const uint32_t refused = keys[3];
    // The whole request is refused: one key at a time from the first.
    (void)feed(ubx(ACK, 0x00, {CFG, 0x8B}));
    for (int step = 0; step < 8; step++) {
        const Frame *one = last_sent(port.tx, CFG, 0x8B);
        ASSERT_NE(one, nullptr);
        ASSERT_EQ(one->payload.size(), 8u);
        const uint32_t k = get32(one->payload, 4);
        EXPECT_EQ(k, keys[size_t(step)]);
        port.tx.clear();
        if (k == refused) {
            (void)feed(ubx(ACK, 0x00, {CFG, 0x8B}));
            continue;
        }
        // The value the list wants: dynamic model 8, the signal enables as listed.
        const uint8_t size = HK_GPS_UBLOX::config_key_size(k);
        uint32_t want = 0;
        for (uint8_t j = 0; j < HK_GPS_UBLOX::config_M10_count; j++) {
            if (uint32_t(HK_GPS_UBLOX::config_M10[j].key) == k) {
                want = HK_GPS_UBLOX::config_M10[j].value;
            }
        }
        std::vector<uint8_t> ans = {1, 0, 0, 0, 0, 0, 0, 0};
        put32(ans, 4, k);
        for (uint8_t j = 0; j < size; j++) {
            ans.push_back(uint8_t(want >> (8 * j)));
        }
        (void)feed(ubx(CFG, 0x8B, ans));
    }
    EXPECT_NE(drv->unconfigured_messages() & HK_GPS_UBLOX::CONFIG_M10, 0u)
        << "the refused key is not confirmed";
    EXPECT_FALSE(drv->is_configured());
}

TEST_F(UbloxFixture, RawMeasurementsAreLoggedOnlyAsFarAsTheyArrived)
{
    gps->_raw_data.set(1);
    make_driver();
    // RXM-RAWX claiming 255 measurements, holding two.
    std::vector<uint8_t> rawx(16 + 2 * 32, 0);
    put16(rawx, 8, 2421);
    rawx[11] = 255;
    rawx[16 + 21] = 7;
    rawx[16 + 32 + 21] = 9;
    (void)feed(ubx(RXM, 0x15, rawx));
    EXPECT_EQ(neighbours.count(LOG_GPS_RAWH_MSG), 1u);
    EXPECT_EQ(neighbours.count(LOG_GPS_RAWS_MSG), 2u);
    // RXM-RAW claiming 200 satellites, holding one.
    std::vector<uint8_t> raw(8 + 24, 0);
    raw[6] = 200;
    (void)feed(ubx(RXM, 0x10, raw));
    EXPECT_EQ(neighbours.count(LOG_GPS_RAW_MSG), 1u);
}

TEST_F(UbloxFixture, MonVerNamesTheReceiverAndItsGeneration)
{
    struct Case {
        const char *hw;
        const char *sw;
        const char *ext; // extension text, or empty
        uint8_t generation;
        bool l5;
    };
    const Case cases[] = {
        {"00190000", "EXT CORE 1.00 (61ce84)", "", HK_GPS_UBLOX::UBLOX_F9, false},
        {"00190000", "EXT CORE 4.04 (7f89f7)", "", HK_GPS_UBLOX::UBLOX_F9_CORE4, false},
        {"000A0000", "ROM SPG 5.10 (7b202e)", "", HK_GPS_UBLOX::UBLOX_M10, false},
        {"00190000", "EXT CORE 1.00 (61ce84)", "GPS;GLO;GAL;BDS;L1L5", HK_GPS_UBLOX::UBLOX_F9,
         true},
        {"00080000", "ROM CORE 3.01 (107888)", "", HK_GPS_UBLOX::UBLOX_UNKNOWN_HARDWARE_GENERATION,
         false},
    };
    for (const Case &c : cases) {
        texts().clear();
        make_driver();
        std::vector<uint8_t> ver(40, 0);
        memcpy(&ver[0], c.sw, strlen(c.sw));
        memcpy(&ver[30], c.hw, strlen(c.hw));
        // The extension ends the payload: its scan stops at the last byte.
        ver.insert(ver.end(), c.ext, c.ext + strlen(c.ext));
        (void)feed(ubx(MON, 0x04, ver));
        EXPECT_TRUE(sent(std::string("u-blox 1 HW: ") + c.hw + " SW: " + c.sw)) << c.hw;
        EXPECT_EQ(drv->hardware_generation(), c.generation) << c.sw;
        EXPECT_EQ(sent("u-blox supports L5 Band"), c.l5) << c.ext;
    }
}

TEST_F(UbloxFixture, RoverHoldsAFixForItsHeadingOnlyOnceHeadingsArrive)
{
    // NAV-RELPOSNED (64 bytes): time of week at 4, flags at 60; here the
    // reference station's position and observations are missing (flags
    // gnssFixOK, refPosMiss, refObsMiss), so no yaw is taken from it.
    auto relposned = [](uint32_t itow) {
        std::vector<uint8_t> p(64, 0);
        p[0] = 1;
        put32(p, 4, itow);
        put32(p, 60, 0x01 | 0x40 | 0x80);
        return ubx(NAV, 0x3C, p);
    };
    auto pvt = [](uint32_t itow) {
        Pvt v;
        v.itow = itow;
        return ubx(NAV, 0x07, v.payload());
    };
    make_driver(HK_GPS::GPS_ROLE_MB_ROVER);
    // Before its output is configured the receiver sends no headings: its
    // fixes come through (else the front end would drop it as silent).
    EXPECT_TRUE(feed(pvt(1000)));
    EXPECT_TRUE(feed(pvt(1200)));
    // From the first heading on, an epoch's fix waits for its heading.
    EXPECT_FALSE(feed(relposned(1400)));
    EXPECT_TRUE(feed(pvt(1400)));
    EXPECT_FALSE(feed(pvt(1600))) << "the heading of 1600 has not arrived";
    EXPECT_TRUE(feed(relposned(1600)));
    EXPECT_FALSE(state(0).have_gps_yaw);
}
