// The DroneCAN GNSS driver against a fake node: which node each instance
// binds (registry order, overrides, the arming check's texts), the fix,
// auxiliary, heading and status conversions on decoded records (expected
// values worked out from the protocol's units and the GPS time scale,
// with the values a node must not push into the record: NaN, infinite,
// negative variances, times before the GPS epoch, positions off the
// globe), Fix2 encoded by the tests' own wire writer through the handler
// list (those values and the fixes without a position again, as a node
// sends them), the correction ring and the node configuration.
#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/gps/HK_GPS_DroneCAN.hpp"
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/sensors/gps/GpsFixture.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace gps_test;

namespace {

// NaN compares unequal to itself, so a NaN that reached a record would be missed by some
// comparisons; the tests check with isfinite instead.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// 2026-01-01 00:00:00 UTC in Unix µs; GPS time then is 18 s ahead of UTC:
// week 2399, 345 618 000 ms into it (worked out from the two epochs).
constexpr uint64_t UTC_2026_US = 1767225600ULL * 1000000ULL;
// From the Unix to the GPS epoch is 315964800 s, so the stamp is 1767225600 - 315964800 + 18 =
// 1451260818 s of GPS time. 2399 whole weeks take 1450915200 s of it and leave 345618 s.
constexpr uint16_t WEEK_2026 = 2399;
constexpr uint32_t TOW_2026_MS = 345618000U;
// Exactly one week in µs: added to a stamp it raises the week by one and leaves the time of week
// as it was.
constexpr uint64_t WEEK_US = 604800ULL * 1000000ULL;

// Refuses every transfer, so nothing the driver sends can leave by this way; what it asks for is
// seen only through the calls FakeNode records. Node id 10 differs from the ids the tests give
// their receivers.
class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

// A node on driver index 0 (bus 1): delivers payloads to the handler list
// and records what the driver asks of it.
class FakeNode : public HK_DroneCANNodeIface {
public:
    NoTransport transport;
    std::vector<std::vector<uint8_t>> rtcm; // the broadcast data, in order
    // While false, broadcast_rtcm() reports failure and records nothing, as a bus that cannot take
    // the message.
    bool accept_rtcm = true;
    struct ParamRequest {
        uint8_t node_id;
        std::string name;
    };
    std::vector<ParamRequest> param_requests;
    std::vector<uint8_t> save_requests;
    std::vector<uint8_t> restarts;
    // The callbacks of the latest requests. No answer is made up here: a test plays the node by
    // calling them itself, with ctx as the first argument. Both kinds of request share the one
    // ctx, so it belongs to whichever was made last.
    ParamIntReply int_reply = nullptr;
    ParamSaveReply save_reply = nullptr;
    void *ctx = nullptr;

    // Must agree with the HandlerList::of(0) that deliver() dispatches to. The driver's names and
    // texts count buses from 1, so index 0 appears as "DroneCAN1-12" or "Bus 1".
    uint8_t get_driver_index() const override { return 0; }
    Canard::Interface &get_canard_iface() override { return transport; }
    bool broadcast_rtcm(const HK_DSDL::uavcan::equipment::gnss::RTCMStream &msg) override
    {
        // A message with a protocol id other than 3 is refused like a failed send, so the tests
        // that count messages in rtcm also check that id.
        if (!accept_rtcm || msg.protocol_id != 3) {
            return false;
        }
        // Copies exactly len bytes, so the record stays valid after the driver's message is gone
        // and shows the true size of a short last message.
        rtcm.emplace_back(msg.data.data, msg.data.data + msg.data.len);
        return true;
    }
    // Accepts the request without answering. The driver therefore stays in its waiting state until
    // the test calls int_reply, which lets a test look at that state or let it time out.
    bool request_param_int(uint8_t node_id, const char *name, ParamIntReply reply, void *c) override
    {
        param_requests.push_back({node_id, name});
        int_reply = reply;
        ctx = c;
        return true;
    }
    bool request_param_save(uint8_t node_id, ParamSaveReply reply, void *c) override
    {
        save_requests.push_back(node_id);
        save_reply = reply;
        ctx = c;
        return true;
    }
    bool request_restart(uint8_t node_id) override
    {
        restarts.push_back(node_id);
        return true;
    }
    void deliver(uint8_t node_id, uint16_t type, const std::vector<uint8_t> &payload,
                 uint64_t local_us = 0)
    {
        // The transfer only points into the caller's payload, so the vector must live until
        // dispatch returns. The tests look at the driver's state straight after this call, with no
        // further step to run the handlers.
        Canard::RxTransfer t{};
        t.timestamp_us = local_us;
        t.payload = payload.data();
        t.length = uint16_t(payload.size());
        t.data_type_id = type;
        t.kind = Canard::TransferKind::Broadcast;
        t.source_node_id = node_id;
        (void)Canard::HandlerList::of(0)->dispatch(t);
    }
    // halvark.gnss.Status (20003): uint32 error codes, bool healthy,
    // uint23 status.
    void send_status(uint8_t node_id, uint32_t error_codes = 0, bool healthy = true,
                     uint32_t status = 3)
    {
        // The fields fill 32 + 1 + 23 = 56 bits, so the payload is seven whole bytes. Their order
        // is the wire order and must not change.
        RefWire::Writer w;
        w.put(error_codes, 32);
        w.put(healthy ? 1 : 0, 1);
        w.put(status, 23);
        deliver(node_id, 20003, w.bytes());
    }
};

// The text log takes a plain function pointer with no context, so the lines go to static storage.
// It outlives each test, which is why SetUp() clears it.
std::vector<std::string> &can_texts()
{
    static std::vector<std::string> t;
    return t;
}

// Stores one line as level, tag and text, such as "3 GPS Registered ...". Text longer than 127
// characters is cut by vsnprintf, so an expected line must stay below that.
void record_can_text(uint8_t level, const char *tag, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    can_texts().push_back(std::to_string(level) + " " + tag + " " + buf);
}

struct TextNeighbours : Neighbours {
    std::vector<std::string> messages;
    void write_message(const char *text) override { messages.push_back(text); }
};

// The registry and the text log belong to the driver class, not to an object, so they would carry
// over from test to test; SetUp() and TearDown() both clear them. Table tests call the pair
// themselves between cases. That does not empty the records in node or text_neighbours, so a test
// that counts those must not rebuild in between or must clear them itself.
class DroneCANGps : public GpsFixture {
protected:
    FakeNode node;
    TextNeighbours text_neighbours;
    // Owns the driver of each instance. A pointer returned by probe() is valid only until the next
    // probe() of the same instance or TearDown().
    std::unique_ptr<HK_GPS_Backend> drivers[2];

    void SetUp() override
    {
        // The base must run first, since the lines below already use gps and the instance states.
        GpsFixture::SetUp();
        gps->set_neighbours(&text_neighbours);
        HK_GPS_DroneCAN::clear_registry();
        can_texts().clear();
        HK_GPS_DroneCAN::set_text_log(record_can_text);
        ASSERT_EQ(HK_GPS_DroneCAN::subscribe_msgs(&node), nullptr);
        // Both instances start as DroneCAN receivers; a test for another type or role sets it
        // afterwards and before probing.
        for (uint8_t i = 0; i < 2; i++) {
            state(i).instance = i;
            gps->_type[i].set(HK_GPS::GPS_TYPE_UAVCAN);
        }
    }
    void TearDown() override
    {
        // Drivers go before the registry is cleared and before the base is torn down, because they
        // work on the registry entries, on gps and on its states.
        for (auto &d : drivers) {
            d.reset();
        }
        HK_GPS_DroneCAN::set_text_log(nullptr);
        HK_GPS_DroneCAN::clear_registry();
        GpsFixture::TearDown();
    }
    HK_GPS_DroneCAN *probe(uint8_t instance)
    {
        // The new probe runs before reset() deletes the old driver. Probing an instance a second
        // time therefore still finds its node bound, and a null result then destroys the driver
        // that was there.
        drivers[instance].reset(HK_GPS_DroneCAN::probe(*gps, state(instance)));
        return static_cast<HK_GPS_DroneCAN *>(drivers[instance].get());
    }
    // Node 125 heard and bound to instance 0.
    HK_GPS_DroneCAN *bound_driver(HK_GPS::GPS_Type type = HK_GPS::GPS_TYPE_UAVCAN)
    {
        // The type and the status must both come before the probe: the type decides whether there
        // is a driver at all, and a node that was never heard cannot be bound.
        gps->_type[0].set(type);
        node.send_status(125);
        return probe(0);
    }
    // The same on a fresh registry and record, for one case of a table.
    HK_GPS_DroneCAN *fresh_bound_driver()
    {
        // Deletes the driver of the case before, so a pointer kept from that case must not be used
        // after this call.
        TearDown();
        SetUp();
        return bound_driver();
    }
    // The name of the node bound to instance (0 when none).
    std::string bound_name(uint8_t instance)
    {
        // Asks the stored driver, so it shows what is bound after all probes and not just what the
        // last one returned.
        return drivers[instance] ? drivers[instance]->name() : "";
    }
};

// The good fix that tests copy and then change in one respect. The value initialisation leaves the
// covariance length at 0, so no accuracies follow unless a test adds them. The north and east
// speeds 3 and -4 give a ground speed of exactly 5.
HK_GPS_DroneCAN::Fix2 fix3d()
{
    HK_GPS_DroneCAN::Fix2 m{};
    m.timestamp.usec = 0;
    m.gnss_timestamp.usec = UTC_2026_US;
    m.gnss_time_standard = HK_GPS_DroneCAN::Fix2::GNSS_TIME_STANDARD_UTC;
    m.latitude_deg_1e8 = -3512345678LL;  // -35.12345678 deg
    m.longitude_deg_1e8 = 14987654321LL; // 149.87654321 deg
    m.height_msl_mm = 584000;
    m.height_ellipsoid_mm = 604500;
    m.ned_velocity[0] = 3.0f;
    m.ned_velocity[1] = -4.0f;
    m.ned_velocity[2] = 0.5f;
    m.sats_used = 14;
    m.status = 3;
    m.pdop = 1.25f;
    return m;
}

} // namespace

// ---------------------------------------------------------------------------
// Registry and binding
// ---------------------------------------------------------------------------

TEST_F(DroneCANGps, NodesBindByIdAndOverride)
{
    // An override of 0 leaves the choice to the driver. With 12 and 30 heard and override1 = 12,
    // instance 0 would take 12 as the lowest id, but that one is reserved for instance 1, so it
    // gets 30. An empty name means that no driver was made.
    struct Case {
        const char *what;
        std::vector<uint8_t> heard;
        int32_t override0, override1;
        const char *instance0, *instance1; // names after probing 0, then 1
    } cases[] = {
        {"lower id to the first instance", {12, 30}, 0, 0, "DroneCAN1-12", "DroneCAN1-30"},
        {"order heard does not matter", {30, 12}, 0, 0, "DroneCAN1-12", "DroneCAN1-30"},
        {"override waits for its node", {12}, 30, 0, "", "DroneCAN1-12"},
        {"override takes the higher id", {12, 30}, 30, 0, "DroneCAN1-30", "DroneCAN1-12"},
        {"second override reserves its node", {12, 30}, 0, 12, "DroneCAN1-30", "DroneCAN1-12"},
        {"a third node is not registered", {12, 30, 40}, 0, 0, "DroneCAN1-12", "DroneCAN1-30"},
        {"nothing heard", {}, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a rebuild, the nodes heard and bound in one case would still be registered in
        // the next.
        TearDown();
        SetUp();
        gps->_override_node_id[0].set(c.override0);
        gps->_override_node_id[1].set(c.override1);
        for (uint8_t id : c.heard) {
            node.send_status(id);
        }
        // The order matters: the instance probed first gets the lowest id that is free and not
        // reserved.
        probe(0);
        probe(1);
        EXPECT_EQ(bound_name(0), c.instance0);
        EXPECT_EQ(bound_name(1), c.instance1);
    }
}

TEST_F(DroneCANGps, RegistrationStoresNodeIdsAndLogs)
{
    node.send_status(12);
    node.send_status(30);
    // Entry 0 holds the higher id; the parameters follow the entries.
    EXPECT_EQ(HK_GPS_DroneCAN::registered_node_id(0), 30);
    // Ids were heard as 12 then 30, yet 30 is in entry 0, so an entry number is not an instance
    // number: instance 0 will bind the node of entry 1.
    EXPECT_EQ(HK_GPS_DroneCAN::registered_node_id(1), 12);
    ASSERT_NE(probe(0), nullptr);
    // The instance's own parameter now holds its node.
    EXPECT_EQ(gps->_node_id[0].get(), 12);
    // Node 30 is already stored for instance 1, which has no driver yet. Binding 12 to instance 0
    // moved the other id across, so neither of the two is lost.
    EXPECT_EQ(gps->_node_id[1].get(), 30);
    ASSERT_EQ(can_texts().size(), 1u);
    // This text counts instances from 0 but buses from 1, while the arming check's text counts
    // instances from 1. The newline is part of the logged text.
    EXPECT_EQ(can_texts()[0], "3 GPS Registered DroneCAN GPS Node 12 on Bus 1 as instance 0\n");
    // A node already bound is not bound twice.
    EXPECT_NE(probe(1), nullptr);
    // Instance 0 holds node 12 and the driver made on the line before still holds 30 while this
    // probe runs, so no node is free.
    EXPECT_EQ(probe(1), nullptr);
}

TEST_F(DroneCANGps, TypesOtherThanDroneCANGetNoDriver)
{
    // Node 50 is heard in every case, so a null driver can come only from the type.
    const struct {
        uint8_t type;
        bool driver;
    } cases[] = {{9, true}, {22, true}, {23, true}, {14, false}, {2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        TearDown();
        SetUp();
        gps->_type[0].set(int8_t(c.type));
        node.send_status(50);
        EXPECT_EQ(probe(0) != nullptr, c.driver);
    }
}

TEST_F(DroneCANGps, ArmingCheckOfOverrides)
{
    // Tells a null driver from a wrong one: with no override set the check passes even though no
    // node was heard at all.
    char msg[80] = {};
    EXPECT_TRUE(HK_GPS_DroneCAN::backends_healthy(*gps, msg, sizeof(msg)));

    gps->_override_node_id[0].set(30);
    EXPECT_FALSE(HK_GPS_DroneCAN::backends_healthy(*gps, msg, sizeof(msg)));
    // Instance 0 is called "instance 1" here: the text counts from 1.
    EXPECT_STREQ(msg, "Selected GPS Node 30 not set as instance 1");
    node.send_status(30);
    ASSERT_NE(probe(0), nullptr);
    EXPECT_TRUE(HK_GPS_DroneCAN::backends_healthy(*gps, msg, sizeof(msg)));

    // Node 30 is bound to instance 0 by now, and instance 1 has no driver. The duplicate is what
    // gets reported, not that the second instance lacks its node.
    gps->_override_node_id[1].set(30);
    EXPECT_FALSE(HK_GPS_DroneCAN::backends_healthy(*gps, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Same Node Id 30 set for multiple GPS");
}

TEST_F(DroneCANGps, SameOverrideTwiceIsReported)
{
    gps->_override_node_id[0].set(30);
    gps->_override_node_id[1].set(30);
    node.send_status(30);
    // The duplicate costs only a warning at this point: instance 0 still gets its driver. It is
    // backends_healthy() that returns false for it.
    EXPECT_NE(probe(0), nullptr);
    EXPECT_TRUE(sent("Same Node Id 30 set for multiple GPS"));
}

// ---------------------------------------------------------------------------
// Fix
// ---------------------------------------------------------------------------

TEST_F(DroneCANGps, FixStatusFromStatusModeAndSubMode)
{
    // The satellite count is part of the rule: below status 2 it must be 0 although every message
    // carries 14. The mode matters only with status 3, and the sub-mode only with mode 2, where it
    // separates float from fixed.
    const struct {
        uint8_t status, mode, sub_mode;
        HK_GPS::GPS_FixStatus expected;
        uint8_t sats;
    } cases[] = {
        {0, 0, 0, HK_GPS::NO_FIX, 0},
        {1, 0, 0, HK_GPS::NO_FIX, 0},
        {2, 0, 0, HK_GPS::GPS_OK_FIX_2D, 14},
        {2, 2, 1, HK_GPS::GPS_OK_FIX_2D, 14}, // RTK modes raise only a 3-D fix
        {3, 0, 0, HK_GPS::GPS_OK_FIX_3D, 14},
        {3, 1, 0, HK_GPS::GPS_OK_FIX_3D_DGPS, 14},
        {3, 2, 0, HK_GPS::GPS_OK_FIX_3D_RTK_FLOAT, 14},
        {3, 2, 1, HK_GPS::GPS_OK_FIX_3D_RTK_FIXED, 14},
        {3, 3, 0, HK_GPS::GPS_OK_FIX_3D, 14}, // PPP
    };
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    for (const auto &c : cases) {
        // Joins the three inputs into one number, so status 3, mode 2, sub-mode 1 is reported as
        // 321.
        SCOPED_TRACE(int(c.status) * 100 + c.mode * 10 + c.sub_mode);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.status = c.status;
        m.mode = c.mode;
        m.sub_mode = c.sub_mode;
        // The same driver and the same local stamp serve all cases. read() must return true
        // because a message was handled, not because its stamp moved on.
        d->handle_fix2_msg(m, 1000000);
        ASSERT_TRUE(d->read());
        EXPECT_EQ(state(0).status, c.expected);
        EXPECT_EQ(state(0).num_sats, c.sats);
    }
}

TEST_F(DroneCANGps, FixPositionHeightVelocityAndTime)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    d->handle_fix2_msg(fix3d(), 1000000);
    ASSERT_TRUE(d->read());
    const HK_GPS::GPS_State &s = state(0);
    EXPECT_EQ(s.location.lat, -351234567); // truncated toward zero
    EXPECT_EQ(s.location.lng, 1498765432);
    EXPECT_EQ(s.location.alt, 58400); // cm above mean sea level
    EXPECT_TRUE(s.have_undulation);
    // Mean sea level height minus ellipsoid height: (584000 - 604500) mm = -20500 mm, which is
    // -20.5 m. The sign matches the undulation that the altitude option expects.
    EXPECT_FLOAT_EQ(s.undulation, -20.5f);
    EXPECT_FLOAT_EQ(s.velocity.x, 3.0f);
    EXPECT_FLOAT_EQ(s.velocity.y, -4.0f);
    EXPECT_FLOAT_EQ(s.velocity.z, 0.5f);
    EXPECT_TRUE(s.have_vertical_velocity);
    EXPECT_FLOAT_EQ(s.ground_speed, 5.0f);
    // atan2(-4, 3) = -53.130102 deg, wrapped.
    EXPECT_NEAR(s.ground_course, 306.869898f, 1e-3f);
    EXPECT_EQ(s.time_week, WEEK_2026);
    EXPECT_EQ(s.time_week_ms, TOW_2026_MS);
    // No auxiliary message has come, so both dilutions are taken from the position dilution: 1.25
    // x 100 = 125.
    EXPECT_EQ(s.hdop, 125);
    EXPECT_EQ(s.vdop, 125);
    EXPECT_EQ(s.num_sats, 14);
    // No covariance: no accuracies.
    EXPECT_FALSE(s.have_horizontal_accuracy);
    EXPECT_FALSE(d->read()); // nothing new
}

TEST_F(DroneCANGps, TimeOfWeekOnlyFromUtcAfterTheGpsEpoch)
{
    // Two zeros at the end of a row stand for a time that was not taken; the epoch itself gives
    // the same zeros by calculation. In "one week after" the extra 1000 µs become 1 ms. The last
    // row is 100000000 s after the Unix epoch, less than the 315964782 s at which GPS time starts,
    // so an unsigned subtraction would wrap to a huge week.
    const struct {
        const char *what;
        uint8_t status;
        uint8_t standard;
        uint64_t gnss_us;
        uint16_t week;
        uint32_t tow_ms;
    } cases[] = {
        {"time only still sets the time", 1, 2, UTC_2026_US, WEEK_2026, TOW_2026_MS},
        {"TAI is not taken", 3, 1, UTC_2026_US, 0, 0},
        {"zero is no time", 3, 2, 0, 0, 0},
        // The conversion's zero: the GPS epoch, 315 964 800 s after the
        // Unix one, less the 18 leap seconds GPS time runs ahead.
        {"the epoch itself", 3, 2, (315964800ULL - 18ULL) * 1000000ULL, 0, 0},
        {"one week after", 3, 2, (315964800ULL - 18ULL + 604800ULL) * 1000000ULL + 1000U, 1, 1},
        {"before the epoch", 3, 2, 100000000000000ULL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HK_GPS_DroneCAN *d = bound_driver();
        ASSERT_NE(d, nullptr);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.status = c.status;
        m.gnss_time_standard = c.standard;
        m.gnss_timestamp.usec = c.gnss_us;
        d->handle_fix2_msg(m, 1000000);
        ASSERT_TRUE(d->read());
        EXPECT_EQ(state(0).time_week, c.week);
        EXPECT_EQ(state(0).time_week_ms, c.tow_ms);
    }
}

TEST_F(DroneCANGps, AccuraciesFromSixCovarianceValues)
{
    // Horizontal accuracy is the root of value 0, vertical the root of value 2, and speed the root
    // of the mean of values 3 to 5: (0.25 + 0.16 + 0.34) / 3 = 0.25 gives 0.5. Value 1 plays no
    // part: averaged with the 4 it would give 1.58 instead of 2. Each accuracy stands or falls
    // alone. In the last row the roots are 2000 and 3000, both cut to 1000, while an infinite
    // variance is dropped and not cut.
    const struct {
        const char *what;
        uint8_t len;
        float c[6];
        bool h, v, s;
        float h_m, v_m, s_m_s;
    } cases[] = {
        {"six values", 6, {4, 1, 9, 0.25f, 0.16f, 0.34f}, true, true, true, 2, 3, 0.5f},
        {"nine values give none", 9, {4, 1, 9, 0.25f, 0.16f, 0.34f}, false, false, false, 0, 0, 0},
        {"negative horizontal", 6, {-4, 1, 9, 1, 1, 1}, false, true, true, 0, 3, 1},
        {"NaN vertical", 6, {4, 1, NaN, 1, 1, 1}, true, false, true, 2, 0, 1},
        {"negative speed mean", 6, {4, 1, 9, -3, 1, 1}, true, true, false, 2, 3, 0},
        {"NaN speed term", 6, {4, 1, 9, 1, NaN, 1}, true, true, false, 2, 3, 0},
        {"infinite horizontal", 6, {INF, 1, 9, 1, 1, 1}, false, true, true, 0, 3, 1},
        {"limited to 1000",
         6,
         {4.0e6f, 1, 9.0e6f, 4.0e6f, 4.0e6f, 4.0e6f},
         true,
         true,
         true,
         1000,
         1000,
         1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HK_GPS_DroneCAN *d = bound_driver();
        ASSERT_NE(d, nullptr);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.covariance.len = c.len;
        for (uint8_t i = 0; i < c.len; i++) {
            // The table holds six values, so longer arrays are filled up with ones instead of
            // reading past its end.
            m.covariance.data[i] = i < 6 ? c.c[i] : 1.0f;
        }
        d->handle_fix2_msg(m, 1000000);
        ASSERT_TRUE(d->read());
        const HK_GPS::GPS_State &s = state(0);
        EXPECT_EQ(s.have_horizontal_accuracy, c.h);
        EXPECT_EQ(s.have_vertical_accuracy, c.v);
        EXPECT_EQ(s.have_speed_accuracy, c.s);
        float value = 0.0f;
        // The public accessor must agree with the flag in the record, also when there is no
        // accuracy to give.
        EXPECT_EQ(gps->horizontal_accuracy(0, value), c.h);
        if (c.h) {
            EXPECT_FLOAT_EQ(s.horizontal_accuracy, c.h_m);
        }
        if (c.v) {
            EXPECT_FLOAT_EQ(s.vertical_accuracy, c.v_m);
        }
        if (c.s) {
            EXPECT_FLOAT_EQ(s.speed_accuracy, c.s_m_s);
        }
    }
}

TEST_F(DroneCANGps, VelocityTheNodeCannotMeasureStaysOut)
{
    // North and east are taken together or not at all, because ground speed and course need both;
    // if they are refused, the down speed is refused too and the old 0.5 stays. A bad down speed
    // alone is stored as 0 with its flag cleared. For the kept large speed, 1e19 squared twice is
    // 2e38, still below FLT_MAX.
    const struct {
        const char *what;
        float vn, ve, vd;
        float x, y, z; // expected, after a first fix of (3, -4, 0.5)
        bool vz;
    } cases[] = {
        {"whole", 1, 2, -1, 1, 2, -1, true},
        {"NaN north keeps the last", NaN, 2, -1, 3, -4, 0.5f, false},
        {"NaN east keeps the last", 1, NaN, -1, 3, -4, 0.5f, false},
        {"infinite east keeps the last", 1, INF, -1, 3, -4, 0.5f, false},
        // 3e38 is finite, its square (9e76) is not: no ground speed.
        {"near-maximum north keeps the last", 3e38f, 2, -1, 3, -4, 0.5f, false},
        {"near-maximum east keeps the last", 1, -3e38f, -1, 3, -4, 0.5f, false},
        // 1.8e19 squared twice is 6.5e38, past FLT_MAX (3.4e38).
        {"components summing past the maximum", 1.8e19f, 1.8e19f, -1, 3, -4, 0.5f, false},
        {"large but representable speed is kept", 1e19f, 1e19f, -1, 1e19f, 1e19f, -1, true},
        {"NaN down: horizontal only", 1, 2, NaN, 1, 2, 0, false},
        {"infinite down: horizontal only", 1, 2, -INF, 1, 2, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HK_GPS_DroneCAN *d = bound_driver();
        ASSERT_NE(d, nullptr);
        // Puts (3, -4, 0.5) into the record, so that a kept velocity can be told from one set to
        // zero.
        d->handle_fix2_msg(fix3d(), 1000000);
        ASSERT_TRUE(d->read());
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.ned_velocity[0] = c.vn;
        m.ned_velocity[1] = c.ve;
        m.ned_velocity[2] = c.vd;
        d->handle_fix2_msg(m, 1200000);
        ASSERT_TRUE(d->read());
        const HK_GPS::GPS_State &s = state(0);
        EXPECT_FLOAT_EQ(s.velocity.x, c.x);
        EXPECT_FLOAT_EQ(s.velocity.y, c.y);
        EXPECT_FLOAT_EQ(s.velocity.z, c.z);
        EXPECT_EQ(s.have_vertical_velocity, c.vz);
        // Holds in each case, including those where the sum of squares would have overflowed to
        // infinity.
        EXPECT_TRUE(std::isfinite(s.ground_speed));
        EXPECT_TRUE(std::isfinite(s.ground_course));
    }
}

TEST_F(DroneCANGps, PositionOffTheGlobeIsNotAFix)
{
    // Units are 1e-8 degrees, and the limits of 90 and 180 degrees are themselves valid; one unit
    // more is not. The record's positions are in 1e-7 degrees: 180 degrees is 1800000000 there and
    // fits 32 bits, but the field's largest value would become 6871947673 and not fit.
    const struct {
        int64_t lat, lon;
        bool used;
    } cases[] = {
        {9000000000LL, 18000000000LL, true},
        {-9000000000LL, -18000000000LL, true},
        {9000000001LL, 0, false},
        {0, -18000000001LL, false},
        {68719476735LL, 0, false}, // the field's largest value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lat);
        TearDown();
        SetUp();
        HK_GPS_DroneCAN *d = bound_driver();
        ASSERT_NE(d, nullptr);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.latitude_deg_1e8 = c.lat;
        m.longitude_deg_1e8 = c.lon;
        d->handle_fix2_msg(m, 1000000);
        // A refused position still counts as a new message: read() returns true and the status
        // tells that there is no fix.
        ASSERT_TRUE(d->read());
        EXPECT_EQ(state(0).status == HK_GPS::GPS_OK_FIX_3D, c.used);
        if (c.used) {
            EXPECT_EQ(int64_t(state(0).location.lat), c.lat / 10);
            EXPECT_EQ(int64_t(state(0).location.lng), c.lon / 10);
        } else {
            EXPECT_EQ(state(0).num_sats, 0);
        }
    }
}

TEST_F(DroneCANGps, DilutionsFromPdopUntilAuxiliary)
{
    // The record holds hundredths in 16 bits. 655.36 becomes 65536, one more than fits, so it is
    // held at 65535, as is infinity. Negative values become 0, and NaN becomes the marker for
    // unknown instead of a number.
    const struct {
        float pdop;
        uint16_t expected;
    } pdops[] = {
        {1.25f, 125}, {0.0f, 0},  {655.36f, 65535},           {700.0f, 65535},
        {INF, 65535}, {-1.0f, 0}, {NaN, HK_GPS::DOP_UNKNOWN},
    };
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    for (const auto &c : pdops) {
        SCOPED_TRACE(c.pdop);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.pdop = c.pdop;
        d->handle_fix2_msg(m, 1000000);
        ASSERT_TRUE(d->read());
        EXPECT_EQ(state(0).hdop, c.expected);
        EXPECT_EQ(state(0).vdop, c.expected);
    }
    // A NaN auxiliary changes nothing and does not count as seen.
    HK_GPS_DroneCAN::Auxiliary aux{};
    aux.hdop = NaN;
    aux.vdop = NaN;
    d->handle_aux_msg(aux);
    d->handle_fix2_msg(fix3d(), 1200000);
    ASSERT_TRUE(d->read());
    // Still 1.25 x 100 from the fix. Had the NaN message counted as seen, the fix's dilution would
    // no longer be used.
    EXPECT_EQ(state(0).hdop, 125);
    // Then the auxiliary's own values, and the fix's no longer.
    aux.hdop = 0.875f; // x100 truncated
    aux.vdop = 1000.0f;
    d->handle_aux_msg(aux);
    d->handle_fix2_msg(fix3d(), 1400000);
    ASSERT_TRUE(d->read());
    // 0.875 x 100 = 87.5 loses its fraction, and 1000 x 100 = 100000 is held at 65535. The fix
    // handled after the auxiliary message must not put its 125 back.
    EXPECT_EQ(state(0).hdop, 87);
    EXPECT_EQ(state(0).vdop, 65535);
}

// Fix2 by its definition, written with the tests' own wire writer: two
// uint56 stamps, uint3 standard, void13, uint8 leap seconds, int37 lon and
// lat, int27 heights, float32[3], uint6 sats, uint2 status, uint4 mode,
// uint6 sub-mode, float16[<=36] covariance with a 6-bit length, float16
// pdop, an empty tail array.
std::vector<uint8_t> fix2_payload(const HK_GPS_DroneCAN::Fix2 &m)
{
    // Written independently of the driver's own decoder, so an error in field order or width shows
    // up as a wrong value. Longitude comes before latitude, and the ellipsoid height before the
    // one above mean sea level.
    RefWire::Writer w;
    w.put(m.timestamp.usec, 56);
    w.put(m.gnss_timestamp.usec, 56);
    w.put(m.gnss_time_standard, 3);
    w.put(0, 13);
    w.put(18, 8);
    w.put_signed(m.longitude_deg_1e8, 37);
    w.put_signed(m.latitude_deg_1e8, 37);
    w.put_signed(m.height_ellipsoid_mm, 27);
    w.put_signed(m.height_msl_mm, 27);
    for (float v : m.ned_velocity) {
        uint32_t bits;
        // Copies the bit pattern, so NaN and infinity reach the wire unchanged; a numeric
        // conversion to an integer would be undefined for them.
        memcpy(&bits, &v, sizeof(bits));
        w.put(bits, 32);
    }
    w.put(m.sats_used, 6);
    w.put(m.status, 2);
    w.put(m.mode, 4);
    w.put(m.sub_mode, 6);
    w.put(m.covariance.len, 6);
    for (uint8_t i = 0; i < m.covariance.len; i++) {
        w.put(RefWire::f16_from_double(double(m.covariance.data[i]), true), 16);
    }
    w.put(RefWire::f16_from_double(double(m.pdop), true), 16);
    // Nothing is written for the empty last array, not even a length: as the tail of the message,
    // its size follows from where the payload ends.
    return w.bytes();
}

TEST_F(DroneCANGps, EncodedFixThroughTheHandlerList)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    HK_GPS_DroneCAN::Fix2 m = fix3d();
    m.mode = 2;
    m.sub_mode = 1;
    m.covariance.len = 6;
    // Roots of 1.5 and 2.5 are exact in float16 as variances 2.25 and 6.25, so these two can be
    // compared closely. 0.01 is not, hence the wider tolerance for the speed accuracy.
    const float cov[6] = {2.25f, 0.0f, 6.25f, 0.01f, 0.01f, 0.01f};
    std::copy(cov, cov + 6, m.covariance.data);
    m.pdop = 1.5f;
    // The source id must be that of the bound node, 125, for the handler to find this driver.
    node.deliver(125, 1063, fix2_payload(m), 2000000);
    ASSERT_TRUE(d->read());
    const HK_GPS::GPS_State &s = state(0);
    EXPECT_EQ(s.status, HK_GPS::GPS_OK_FIX_3D_RTK_FIXED);
    EXPECT_EQ(s.location.lat, -351234567);
    EXPECT_EQ(s.location.lng, 1498765432);
    EXPECT_EQ(s.time_week_ms, TOW_2026_MS);
    EXPECT_FLOAT_EQ(s.horizontal_accuracy, 1.5f);
    EXPECT_FLOAT_EQ(s.vertical_accuracy, 2.5f);
    // 0.01 in float16 is 0.01000213623046875.
    EXPECT_NEAR(s.speed_accuracy, 0.10001068f, 1e-6f);
    EXPECT_EQ(s.hdop, 150);
}

// What a node sends on the wire that the record must not take, and the
// fixes without a position: after a good fix of (3, -4, 0.5) m/s with
// accuracies from variances 4, 9 and 0.25 (2 m, 3 m, 0.5 m/s), one Fix2
// with the case's change through the handler list.
TEST_F(DroneCANGps, EdgeCasesOfEncodedFixes)
{
    // The whole record after the second message, so a case also shows what its change must leave
    // alone.
    struct Expect {
        HK_GPS::GPS_FixStatus status;
        uint8_t sats;
        float vx, vy, vz;
        bool vz_valid;
        bool h, v, s; // accuracies present
        uint16_t hdop;
        uint16_t week;
        uint32_t tow_ms;
    };
    struct Case {
        const char *what;
        std::function<void(HK_GPS_DroneCAN::Fix2 &)> change;
        Expect expect;
    };
    // The second message carries (1, 2, -1) before a case changes it. An expected (3, -4, 0.5)
    // therefore means that the first fix's velocity was kept.
    const Expect good = {
        HK_GPS::GPS_OK_FIX_3D, 14, 1, 2, -1, true, true, true, true, 125, WEEK_2026, TOW_2026_MS};
    // A fix without a position keeps the last velocity, claims no
    // vertical velocity, no accuracy and no satellites.
    const auto no_position = [](Expect &e) {
        e.status = HK_GPS::NO_FIX;
        e.sats = 0;
        e.vx = 3;
        e.vy = -4;
        e.vz = 0.5f;
        e.vz_valid = false;
        e.h = e.v = e.s = false;
    };
    // Starts from a copy of good, so a case names only the fields that differ from it.
    auto with = [&good](const std::function<void(Expect &)> &f) {
        Expect e = good;
        f(e);
        return e;
    };
    const Case cases[] = {
        {"a good fix", [](HK_GPS_DroneCAN::Fix2 &) {}, good},
        // Time only, a week later: no position and no satellites, but the
        // week and time of week of its UTC stamp.
        {"time only",
         [](HK_GPS_DroneCAN::Fix2 &m) {
             m.status = 1;
             // A shift of exactly one week shows whether the stamp was used: the week goes up by
             // one if it was and stays if not, with the time of week equal either way.
             m.gnss_timestamp.usec += WEEK_US;
         },
         with([&no_position](Expect &e) {
             no_position(e);
             e.week = WEEK_2026 + 1;
         })},
        // No fix at all: not even its time is taken.
        {"no fix",
         [](HK_GPS_DroneCAN::Fix2 &m) {
             m.status = 0;
             // The stamp is as valid as in the case above, so the unchanged week can come only
             // from status 0.
             m.gnss_timestamp.usec += WEEK_US;
         },
         with(no_position)},
        // After the good fix's six: no accuracies, not the last ones.
        {"nine covariance values",
         [](HK_GPS_DroneCAN::Fix2 &m) {
             m.covariance.len = 9;
             for (int i = 6; i < 9; i++) {
                 m.covariance.data[i] = 1.0f;
             }
         },
         with([](Expect &e) { e.h = e.v = e.s = false; })},
        {"NaN north velocity", [](HK_GPS_DroneCAN::Fix2 &m) { m.ned_velocity[0] = NaN; },
         with([](Expect &e) {
             e.vx = 3;
             e.vy = -4;
             e.vz = 0.5f;
             e.vz_valid = false;
         })},
        {"NaN down velocity", [](HK_GPS_DroneCAN::Fix2 &m) { m.ned_velocity[2] = NaN; },
         with([](Expect &e) {
             // Unlike a refused horizontal velocity, this does not keep the 0.5 of the first fix:
             // north and east are new, and an old down speed would not belong to them.
             e.vz = 0;
             e.vz_valid = false;
         })},
        {"infinite east velocity", [](HK_GPS_DroneCAN::Fix2 &m) { m.ned_velocity[1] = -INF; },
         with([](Expect &e) {
             e.vx = 3;
             e.vy = -4;
             e.vz = 0.5f;
             e.vz_valid = false;
         })},
        {"negative variances",
         [](HK_GPS_DroneCAN::Fix2 &m) {
             m.covariance.data[0] = -4;
             m.covariance.data[2] = -9;
             // All three are negative, so their mean is -0.25 and has no real root.
             m.covariance.data[3] = m.covariance.data[4] = m.covariance.data[5] = -0.25f;
         },
         with([](Expect &e) { e.h = e.v = e.s = false; })},
        {"NaN variances",
         [](HK_GPS_DroneCAN::Fix2 &m) {
             // One NaN among the three speed variances is enough, since it makes their mean NaN.
             m.covariance.data[0] = m.covariance.data[2] = m.covariance.data[4] = NaN;
         },
         with([](Expect &e) { e.h = e.v = e.s = false; })},
        {"infinite horizontal variance",
         [](HK_GPS_DroneCAN::Fix2 &m) { m.covariance.data[0] = INF; },
         with([](Expect &e) { e.h = false; })},
        {"negative dilution", [](HK_GPS_DroneCAN::Fix2 &m) { m.pdop = -1.25f; },
         with([](Expect &e) { e.hdop = 0; })},
        {"NaN dilution", [](HK_GPS_DroneCAN::Fix2 &m) { m.pdop = NaN; },
         with([](Expect &e) { e.hdop = HK_GPS::DOP_UNKNOWN; })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a driver without history, because the dilutions, velocity and time of
        // one case would otherwise be what the next one keeps.
        HK_GPS_DroneCAN *d = fresh_bound_driver();
        ASSERT_NE(d, nullptr);
        HK_GPS_DroneCAN::Fix2 m = fix3d();
        m.covariance.len = 6;
        const float cov[6] = {4, 1, 9, 0.25f, 0.25f, 0.25f};
        std::copy(cov, cov + 6, m.covariance.data);
        node.deliver(125, 1063, fix2_payload(m), 1000000);
        ASSERT_TRUE(d->read());
        // Set before the change is applied, so that a case can replace a component.
        m.ned_velocity[0] = 1;
        m.ned_velocity[1] = 2;
        m.ned_velocity[2] = -1;
        c.change(m);
        node.deliver(125, 1063, fix2_payload(m), 1200000);
        ASSERT_TRUE(d->read());
        const HK_GPS::GPS_State &s = state(0);
        const Expect &e = c.expect;
        EXPECT_EQ(s.status, e.status);
        EXPECT_EQ(s.num_sats, e.sats);
        EXPECT_FLOAT_EQ(s.velocity.x, e.vx);
        EXPECT_FLOAT_EQ(s.velocity.y, e.vy);
        EXPECT_FLOAT_EQ(s.velocity.z, e.vz);
        EXPECT_EQ(s.have_vertical_velocity, e.vz_valid);
        EXPECT_EQ(s.have_horizontal_accuracy, e.h);
        EXPECT_EQ(s.have_vertical_accuracy, e.v);
        EXPECT_EQ(s.have_speed_accuracy, e.s);
        // The value is checked only where it is claimed. Variances 4, 9 and 0.25 give 2, 3 and 0.5
        // in either message.
        if (e.h) {
            EXPECT_FLOAT_EQ(s.horizontal_accuracy, 2.0f);
        }
        if (e.v) {
            EXPECT_FLOAT_EQ(s.vertical_accuracy, 3.0f);
        }
        if (e.s) {
            EXPECT_FLOAT_EQ(s.speed_accuracy, 0.5f);
        }
        EXPECT_EQ(s.hdop, e.hdop);
        EXPECT_EQ(s.vdop, e.hdop);
        EXPECT_EQ(s.time_week, e.week);
        EXPECT_EQ(s.time_week_ms, e.tow_ms);
        // Nothing the node sent as NaN or infinite is in the record, and
        // no speed or accuracy is negative.
        for (float v : {s.velocity.x, s.velocity.y, s.velocity.z, s.ground_course}) {
            EXPECT_TRUE(std::isfinite(v));
        }
        // Checked even when the flags are off: an accuracy that is not claimed must still hold a
        // finite, non-negative number for code that reads it without asking.
        for (float v :
             {s.ground_speed, s.horizontal_accuracy, s.vertical_accuracy, s.speed_accuracy}) {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_GE(v, 0.0f);
        }
    }
}

TEST_F(DroneCANGps, NoFixBeforeTheFirstMessage)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    // A status other than the expected one, so that NO_GPS below must have been written by read().
    state(0).status = HK_GPS::NO_FIX;
    EXPECT_FALSE(d->read());
    EXPECT_EQ(state(0).status, HK_GPS::NO_GPS);
    HK_GPS_DroneCAN::Fix2 m = fix3d();
    m.status = 0;
    d->handle_fix2_msg(m, 1000000);
    // Status 0 is still a message from the receiver: read() returns true, and the status moves
    // from no receiver to no fix.
    EXPECT_TRUE(d->read());
    EXPECT_EQ(state(0).status, HK_GPS::NO_FIX);
}

// ---------------------------------------------------------------------------
// Heading and status
// ---------------------------------------------------------------------------

TEST_F(DroneCANGps, HeadingAndItsAccuracy)
{
    // The two validity flags work independently: an invalid or infinite heading leaves the
    // accuracy in place, and a NaN accuracy leaves the heading. Radians become degrees, 1 to
    // 57.29578 and 0.05 to 2.864789.
    const struct {
        const char *what;
        bool valid, acc_valid;
        float heading_rad, acc_rad;
        bool have_yaw, have_acc;
        float yaw_deg, acc_deg;
    } cases[] = {
        {"valid", true, true, 1.0f, 0.05f, true, true, 57.2957795f, 2.86478898f},
        {"invalid", false, true, 1.0f, 0.05f, false, true, 0, 2.86478898f},
        {"NaN heading", true, false, NaN, 0.05f, false, false, 0, 0},
        {"infinite heading", true, true, INF, 0.05f, false, true, 0, 2.86478898f},
        {"NaN accuracy", true, true, 1.0f, NaN, true, false, 57.2957795f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HK_GPS_DroneCAN *d = bound_driver();
        ASSERT_NE(d, nullptr);
        HK_GPS_DroneCAN::Heading h{};
        h.heading_valid = c.valid;
        h.heading_accuracy_valid = c.acc_valid;
        h.heading_rad = c.heading_rad;
        h.heading_accuracy_rad = c.acc_rad;
        // The heading goes in before the fix, so that the single read() below covers both.
        d->handle_heading_msg(h);
        d->handle_fix2_msg(fix3d(), 1000000);
        ASSERT_TRUE(d->read());
        const HK_GPS::GPS_State &s = state(0);
        EXPECT_EQ(s.have_gps_yaw, c.have_yaw);
        EXPECT_EQ(s.have_gps_yaw_accuracy, c.have_acc);
        // Without a heading the field must still hold a finite number, not the NaN or infinity
        // that was sent.
        EXPECT_TRUE(std::isfinite(s.gps_yaw));
        if (c.have_yaw) {
            EXPECT_NEAR(s.gps_yaw, c.yaw_deg, 1e-4f);
        }
        if (c.have_acc) {
            EXPECT_NEAR(s.gps_yaw_accuracy, c.acc_deg, 1e-5f);
        }
    }
}

TEST_F(DroneCANGps, StatusHealthBitsAndErrorCodes)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    uint32_t codes = 0;
    // Before a Status: healthy, configured, logging, no codes.
    EXPECT_TRUE(d->is_healthy());
    EXPECT_TRUE(d->is_configured());
    EXPECT_TRUE(d->logging_healthy());
    EXPECT_FALSE(d->get_error_codes(codes));

    // The rows build on each other with one driver. A text is logged only when the codes differ
    // from the last ones, shown as old/new, so the first row (0 after 0) and the third (0x2A
    // again) log nothing. Bit 1 of the status means configured and bit 0 logging. Health follows
    // its own flag: row three is healthy with codes set.
    const struct {
        uint32_t codes;
        bool healthy;
        uint32_t bits;
        bool configured, logging;
        const char *text; // logged, or null
    } cases[] = {
        {0, true, 3, true, true, nullptr},
        {0x2A, false, 0, false, false, "GPS 1: error changed (0x00000000/0x0000002a)"},
        {0x2A, true, 2, true, false, nullptr},
        {0x80000001, true, 1, false, true, "GPS 1: error changed (0x0000002a/0x80000001)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codes);
        // Each row must see only its own texts. They are written while the message is delivered;
        // no read() is needed.
        text_neighbours.messages.clear();
        node.send_status(125, c.codes, c.healthy, c.bits);
        EXPECT_EQ(d->is_healthy(), c.healthy);
        EXPECT_EQ(d->is_configured(), c.configured);
        EXPECT_EQ(d->logging_healthy(), c.logging);
        // True after any Status, even one with codes of 0; false is only for a node that has sent
        // none.
        EXPECT_TRUE(d->get_error_codes(codes));
        EXPECT_EQ(codes, c.codes);
        if (c.text != nullptr) {
            ASSERT_EQ(text_neighbours.messages.size(), 1u);
            EXPECT_EQ(text_neighbours.messages[0], c.text);
        } else {
            EXPECT_TRUE(text_neighbours.messages.empty());
        }
    }
}

TEST_F(DroneCANGps, MovingBaselineDataOnlyForABase)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    HK_GPS_DroneCAN::MovingBaselineData mb{};
    mb.data.len = 3;
    // The receiver has the plain type, so the three bytes are dropped with a text that names the
    // sending node, and get_RTCMV3() has nothing to give.
    d->handle_moving_baseline_msg(mb, 125);
    EXPECT_TRUE(sent("Incorrect Role set for DroneCAN GPS, 125 should be Base"));
    const uint8_t *bytes = nullptr;
    uint16_t len = 0;
    EXPECT_FALSE(d->get_RTCMV3(bytes, len));
}

// ---------------------------------------------------------------------------
// Corrections
// ---------------------------------------------------------------------------

TEST_F(DroneCANGps, InjectionLeavesIn128ByteMessagesEvery20ms)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    // More than the ring holds, so the last 600 bytes must be lost while the earlier ones stay
    // whole.
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++) {
        // Bytes 128 places apart differ by 128 (7 x 128 modulo 256), so two neighbouring messages
        // swapped or sent twice would show in the comparison.
        data[i] = uint8_t(i * 7U + 1U);
    }
    d->inject_data(data.data(), uint16_t(data.size()));
    // The first message at once; the ring kept 2400 bytes.
    ASSERT_EQ(node.rtcm.size(), 1u);
    EXPECT_EQ(d->rtcm_pending(), 2400u - 128u);
    // Not again within 20 ms.
    advance_ms(19);
    d->send_rtcm();
    EXPECT_EQ(node.rtcm.size(), 1u);
    std::vector<uint8_t> out = node.rtcm[0];
    // 2272 bytes are left, which takes 18 more sends. The limit of 40 only ends the loop if the
    // ring does not drain.
    for (int i = 0; i < 40 && d->rtcm_pending() > 0; i++) {
        advance_ms(20);
        const size_t before = node.rtcm.size();
        d->send_rtcm();
        ASSERT_EQ(node.rtcm.size(), before + 1);
        EXPECT_LE(node.rtcm.back().size(), 128u);
        out.insert(out.end(), node.rtcm.back().begin(), node.rtcm.back().end());
    }
    // 2400 bytes in 19 messages (18 of 128, one of 96), in order; the
    // rest was lost.
    EXPECT_EQ(node.rtcm.size(), 19u);
    ASSERT_EQ(out.size(), 2400u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST_F(DroneCANGps, RefusedBroadcastKeepsTheBytes)
{
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    node.accept_rtcm = false;
    const uint8_t data[200] = {1, 2, 3};
    d->inject_data(data, sizeof(data));
    EXPECT_EQ(d->rtcm_pending(), 200u);
    node.accept_rtcm = true;
    // No time passes between the refused send and this one, so a refusal must not start the 20 ms
    // wait.
    d->send_rtcm();
    ASSERT_EQ(node.rtcm.size(), 1u);
    EXPECT_EQ(node.rtcm[0].size(), 128u);
    // The message begins at the first byte injected: the refused attempt consumed nothing.
    EXPECT_EQ(node.rtcm[0][2], 3);
}

TEST_F(DroneCANGps, SecondReceiverOnTheSameBusLeavesCorrectionsToTheFirst)
{
    node.send_status(12);
    node.send_status(30);
    HK_GPS_DroneCAN *low = probe(0);  // node 12: entry 1
    HK_GPS_DroneCAN *high = probe(1); // node 30: entry 0
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    const uint8_t data[10] = {};
    // Node 30 in entry 0 sends at once. Node 12 then discards the same data instead of storing it,
    // since its ring stays empty; otherwise the bus would carry each correction twice.
    high->inject_data(data, sizeof(data));
    low->inject_data(data, sizeof(data));
    EXPECT_EQ(node.rtcm.size(), 1u);
    EXPECT_EQ(low->rtcm_pending(), 0u);
    // After 2001 ms without a send from the other receiver, this one sends the corrections itself,
    // so they do not stop with the first.
    advance_ms(2001);
    low->inject_data(data, sizeof(data));
    EXPECT_EQ(node.rtcm.size(), 2u);
}

// ---------------------------------------------------------------------------
// Node configuration
// ---------------------------------------------------------------------------

TEST_F(DroneCANGps, BaseNodeIsConfiguredSavedAndRestarted)
{
    // Turns node configuration on, which the other fix tests leave alone. Until all steps are
    // done, read() returns false.
    gps->_auto_config.set(2);
    HK_GPS_DroneCAN *d = bound_driver(HK_GPS::GPS_TYPE_UAVCAN_RTK_BASE);
    ASSERT_NE(d, nullptr);
    // This fix waits in the driver throughout the configuration and is handed out only by the last
    // read().
    d->handle_fix2_msg(fix3d(), 1000000);

    EXPECT_FALSE(d->read()); // asks GPS_TYPE
    ASSERT_EQ(node.param_requests.size(), 1u);
    EXPECT_EQ(node.param_requests[0].name, "GPS_TYPE");
    EXPECT_EQ(node.param_requests[0].node_id, 125);
    EXPECT_FALSE(d->read()); // waiting: not asked again
    EXPECT_EQ(node.param_requests.size(), 1u);

    int32_t value = 1;
    // The reply's return value asks for a set: true means that the changed value is to be written
    // to the node. Here the node reports 1 and a base needs 17. When the node then answers 17, the
    // reply returns false and the step is finished.
    EXPECT_TRUE(node.int_reply(node.ctx, &node, 125, "GPS_TYPE", value)); // set it
    EXPECT_EQ(value, 17);
    value = 17; // the node's answer to the set
    EXPECT_FALSE(node.int_reply(node.ctx, &node, 125, "GPS_TYPE", value));
    EXPECT_EQ(d->config_step(), 1);

    EXPECT_FALSE(d->read()); // asks GPS_MB_ONLY_PORT
    ASSERT_EQ(node.param_requests.size(), 2u);
    EXPECT_EQ(node.param_requests[1].name, "GPS_MB_ONLY_PORT");
    value = 0; // GPS_DRV_OPTIONS bit 3 clear: 0 is right
    EXPECT_FALSE(node.int_reply(node.ctx, &node, 125, "GPS_MB_ONLY_PORT", value));

    EXPECT_FALSE(d->read()); // saves (a value was changed)
    ASSERT_EQ(node.save_requests.size(), 1u);
    EXPECT_TRUE(node.restarts.empty());
    // The restart waits for the node's word that the save worked; restarting sooner could lose the
    // new value.
    node.save_reply(node.ctx, &node, 125, true);
    EXPECT_EQ(node.restarts, std::vector<uint8_t>{125});
    EXPECT_EQ(d->config_step(), 3);

    // Only now the fix.
    EXPECT_TRUE(d->read());
    EXPECT_EQ(state(0).status, HK_GPS::GPS_OK_FIX_3D);
}

TEST_F(DroneCANGps, NormalNodeWithRightValuesIsNotSaved)
{
    gps->_auto_config.set(2);
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->read());
    // The node already has the value a normal receiver needs, so nothing is changed, and with
    // nothing changed there is no save and no restart.
    int32_t value = 1;
    EXPECT_FALSE(node.int_reply(node.ctx, &node, 125, "GPS_TYPE", value));
    EXPECT_FALSE(d->read()); // step 1 is skipped for a normal receiver
    // One read() passes over step 1 and one over the save, which brings the driver to step 3. No
    // fix was ever delivered, so read() stays false here whatever the configuration does.
    EXPECT_FALSE(d->read());
    EXPECT_EQ(d->config_step(), 3);
    EXPECT_EQ(node.param_requests.size(), 1u);
    EXPECT_TRUE(node.save_requests.empty());
    EXPECT_TRUE(node.restarts.empty());
}

TEST_F(DroneCANGps, UnansweredConfigurationRequestIsRepeated)
{
    gps->_auto_config.set(2);
    HK_GPS_DroneCAN *d = bound_driver();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->read());
    // 999 ms after the request the driver still waits; at 1001 ms it asks again. The repeat comes
    // from read(), so it depends on updates going on.
    advance_ms(999);
    EXPECT_FALSE(d->read());
    EXPECT_EQ(node.param_requests.size(), 1u);
    advance_ms(2);
    EXPECT_FALSE(d->read());
    EXPECT_EQ(node.param_requests.size(), 2u);
}
