// The DroneCAN barometer against messages from fake nodes, encoded with
// the tests' own wire writer and handed to the handler list of the node's
// driver index: the registry before and after start-up, device ids and
// texts, the pressure average and the temperature.
#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/baro/HK_Baro_DroneCAN.hpp"
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/sensors/baro/BaroFixture.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using baro_test::BaroFixture;

namespace {

// A transport that sends nothing (the barometer only receives).
class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

// A DroneCAN node with a given driver index; its messages reach the
// handler list of that index as the transport would hand them on.
class FakeNode : public HK_DroneCANNodeIface {
public:
    explicit FakeNode(uint8_t index) : index(index) {}
    uint8_t index;
    NoTransport transport;
    uint8_t get_driver_index() const override { return index; }
    Canard::Interface &get_canard_iface() override { return transport; }
    bool subscribed(uint16_t type) const
    {
        uint64_t sig = 0;
        return Canard::HandlerList::of(index)->accepts(type, Canard::TransferKind::Broadcast, &sig);
    }
    void deliver(uint8_t node_id, uint16_t type, const std::vector<uint8_t> &payload)
    {
        Canard::RxTransfer t{};
        t.payload = payload.data();
        t.length = uint16_t(payload.size());
        t.data_type_id = type;
        t.kind = Canard::TransferKind::Broadcast;
        t.source_node_id = node_id;
        (void)Canard::HandlerList::of(index)->dispatch(t);
    }
    // StaticPressure (1028): float32 Pa, float16 variance.
    void send_pressure(uint8_t node_id, float pa)
    {
        uint32_t bits;
        memcpy(&bits, &pa, sizeof(bits));
        RefWire::Writer w;
        w.put(bits, 32);
        w.put(RefWire::f16_from_double(1.0, true), 16);
        deliver(node_id, 1028, w.bytes());
    }
    // StaticTemperature (1029): float16 K, float16 variance.
    void send_temperature(uint8_t node_id, float kelvin)
    {
        RefWire::Writer w;
        w.put(RefWire::f16_from_double(double(kelvin), true), 16);
        w.put(RefWire::f16_from_double(0.5, true), 16);
        deliver(node_id, 1029, w.bytes());
    }
};

std::vector<std::string> &can_texts()
{
    static std::vector<std::string> t;
    return t;
}

void record_can_text(uint8_t level, const char *tag, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    can_texts().push_back(std::to_string(level) + " " + tag + " " + buf);
}

class DroneCAN : public BaroFixture {
protected:
    FakeNode node{1};

    void SetUp() override
    {
        BaroFixture::SetUp();
        HK_Baro_DroneCAN::clear_registry();
        can_texts().clear();
        HK_Baro_DroneCAN::set_text_log(record_can_text);
        HK_Baro_DroneCAN::subscribe_msgs(&node);
    }
    void TearDown() override
    {
        HK_Baro_DroneCAN::set_text_log(nullptr);
        HK_Baro_DroneCAN::clear_registry();
        BaroFixture::TearDown();
    }
};

} // namespace

TEST_F(DroneCAN, ANodeHeardBeforeStartUpGetsADriver)
{
    ASSERT_TRUE(node.subscribed(1028));
    ASSERT_TRUE(node.subscribed(1029));
    node.send_pressure(10, 95000.0f);
    baro->init();
    ASSERT_EQ(baro->num_instances(), 1);
    ASSERT_EQ(baro->num_drivers(), 1);
    // Bus type 3, bus 1 (the driver index), address 10 (node id), type 0.
    EXPECT_EQ(baro->get_bus_id(0), 3u | (1u << 3) | (10u << 8));
    ASSERT_EQ(can_texts().size(), 1u);
    EXPECT_EQ(can_texts()[0], "6 Baro Registered DroneCAN Baro Node 10 on Bus 1\n");
}

TEST_F(DroneCAN, PressuresAverageWithHalvingAndTemperatureIsTheOutsideAir)
{
    node.send_pressure(10, 95000.0f);
    baro->init();
    baro->update(); // hands over the first message
    // 40 messages, 100000 + k Pa for k = 1..40: at 32 the sum (3200528) and
    // count are halved, 8 more follow: (1600264 + 800292) / 24.
    for (int k = 1; k <= 40; k++) {
        node.send_pressure(10, 100000.0f + float(k));
    }
    node.send_temperature(10, 300.0f);
    baro->update();
    EXPECT_NEAR(baro->get_pressure(0), 100023.1667f, 0.02f);
    EXPECT_NEAR(baro->get_temperature(0), 26.85f, 1e-4f);
    EXPECT_NEAR(baro->get_external_temperature(), 26.85f, 1e-4f);
    // Nothing new: nothing handed over, the sensor ages.
    sched.advance_us(600000);
    baro->update();
    EXPECT_FALSE(baro->_sensors[0].healthy);
}

TEST_F(DroneCAN, ANodeFirstHeardAfterStartUpWaitsForTheNext)
{
    node.send_pressure(10, 95000.0f);
    baro->init();
    // A message before start-up only makes the node known.
    baro->update();
    EXPECT_EQ(baro->get_pressure(0), 0.0f);
    node.send_pressure(10, 95000.0f);
    node.send_pressure(20, 96000.0f);
    node.send_temperature(20, 290.0f);
    baro->update();
    EXPECT_EQ(baro->num_instances(), 1);
    EXPECT_NEAR(baro->get_pressure(0), 95000.0f, 0.01f) << "node 20 is not sensor 0";
    // Remembered: the next start-up's probe finds it.
    HK_Baro_Backend *later = HK_Baro_DroneCAN::probe(*baro);
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(baro->_add_backend(later));
    EXPECT_EQ(baro->get_bus_id(1), 3u | (1u << 3) | (20u << 8));
    EXPECT_EQ(HK_Baro_DroneCAN::probe(*baro), nullptr) << "no third node";
}

TEST_F(DroneCAN, TheRegistryHoldsThreeNodes)
{
    for (uint8_t id = 1; id <= 4; id++) {
        node.send_pressure(id, 95000.0f);
    }
    baro->init();
    EXPECT_EQ(baro->num_instances(), 3);
    for (uint8_t i = 0; i < 3; i++) {
        EXPECT_EQ((baro->get_bus_id(i) >> 8) & 0xFFu, uint32_t(i + 1));
    }
}
