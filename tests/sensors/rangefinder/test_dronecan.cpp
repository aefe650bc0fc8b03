// The DroneCAN rangefinder fed decoded Measurement records as its
// subscriber hands them over: creation by sensor id, one node per id, the
// reading types, and ranges that are not finite or do not fit; and one
// measurement from the wire through the subscriber.

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/rangefinder/HK_RangeFinder_DroneCAN.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

#include <limits>

using namespace rangefinder_test;

namespace {

std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}

HK_RangeFinder_DroneCAN::Measurement measurement(uint8_t sensor_id, uint8_t reading_type,
                                                 float range_m, uint8_t sensor_type = 2)
{
    HK_RangeFinder_DroneCAN::Measurement m{};
    m.sensor_id = sensor_id;
    m.reading_type = reading_type;
    m.range = range_m;
    m.sensor_type = sensor_type;
    return m;
}

class DroneCanFixture : public RangeFinderFixture {
protected:
    const int node_a = 0;
    const int node_b = 1;
    void SetUp() override
    {
        RangeFinderFixture::SetUp();
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        RangeFinderFixture::TearDown();
    }
    void make(uint8_t instance, int8_t sensor_id)
    {
        params(instance).type.set(24);
        params(instance).address.set(sensor_id);
    }
    void send(const int &node, uint8_t node_id, const HK_RangeFinder_DroneCAN::Measurement &m)
    {
        HK_RangeFinder_DroneCAN::handle_measurement(&node, node_id, m);
    }
};

} // namespace

TEST_F(DroneCanFixture, FirstMeasurementCreatesTheInstanceOfItsSensorId)
{
    make(2, 7);
    rf->init(ROTATION_PITCH_270);
    EXPECT_EQ(rf->num_sensors(), 3);
    EXPECT_EQ(rf->get_backend(2), nullptr);
    char msg[50] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 3: Not Detected");
    send(node_a, 42, measurement(5, 1, 2.0f)); // no instance has id 5
    EXPECT_EQ(rf->get_backend(2), nullptr);
    send(node_a, 42, measurement(7, 1, 2.5f, 3));
    ASSERT_NE(rf->get_backend(2), nullptr);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], "RangeFinder[2]: added DroneCAN node 42 addr 7");
    rf->update();
    EXPECT_NEAR(state(2).distance_m, 2.5f, 1e-4f);
    EXPECT_EQ(state(2).status, RangeFinder::Status::Good);
    EXPECT_EQ(rf->get_backend(2)->get_mav_distance_sensor_type(), 3); // radar
    EXPECT_TRUE(rf->prearm_healthy(msg, sizeof(msg)));
}

TEST_F(DroneCanFixture, ASecondNodeWithTheSameSensorIdIsIgnored)
{
    make(0, 3);
    rf->init(ROTATION_PITCH_270);
    send(node_a, 10, measurement(3, 1, 2.0f));
    send(node_b, 11, measurement(3, 1, 4.0f));
    send(node_a, 12, measurement(3, 1, 4.0f)); // same node object, another id
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.0f, 1e-4f);
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(DroneCanFixture, ReadingTypesAndAgeing)
{
    make(0, 3);
    rf->init(ROTATION_PITCH_270);
    struct Step {
        uint8_t reading_type;
        float range_m;
        uint32_t then_ms; // advance after the update
        float expected_m;
        RangeFinder::Status expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Step steps[] = {
        {1, 2.0f, 20, 2.0f, RangeFinder::Status::Good},
        // Too far keeps the distance.
        {3, 7.5f, 20, 2.0f, RangeFinder::Status::OutOfRangeHigh},
        {2, 0.1f, 20, 2.0f, RangeFinder::Status::OutOfRangeLow},
        {1, 3.0f, 20, 3.0f, RangeFinder::Status::Good},
        // Undefined changes nothing.
        {0, 9.0f, 20, 3.0f, RangeFinder::Status::Good},
        // Not finite: no reading; the last one stands until it ages out.
        {1, inf, 20, 3.0f, RangeFinder::Status::Good},
        {1, nan, 20, 3.0f, RangeFinder::Status::Good},
        // Beyond 655.35 m: whole cm saturate, not wrap.
        {1, 1000.0f, 20, 655.35f, RangeFinder::Status::OutOfRangeHigh},
        {1, -inf, 500, 655.35f, RangeFinder::Status::OutOfRangeHigh},
    };
    for (const Step &s : steps) {
        send(node_a, 10, measurement(3, s.reading_type, s.range_m));
        rf->update();
        EXPECT_NEAR(state(0).distance_m, s.expected_m, 1e-3f)
            << int(s.reading_type) << " " << s.range_m;
        EXPECT_EQ(state(0).status, s.expected) << int(s.reading_type) << " " << s.range_m;
        advance_ms(s.then_ms);
    }
    // 520 ms after the last finite measurement.
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

namespace {

class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

struct FakeNode : HK_DroneCANNodeIface {
    NoTransport transport;
    uint8_t get_driver_index() const override { return 2; }
    Canard::Interface &get_canard_iface() override { return transport; }
};

} // namespace

// Measurement (1050) on the wire: u56 timestamp, u8 sensor id, the beam
// orientation (3 x int5, bool), float16 field of view, u5 sensor type, u3
// reading type, float16 range. 3.25 m is exact in float16.
TEST_F(DroneCanFixture, AMeasurementFromTheWireReachesItsInstance)
{
    FakeNode node;
    ASSERT_TRUE(HK_RangeFinder_DroneCAN::subscribe_msgs(&node));
    make(0, 4);
    rf->init(ROTATION_PITCH_270);
    RefWire::Writer w;
    w.put(123456, 56);
    w.put(4, 8);
    w.put(0, 16);
    w.put(RefWire::f16_from_double(0.1, true), 16);
    w.put(1, 5); // sonar
    w.put(1, 3); // valid range
    w.put(RefWire::f16_from_double(3.25, true), 16);
    const std::vector<uint8_t> payload = w.bytes();
    Canard::RxTransfer t{};
    t.payload = payload.data();
    t.length = uint16_t(payload.size());
    t.data_type_id = 1050;
    t.kind = Canard::TransferKind::Broadcast;
    t.source_node_id = 55;
    ASSERT_TRUE(Canard::HandlerList::of(2)->dispatch(t));
    ASSERT_NE(rf->get_backend(0), nullptr);
    EXPECT_EQ(texts().at(0), "RangeFinder[0]: added DroneCAN node 55 addr 4");
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 3.25f, 1e-4f);
    EXPECT_EQ(rf->get_backend(0)->get_mav_distance_sensor_type(), 1); // ultrasound
}
