// The GPS front end over a fake serial port on SERIAL3 (protocol 5):
// detection and loss, the notification flags, the rate clamp, the legacy switch conversion and the
// health rule, yaw and epoch time, and correction injection from packed
// MAVLink messages.

#include "core/mainloop/HK_SerialManager.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "tests/sensors/gps/GpsFixture.hpp"

using namespace gps_test;

namespace {

class FrontEndFixture : public GpsFixture {
protected:
    std::unique_ptr<HK_SerialManager> serial;
    HK_HAL::UARTDriver *saved_port = nullptr;

    void SetUp() override
    {
        GpsFixture::SetUp();
        saved_port = HK_HAL::get_HAL_mutable().serial_array[3];
        HK_HAL::get_HAL_mutable().serial_array[3] = &port;
        serial.reset(new HK_SerialManager());
    }
    void TearDown() override
    {
        GpsFixture::TearDown();
        serial.reset();
        HK_HAL::get_HAL_mutable().serial_array[3] = saved_port;
    }
    // Init, then cycles at 50 Hz with a frame from the receiver each time
    // until a driver exists.
    void detect()
    {
        gps->init(*serial);
        for (int i = 0; i < 10 && gps->backend(0) == nullptr; i++) {
            port.queue(ubx(0x05, 0x01, {0x06, 0x01}));
            gps->update();
            advance_ms(20);
        }
        ASSERT_NE(gps->backend(0), nullptr);
        port.tx.clear();
    }
};

} // namespace

TEST_F(FrontEndFixture, DetectsAReceiverAtThePortRateAndDropsItAfterFourSilentSeconds)
{
    detect();
    EXPECT_TRUE(sent("GPS 1: detected as u-blox at 230400 baud"));
    EXPECT_EQ(gps->status(0), HK_GPS::NO_FIX);
    EXPECT_EQ(gps->num_sensors(), 1);
    advance_ms(3900);
    gps->update();
    EXPECT_NE(gps->backend(0), nullptr) << "3.9 s of silence is not yet a loss";
    advance_ms(200);
    gps->update();
    EXPECT_EQ(gps->backend(0), nullptr);
    EXPECT_EQ(gps->status(0), HK_GPS::NO_GPS);
    EXPECT_EQ(gps->get_hdop(0), HK_GPS::DOP_UNKNOWN);
}

TEST_F(FrontEndFixture, ProbingSendsTheBlobAndSkipsRatesTheDetectorIgnores)
{
    port.baud = 9600;
    gps->init(*serial);
    gps->update();
    // The 46-byte blob: CFG-MSG NAV-SOL, then the port command at 230400.
    ASSERT_EQ(port.tx.size(), size_t(HK_GPS::INIT_BLOB_LEN));
    const std::string text(port.tx.begin() + 11, port.tx.end() - 1);
    EXPECT_EQ(text, "$PUBX,41,1,0023,0001,230400,0*1E\r\n");
    // The NMEA checksum: XOR of the characters between '$' and '*'.
    uint8_t cs = 0;
    for (size_t i = 1; i < text.find('*'); i++) {
        cs = uint8_t(cs ^ uint8_t(text[i]));
    }
    EXPECT_EQ(cs, 0x1E);
    // At 9600 a whole frame detects nothing.
    port.queue(ubx(0x05, 0x01, {0x06, 0x01}));
    gps->update();
    EXPECT_EQ(gps->backend(0), nullptr);
    EXPECT_EQ(gps->probe_baud(0), 9600u);
    // The next probes follow the table: 115200, 4800, ...
    advance_ms(1201);
    gps->update();
    EXPECT_EQ(gps->probe_baud(0), 115200u);
    advance_ms(1201);
    gps->update();
    EXPECT_EQ(gps->probe_baud(0), 4800u);
}

TEST_F(FrontEndFixture, RatesOutsideOneTo200BecomeTheDefault)
{
    struct Case {
        int16_t rate_ms;
        uint16_t expected_ms;
    };
    const Case cases[] = {{0, 200},   {-5, 200},  {1, 1},    {100, 100},
                          {200, 200}, {201, 200}, {500, 200}};
    for (const Case &c : cases) {
        gps->_rate_ms[0].set(c.rate_ms);
        gps->init(*serial);
        EXPECT_EQ(gps->_rate_ms[0].get(), int16_t(c.expected_ms)) << c.rate_ms;
    }
    EXPECT_EQ(gps->get_rate_ms(0), 200) << "an instance not yet detected";
}

TEST_F(FrontEndFixture, LegacySwitchKeepsTheFirstReceiverWithoutASecond)
{
    struct Case {
        int8_t type2;
        int8_t expected_primary;
    };
    const Case cases[] = {{0, 0}, {1, 1}};
    for (const Case &c : cases) {
        store.reset();
        gps.reset();
        gps.reset(new HK_GPS());
        store.reset(new mainloop_test::ParamStore());
        store->add_group("GPS", gps.get(), HK_GPS::var_info, 41);
        store->start();
        gps->_type[1].set(c.type2);
        gps->_auto_switch.set(HK_GPS::SWITCH_LEGACY);
        gps->init(*serial);
        store->drain();
        EXPECT_EQ(gps->_primary.get(), c.expected_primary) << int(c.type2);
        EXPECT_EQ(gps->_auto_switch.get(), HK_GPS::SWITCH_NONE);
        EXPECT_TRUE(gps->_primary.configured()) << "saved";
    }
}

TEST_F(FrontEndFixture, HealthNeedsAPrimaryThatNamesAReceiver)
{
    detect();
    struct Case {
        int8_t primary;
        bool healthy;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, false}};
    // A fix every 200 ms for 2 s.
    for (int i = 0; i < 10; i++) {
        std::vector<uint8_t> pvt(92, 0);
        put32(pvt, 0, 1000u + 200u * uint32_t(i));
        pvt[20] = 3;
        pvt[21] = 1;
        port.queue(ubx(0x01, 0x07, pvt));
        gps->update();
        advance_ms(200);
    }
    for (const Case &c : cases) {
        gps->_primary.set(c.primary);
        EXPECT_EQ(gps->is_healthy(0), c.healthy) << int(c.primary);
    }
}

TEST_F(FrontEndFixture, NotificationFlagsFollowThePrimaryFixAndItsSatellites)
{
    // NAV-PVT fixType (byte 20), flags (21: bit 0 fix OK, bit 1
    // differential, bits 6-7 carrier solution 1 float / 2 fixed) and numSV
    // (23), against the fix types of the ground-station protocol: 1 no fix,
    // 2 2-D, 3 3-D, 4 DGPS, 5 RTK float, 6 RTK fixed.
    struct Case {
        uint8_t fix_type, flags, sats;
        int status;
    };
    const Case cases[] = {
        {0, 0x00, 0, 1},  {2, 0x01, 5, 2},  {3, 0x01, 9, 3},
        {3, 0x03, 11, 4}, {3, 0x43, 14, 5}, {3, 0x83, 17, 6},
    };
    detect();
    uint32_t itow = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.fix_type) * 1000 + c.flags);
        std::vector<uint8_t> pvt(92, 0);
        put32(pvt, 0, itow);
        itow += 200;
        pvt[20] = c.fix_type;
        pvt[21] = c.flags;
        pvt[23] = c.sats;
        port.queue(ubx(0x01, 0x07, pvt));
        gps->update();
        advance_ms(200);
        EXPECT_EQ(neighbours.notify_status, c.status);
        EXPECT_EQ(neighbours.notify_sats, c.sats);
    }
    advance_ms(4200);
    gps->update();
    EXPECT_EQ(neighbours.notify_status, 0) << "a lost receiver is no GPS";
}

TEST_F(GpsFixture, EpochTimeFollowsTheGpsWeekAndTimeOfWeek)
{
    // 2026-06-01 00:00:00 UTC is Unix 1 780 272 000 s; GPS time is 18 s
    // ahead and began 315 964 800 s after the Unix epoch:
    // 1 464 307 218 s = week 2421, 86 418 s into it.
    HK_GPS::GPS_State &s = state(0);
    s.time_week = 2421;
    s.time_week_ms = 86418000;
    s.last_gps_time_ms = HK_HAL::millis();
    EXPECT_EQ(gps->time_epoch_usec(0), 1780272000ULL * 1000000ULL);
    advance_ms(250);
    EXPECT_EQ(gps->time_epoch_usec(0), 1780272000250000ULL) << "time since the fix added";
    s.time_week = 0;
    EXPECT_EQ(gps->time_epoch_usec(0), 0u) << "no week yet";
}

TEST_F(GpsFixture, YawFieldSeparatesNorthFromNone)
{
    struct Case {
        bool configured;
        bool have_yaw;
        float yaw_deg;
        uint16_t expected;
    };
    const Case cases[] = {
        {false, true, 10.0f, 0},   {true, false, 10.0f, 65535}, {true, true, 0.0f, 36000},
        {true, true, 90.0f, 9000}, {true, true, 359.5f, 35950}, {true, true, 360.0f, 36000},
    };
    for (const Case &c : cases) {
        HK_GPS::GPS_State &s = state(0);
        s.gps_yaw_configured = c.configured;
        s.have_gps_yaw = c.have_yaw;
        s.gps_yaw = c.yaw_deg;
        EXPECT_EQ(gps->gps_yaw_cdeg(0), c.expected) << c.yaw_deg;
    }
}

TEST_F(FrontEndFixture, CorrectionFragmentsAreReassembledBeforeInjection)
{
    detect();
    auto rtcm = [](uint8_t flags, uint8_t len, uint8_t fill) {
        mavlink_message_t msg{};
        std::vector<uint8_t> data(180, fill);
        (void)mavlink_msg_gps_rtcm_data_pack(255, 190, &msg, flags, len, data.data());
        return msg;
    };
    // Flags: bit 0 fragmented, bits 1-2 fragment, bits 3-7 sequence.
    const uint8_t seq1 = 1 << 3;
    const uint8_t seq2 = 2 << 3;
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x01 | seq1, 180, 0xA0));
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x01 | seq1, 180, 0xA0)); // a repeat
    EXPECT_TRUE(port.tx.empty()) << "held until the last fragment";
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x03 | seq1, 180, 0xA1));
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x05 | seq1, 0, 0xA2));
    ASSERT_EQ(port.tx.size(), 360u);
    EXPECT_EQ(port.tx[0], 0xA0);
    EXPECT_EQ(port.tx[180], 0xA1);
    EXPECT_EQ(gps->rtcm_fragments_used(), 3);
    EXPECT_EQ(gps->rtcm_fragments_discarded(), 0);
    port.tx.clear();
    // A new sequence while fragments of the old one are held.
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x01 | seq1, 180, 0xB0));
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x03 | seq1, 180, 0xB1));
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x01 | seq2, 180, 0xC0));
    EXPECT_EQ(gps->rtcm_fragments_discarded(), 2);
    // A changed fragment of the same number starts over with it.
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x01 | seq2, 180, 0xC7));
    EXPECT_EQ(gps->rtcm_fragments_discarded(), 3);
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x03 | seq2, 10, 0xC8));
    ASSERT_EQ(port.tx.size(), 190u);
    EXPECT_EQ(port.tx[0], 0xC7);
    port.tx.clear();
    // Unfragmented, and the older injection message of 110 bytes.
    gps->handle_msg(MAVLINK_COMM_0, rtcm(0x00, 180, 0xD0));
    EXPECT_EQ(port.tx.size(), 180u);
    port.tx.clear();
    mavlink_gps_inject_data_t inject{};
    inject.len = 110;
    memset(inject.data, 0xE5, sizeof(inject.data));
    mavlink_message_t msg{};
    (void)mavlink_msg_gps_inject_data_encode(255, 190, &msg, &inject);
    gps->handle_msg(MAVLINK_COMM_0, msg);
    EXPECT_EQ(port.tx, std::vector<uint8_t>(110, 0xE5));
}

TEST_F(FrontEndFixture, InjectionNeedsMoreFreeSpaceThanTheData)
{
    detect();
    const std::vector<uint8_t> data(100, 0x5A);
    port.space = 100;
    gps->inject_data(0, data.data(), 100);
    EXPECT_TRUE(port.tx.empty()) << "100 bytes into exactly 100 free are dropped";
    port.space = 101;
    gps->inject_data(0, data.data(), 100);
    EXPECT_EQ(port.tx.size(), 100u);
}

TEST_F(GpsFixture, RawMessagesCarryTheFixInTheirUnits)
{
    HK_GPS::GPS_State &s = state(0);
    s.status = HK_GPS::GPS_OK_FIX_3D_DGPS;
    s.location.lat = -351234567;
    s.location.lng = 1497654321;
    s.location.alt = 58012; // cm
    s.hdop = 80;
    s.vdop = 120;
    s.ground_speed = 2.5f;
    s.ground_course = 123.45f;
    s.num_sats = 17;
    s.undulation = -47.0f;
    s.have_undulation = true;
    s.horizontal_accuracy = 1.5f;
    s.have_horizontal_accuracy = true;
    s.speed_accuracy = 0.25f;
    s.have_speed_accuracy = true;
    s.gps_yaw_configured = true;
    s.have_gps_yaw = true;
    s.gps_yaw = 0.0f;
    mavlink_gps_raw_int_t m{};
    gps->fill_gps_raw_int(m);
    // Through our MAVLink library and back.
    mavlink_message_t msg{};
    (void)mavlink_msg_gps_raw_int_encode(1, 1, &msg, &m);
    mavlink_gps_raw_int_t d{};
    mavlink_msg_gps_raw_int_decode(&msg, &d);
    EXPECT_EQ(d.fix_type, 4);
    EXPECT_EQ(d.lat, -351234567);
    EXPECT_EQ(d.lon, 1497654321);
    EXPECT_EQ(d.alt, 580120) << "mm";
    EXPECT_EQ(d.alt_ellipsoid, 627120) << "47 m above mean sea level";
    EXPECT_EQ(d.eph, 80);
    EXPECT_EQ(d.epv, 120);
    EXPECT_EQ(d.vel, 250) << "cm/s";
    EXPECT_EQ(d.cog, 12345);
    EXPECT_EQ(d.satellites_visible, 17);
    EXPECT_EQ(d.h_acc, 1500u);
    EXPECT_EQ(d.v_acc, 0u) << "not reported";
    EXPECT_EQ(d.vel_acc, 250u);
    EXPECT_EQ(d.yaw, 36000) << "north";
    gps->force_disable(true);
    gps->fill_gps_raw_int(m);
    EXPECT_EQ(m.fix_type, 1) << "no fix while disabled";

    mavlink_gps2_raw_t m2{};
    EXPECT_FALSE(gps->fill_gps2_raw(m2)) << "no second receiver configured";
    gps->_type[1].set(HK_GPS::GPS_TYPE_AUTO);
    state(1).rtk_age_ms = 900;
    EXPECT_TRUE(gps->fill_gps2_raw(m2));
    EXPECT_EQ(m2.dgps_age, 900u);
}

TEST_F(GpsFixture, PrimarySwitchesOnABetterFixAtOnceAndOnSatellitesAfterAHoldTime)
{
    // Two receivers of a type without a port or driver, so the test's
    // states stand. Receiver 2 (DGPS) takes over from receiver 1 (3-D) at
    // once; then, with equal fixes, receiver 1 may win back with more
    // satellites only after the hold time since that switch: 20 s for one
    // more, 5 s for two or more.
    struct Case {
        const char *what;
        HK_GPS::GPS_FixStatus status0;
        uint8_t sats0; // receiver 2 keeps 3-D with 10
        uint32_t after_ms;
        uint8_t expected_primary;
    };
    const Case cases[] = {
        {"one more, 19.999 s", HK_GPS::GPS_OK_FIX_3D, 11, 19999, 1},
        {"one more, 20 s", HK_GPS::GPS_OK_FIX_3D, 11, 20000, 0},
        {"two more, 4.999 s", HK_GPS::GPS_OK_FIX_3D, 12, 4999, 1},
        {"two more, 5 s", HK_GPS::GPS_OK_FIX_3D, 12, 5000, 0},
        {"as many, 60 s", HK_GPS::GPS_OK_FIX_3D, 10, 60000, 1},
        {"better fix, fewer, at once", HK_GPS::GPS_OK_FIX_3D_DGPS, 6, 0, 0},
        {"worse fix, many more, 60 s", HK_GPS::GPS_OK_FIX_2D, 20, 60000, 1},
    };
    gps->_type[0].set(HK_GPS::GPS_TYPE_RESERVED7);
    gps->_type[1].set(HK_GPS::GPS_TYPE_RESERVED7);
    gps->_auto_switch.set(HK_GPS::SWITCH_USE_BEST);
    for (const Case &c : cases) {
        state(0).status = HK_GPS::GPS_OK_FIX_3D;
        state(0).num_sats = 10;
        state(1).status = HK_GPS::GPS_OK_FIX_3D;
        state(1).num_sats = 10;
        gps->update();
        ASSERT_EQ(gps->primary_sensor(), 0) << c.what << ": equal receivers keep the first";
        state(1).status = HK_GPS::GPS_OK_FIX_3D_DGPS;
        neighbours.events.clear();
        gps->update();
        ASSERT_EQ(gps->primary_sensor(), 1) << c.what;
        EXPECT_EQ(neighbours.events, std::vector<uint8_t>{HK_GPS::LOG_EVENT_GPS_PRIMARY_CHANGED});
        state(1).status = HK_GPS::GPS_OK_FIX_3D;
        state(0).status = c.status0;
        state(0).num_sats = c.sats0;
        if (c.after_ms > 0) {
            advance_ms(c.after_ms - 1);
            gps->update();
            EXPECT_EQ(gps->primary_sensor(), 1) << c.what << ": 1 ms earlier";
            advance_ms(1);
        }
        gps->update();
        EXPECT_EQ(gps->primary_sensor(), c.expected_primary) << c.what;
        // Back to receiver 1 for the next row.
        state(0).status = HK_GPS::GPS_OK_FIX_3D_DGPS;
        gps->update();
        advance_ms(60000);
    }
}
