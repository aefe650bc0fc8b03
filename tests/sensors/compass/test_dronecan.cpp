// The DroneCAN magnetometer: the module registry as decoded messages
// arrive, probing, the field of a probed module, and messages encoded
// with the tests' own wire writer reaching it through its subscribers.
#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/compass/HK_Compass_DroneCAN.hpp"
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"

using namespace compass_test;

namespace {

// A transport that sends nothing (the compass only receives).
class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

struct FakeNode : HK_DroneCANNodeIface {
    uint8_t index = 0;
    NoTransport transport;
    uint8_t get_driver_index() const override { return index; }
    Canard::Interface &get_canard_iface() override { return transport; }
};

class DroneCAN : public CompassFixture {
protected:
    FakeNode node;
    void SetUp() override
    {
        CompassFixture::SetUp();
        HK_Compass_DroneCAN::reset_registry();
    }
    void TearDown() override
    {
        CompassFixture::TearDown();
        HK_Compass_DroneCAN::reset_registry();
    }
    void send1(uint8_t node_id, float x_ga, float y_ga, float z_ga)
    {
        HK_Compass_DroneCAN::MagneticFieldStrength m{};
        m.magnetic_field_ga[0] = x_ga;
        m.magnetic_field_ga[1] = y_ga;
        m.magnetic_field_ga[2] = z_ga;
        Canard::RxTransfer t{};
        t.source_node_id = node_id;
        HK_Compass_DroneCAN::handle_magnetic_field(&node, t, m);
    }
    void send2(uint8_t node_id, uint8_t sensor_id, float x_ga)
    {
        HK_Compass_DroneCAN::MagneticFieldStrength2 m{};
        m.sensor_id = sensor_id;
        m.magnetic_field_ga[0] = x_ga;
        Canard::RxTransfer t{};
        t.source_node_id = node_id;
        HK_Compass_DroneCAN::handle_magnetic_field_2(&node, t, m);
    }
    std::string console() const { return hal_test::drivers().console.text; }
};

// Device id of a DroneCAN module: bus type 3, bus = driver index,
// address = node id, type = sensor id + 1.
uint32_t can_dev_id(uint8_t bus, uint8_t node_id, uint8_t sensor_id)
{
    return 3u | (uint32_t(bus) << 3) | (uint32_t(node_id) << 8) | (uint32_t(sensor_id + 1) << 16);
}

} // namespace

TEST_F(DroneCAN, ModulesAreSortedByNodeIdHighestFirst)
{
    send1(10, 0.2f, 0.0f, 0.4f);
    send1(20, 0.2f, 0.0f, 0.4f);
    EXPECT_EQ(HK_Compass_DroneCAN::module_node_id(0), 20);
    EXPECT_EQ(HK_Compass_DroneCAN::module_node_id(1), 10);
    EXPECT_EQ(HK_Compass_DroneCAN::module_dev_id(0), can_dev_id(0, 20, 0));
    // A fourth module finds no entry.
    send1(30, 0.2f, 0.0f, 0.4f);
    send1(40, 0.2f, 0.0f, 0.4f);
    EXPECT_EQ(HK_Compass_DroneCAN::module_node_id(0), 30);
    EXPECT_EQ(HK_Compass_DroneCAN::module_node_id(2), 10);
}

TEST_F(DroneCAN, ASecondSensorOfANodeIsAModuleOfItsOwn)
{
    node.index = 1;
    send2(42, 0, 0.1f);
    send2(42, 1, 0.1f);
    EXPECT_EQ(HK_Compass_DroneCAN::module_dev_id(0), can_dev_id(1, 42, 0)); // type 1
    EXPECT_EQ(HK_Compass_DroneCAN::module_dev_id(1), can_dev_id(1, 42, 1)); // type 2
}

TEST_F(DroneCAN, AProbedModulePublishesItsFieldInMilligauss)
{
    send1(20, 0.25f, -0.05f, 0.4f);
    compass->init();
    EXPECT_NE(console().find("Found Mag Node 20 on Bus 0 Sensor ID 0\n"), std::string::npos)
        << console();
    EXPECT_EQ(compass->get_dev_id(0), can_dev_id(0, 20, 0));
    EXPECT_TRUE(compass->is_external(0));
    // A module with a driver is not probed again.
    EXPECT_EQ(HK_Compass_DroneCAN::probe(0), nullptr);
    for (int i = 0; i < 3; i++) {
        send1(20, 0.25f, -0.05f, 0.4f);
    }
    sched.advance_us(100000);
    EXPECT_TRUE(compass->read());
    EXPECT_NEAR(compass->get_field(0).x, 250.0f, 1e-3f);
    EXPECT_NEAR(compass->get_field(0).y, -50.0f, 1e-3f);
    EXPECT_NEAR(compass->get_field(0).z, 400.0f, 1e-3f);
}

TEST_F(DroneCAN, ANodeHeardAfterStartUpJoinsWhileDisarmed)
{
    compass->init();
    EXPECT_EQ(compass->get_count(), 0);
    send1(7, 0.2f, 0.0f, 0.4f);
    for (int i = 0; i < 12; i++) {
        sched.advance_us(100000);
        (void)compass->read();
    }
    EXPECT_EQ(compass->get_dev_id(0), can_dev_id(0, 7, 0));
}

TEST_F(DroneCAN, ARefusedModuleGetsNoDriverAndItsMessagesAreDropped)
{
    // Three states and five extras taken by other devices first.
    uint8_t instance = 0;
    for (uint8_t n = 0; n < 8; n++) {
        (void)compass->register_compass(int32_t(can_dev_id(2, uint8_t(100 + n), 0)), instance);
    }
    send1(20, 0.2f, 0.0f, 0.4f);
    EXPECT_EQ(HK_Compass_DroneCAN::probe(0), nullptr);
    send1(20, 0.2f, 0.0f, 0.4f); // no driver: only the registry sees it
    EXPECT_EQ(count_text("Too many compass instances"), 1u);
}

// A prioritised DroneCAN compass missing at boot and a new module on the
// bus: with COMPASS_OPTIONS bit 1 the new module takes its position.
TEST_F(DroneCAN, ANewModuleReplacesAMissingPrioritisedOne)
{
    const int32_t old_id = int32_t(can_dev_id(0, 20, 0));
    const int32_t new_id = int32_t(can_dev_id(0, 30, 0));
    const int32_t x = i2c_id(1, 0x1E, 7), y = i2c_id(1, 0x0C, 9);
    struct Case {
        const char *name;
        int16_t options;
        bool others_fill_every_position; // the module can only be an extra
        bool module_was_an_extra;        // recorded as one at the last boot
        bool replaced;
    } cases[] = {
        {"moves up from a free position", 2, false, false, true},
        {"leaves the extras for the position", 2, true, false, true},
        {"not without the option", 0, false, false, false},
        {"not when it was an extra before", 2, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        store->load(compass->_options, c.options);
        store->load(compass->_priority_did_stored_list[0], old_id);
        store->load(compass->_state[0].dev_id, old_id);
        store->load(compass->_state[0].offset, Vector3<float>(10, 20, 30));
        if (c.others_fill_every_position) {
            store->load(compass->_priority_did_stored_list[1], x);
            store->load(compass->_priority_did_stored_list[2], y);
            store->load(compass->_state[1].dev_id, x);
            store->load(compass->_state[2].dev_id, y);
        }
        if (c.module_was_an_extra) {
            store->load(compass->_extra_dev_id[0], new_id);
        }
        send1(30, 0.2f, 0.0f, 0.4f);
        boot(c.others_fill_every_position ? std::vector<int32_t>{x, y} : std::vector<int32_t>{});

        char text[60];
        snprintf(text, sizeof(text), "Mag: Compass #0 with DEVID %lu replaced",
                 (unsigned long)uint32_t(old_id));
        EXPECT_EQ(count_text(text), c.replaced ? 1u : 0u);
        const int32_t first = c.replaced ? new_id : old_id;
        EXPECT_EQ(store->stored(compass->_priority_did_stored_list[0]), first);
        if (!c.replaced) {
            EXPECT_FALSE(compass->healthy(0) && compass->get_dev_id(0) == uint32_t(new_id));
            continue;
        }
        EXPECT_EQ(compass->get_dev_id(0), uint32_t(new_id));
        if (c.others_fill_every_position) {
            // Registered where the missing compass was: no longer an extra.
            for (uint8_t j = 0; j < compass->unreg_count(); j++) {
                EXPECT_NE(compass->unreg_dev_id(j), uint32_t(new_id));
            }
            EXPECT_EQ(store->stored(compass->_priority_did_stored_list[1]), x);
            EXPECT_EQ(store->stored(compass->_priority_did_stored_list[2]), y);
        } else {
            // It had taken the next free position; that one is freed.
            EXPECT_EQ(store->stored(compass->_priority_did_stored_list[1]), 0);
        }
    }
}

// MagneticFieldStrength2 (1002) on the wire: u8 sensor id, 3 x float16
// gauss, then the covariance (empty tail array). 0.25, -0.0500488 (the
// nearest half to -0.05) and 0.4 G give mG values within a half's step.
TEST_F(DroneCAN, SubscribedMessagesFromTheBusReachTheModule)
{
    node.index = 1;
    ASSERT_TRUE(HK_Compass_DroneCAN::subscribe_msgs(&node));
    uint64_t sig = 0;
    Canard::HandlerList *list = Canard::HandlerList::of(1);
    EXPECT_TRUE(list->accepts(1001, Canard::TransferKind::Broadcast, &sig));
    EXPECT_TRUE(list->accepts(1002, Canard::TransferKind::Broadcast, &sig));
    RefWire::Writer w;
    w.put(3, 8);
    for (double g : {0.25, -0.05, 0.4}) {
        w.put(RefWire::f16_from_double(g, true), 16);
    }
    const std::vector<uint8_t> payload = w.bytes();
    Canard::RxTransfer t{};
    t.payload = payload.data();
    t.length = uint16_t(payload.size());
    t.data_type_id = 1002;
    t.kind = Canard::TransferKind::Broadcast;
    t.source_node_id = 33;
    ASSERT_TRUE(list->dispatch(t));
    EXPECT_EQ(HK_Compass_DroneCAN::module_node_id(0), 33);
    EXPECT_EQ(HK_Compass_DroneCAN::module_dev_id(0), can_dev_id(1, 33, 3));
    compass->init();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(list->dispatch(t));
    }
    sched.advance_us(100000);
    EXPECT_TRUE(compass->read());
    EXPECT_NEAR(compass->get_field(0).x, 250.0f, 0.125f);
    EXPECT_NEAR(compass->get_field(0).y, -50.0f, 0.04f);
    EXPECT_NEAR(compass->get_field(0).z, 400.0f, 0.25f);
}
