// The DroneCAN airspeed back end against decoded RawAirData from fake
// nodes: the registry before and after binding, the saved device id
// preferred, device ids and texts, the readings' ages and the static air
// temperature's checks.
#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/airspeed/HK_Airspeed_DroneCAN.hpp"
#include "tests/sensors/airspeed/AirspeedFixture.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>

using airspeed_test::AirspeedFixture;

namespace {

// Feeds the back end's static message handler with hand-built transfers and checks the bound
// driver, the saved bus id and the recorded log. send() takes the bus from a FakeNode's driver
// index and the node id from the transfer, and the two together make the device id. The registry
// of heard nodes and the log hook are static, so SetUp and TearDown reset both around each test. A
// node must be heard before init() or probe() can bind it; messages after that feed the bound
// driver.
class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

class FakeNode : public HK_DroneCANNodeIface {
public:
    explicit FakeNode(uint8_t index) : index(index) {}
    uint8_t index;
    NoTransport transport;
    uint8_t get_driver_index() const override { return index; }
    Canard::Interface &get_canard_iface() override { return transport; }
};

// A plain function pointer carries no fixture, so text_log writes here. The list outlives a test,
// which is why SetUp empties it.
std::vector<std::string> &log_lines()
{
    static std::vector<std::string> l;
    return l;
}
// Stores "level tag text" as one string. Text beyond 127 characters is cut, and a trailing newline
// is kept, so expected strings must contain it.
void text_log(uint8_t level, const char *tag, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_lines().push_back(std::to_string(level) + " " + tag + " " + buf);
}

// Device id of a DroneCAN sensor: bus type 3 in bits 0-2, the driver
// index in 3-7, the node id in 8-15, device type 0.
uint32_t devid(uint8_t bus, uint8_t node_id)
{
    // devid(0, 42) is 3 + 42 x 256 = 10755, and devid(1, 7) is 3 + 8 + 1792 = 1803. The bus must
    // stay below 32, or it spills into the node id's bits.
    return 3U | uint32_t(bus) << 3 | uint32_t(node_id) << 8;
}

class DroneCanAirspeed : public AirspeedFixture {
protected:
    FakeNode node0{0};
    FakeNode node1{1};
    void SetUp() override
    {
        AirspeedFixture::SetUp();
        log_lines().clear();
        HK_Airspeed_DroneCAN::clear_registry();
        HK_Airspeed_DroneCAN::set_text_log(text_log);
        // init() picks the back end from the type, so both parameters are set before a test calls
        // it.
        airspeed->_enable.set(1);
        p1().type.set(HK_Airspeed::TYPE_UAVCAN);
    }
    void TearDown() override
    {
        // The registry is emptied before the base class tears down the front end, the same order
        // the probe test keeps for its own driver.
        HK_Airspeed_DroneCAN::clear_registry();
        HK_Airspeed_DroneCAN::set_text_log(nullptr);
        AirspeedFixture::TearDown();
    }
    // Calls the handler directly, with no frame decoding in between. The clock does not move here,
    // so messages sent in a row carry the same time.
    void send(FakeNode &node, uint8_t node_id, float dp_pa, float sat_k = 0.0f)
    {
        Canard::RxTransfer t{};
        t.source_node_id = node_id;
        HK_Airspeed_DroneCAN::RawAirData m{};
        m.differential_pressure = dp_pa;
        m.static_air_temperature = sat_k;
        HK_Airspeed_DroneCAN::handle_airspeed(&node, t, m);
    }
};

TEST_F(DroneCanAirspeed, SubscribesRawAirDataOnTheNodesDriver)
{
    HK_Airspeed_DroneCAN::subscribe_msgs(&node1);
    // Starts at 0 so that the comparison below shows accepts() filled it in. The list asked is
    // number 1 because node1 reports driver index 1.
    uint64_t sig = 0;
    EXPECT_TRUE(Canard::HandlerList::of(1)->accepts(1027, Canard::TransferKind::Broadcast, &sig));
    EXPECT_EQ(sig, 0xC77DF38BA122F5DAULL);
    HK_Airspeed_DroneCAN::subscribe_msgs(nullptr); // nothing
}

TEST_F(DroneCanAirspeed, ANodeHeardBeforeStartUpIsBoundWithItsId)
{
    send(node0, 42, 30.0f);
    airspeed->init();
    ASSERT_NE(airspeed->driver(0), nullptr);
    // The id is written back to the parameter, so the next start can look for the same node.
    EXPECT_EQ(uint32_t(p1().bus_id.get()), devid(0, 42));
    ASSERT_EQ(log_lines().size(), 1U);
    EXPECT_EQ(log_lines()[0], "6 AirSpeed Registered DroneCAN Airspeed Node 42 on Bus 0\n");
    // Messages now reach the driver.
    send(node0, 42, 37.1f, 293.15f);
    float p = 0.0f, t = 0.0f;
    EXPECT_TRUE(airspeed->driver(0)->get_differential_pressure(p));
    EXPECT_FLOAT_EQ(p, 37.1f);
    EXPECT_TRUE(airspeed->driver(0)->get_temperature(t));
    // 293.15 K less 273.15 is 20 degrees C; the tolerance covers float rounding, about 3e-5 at
    // this size.
    EXPECT_NEAR(t, 20.0f, 1e-4f);
}

TEST_F(DroneCanAirspeed, TheSavedDeviceIdIsPreferredThenAnyNode)
{
    struct Case {
        const char *what;
        uint32_t saved;
        uint32_t bound;
    };
    const Case CASES[] = {
        {"no saved id: the first heard", 0, devid(0, 42)},
        {"saved id of the second node", devid(1, 7), devid(1, 7)},
        {"saved id of a node not heard: the first heard", devid(0, 99), devid(0, 42)},
    };
    for (const Case &c : CASES) {
        HK_Airspeed_DroneCAN::clear_registry();
        // Node 42 comes first in each case, which makes it the one expected whenever any node will
        // do.
        send(node0, 42, 1.0f);
        send(node1, 7, 2.0f);
        send(node1, 8, 3.0f); // a third node: no room
        // The parameter is signed, so the id is cast on the way in and back again on reading; the
        // bits stay the same.
        p1().bus_id.set(int32_t(c.saved));
        std::unique_ptr<HK_Airspeed_Backend> d(
            HK_Airspeed_DroneCAN::probe(*airspeed, 0, uint32_t(p1().bus_id.get())));
        // Id 0 asks for any node. With nothing saved the first call is already that request; with
        // node 99 saved, which was never heard, this second one finds node 42.
        if (!d) {
            d.reset(HK_Airspeed_DroneCAN::probe(*airspeed, 0, 0));
        }
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(uint32_t(p1().bus_id.get()), c.bound) << c.what;
        HK_Airspeed_DroneCAN::clear_registry(); // before the driver goes
    }
}

TEST_F(DroneCanAirspeed, ANodeHeardAfterStartUpIsNeverBound)
{
    airspeed->init();
    EXPECT_EQ(airspeed->driver(0), nullptr);
    send(node0, 42, 30.0f);
    // Sent twice, so that neither the message that first shows the node nor a later one brings up
    // a driver.
    send(node0, 42, 30.0f);
    EXPECT_EQ(airspeed->driver(0), nullptr);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DroneCanAirspeed, ReadingsAgeOutAndOnlyAPlausibleTemperatureCounts)
{
    // Must precede init(), or no driver would be bound.
    send(node0, 42, 0.0f);
    airspeed->init();
    HK_Airspeed_Backend *d = airspeed->driver(0);
    ASSERT_NE(d, nullptr);
    float t = 0.0f;
    send(node0, 42, 10.0f); // no temperature yet: 0 K is none
    EXPECT_FALSE(d->get_temperature(t));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float sat_k;
        bool have;
        float temperature_c;
    };
    // The order of the rows matters: NaN gives no temperature at first, but after 273.15 K the
    // same NaN leaves the earlier 0 degrees C standing, until 300 K replaces it with 26.85.
    const Case CASES[] = {{nan, false, 0.0f},
                          {-5.0f, false, 0.0f},
                          {273.15f, true, 0.0f},
                          {nan, true, 0.0f},
                          {300.0f, true, 26.85f}};
    for (const Case &c : CASES) {
        send(node0, 42, 10.0f, c.sat_k);
        EXPECT_EQ(d->get_temperature(t), c.have) << c.sat_k;
        if (c.have) {
            EXPECT_NEAR(t, c.temperature_c, 1e-3f) << c.sat_k;
        }
    }
    struct Age {
        uint32_t after_ms;
        bool pressure, temperature;
    };
    // Both limits are inclusive: temperature holds through 100 ms and pressure through 250 ms,
    // each failing one millisecond later.
    const Age AGES[] = {{0, true, true},
                        {100, true, true},
                        {101, true, false},
                        {250, true, false},
                        {251, false, false}};
    // Renews both readings at the current time, so the ages below count from t0.
    send(node0, 42, 12.5f, 300.0f);
    const uint64_t t0 = hal_test::now_us();
    for (const Age &a : AGES) {
        hal_test::set_time_us(t0 + uint64_t(a.after_ms) * 1000U);
        float p = 0.0f;
        EXPECT_EQ(d->get_differential_pressure(p), a.pressure) << a.after_ms;
        EXPECT_EQ(d->get_temperature(t), a.temperature) << a.after_ms;
        if (a.pressure) {
            EXPECT_FLOAT_EQ(p, 12.5f);
        }
    }
}

} // namespace
