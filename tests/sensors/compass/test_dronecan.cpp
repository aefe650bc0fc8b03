// The DroneCAN magnetometer: the module registry as decoded messages
// arrive, probing, and the field of a probed module.
#include "sensors/compass/HK_Compass_DroneCAN.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"

using namespace compass_test;

namespace {

struct FakeNode : HK_DroneCANNode {
    uint8_t index = 0;
    uint8_t get_driver_index() const override { return index; }
    bool subscribe(PressureHandler) override { return true; }
    bool subscribe(TemperatureHandler) override { return true; }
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
        uavcan_equipment_ahrs_MagneticFieldStrength m{{x_ga, y_ga, z_ga}};
        HK_Compass_DroneCAN::handle_magnetic_field(&node, HK_DroneCANTransfer{node_id}, m);
    }
    void send2(uint8_t node_id, uint8_t sensor_id, float x_ga)
    {
        uavcan_equipment_ahrs_MagneticFieldStrength2 m{sensor_id, {x_ga, 0.0f, 0.0f}};
        HK_Compass_DroneCAN::handle_magnetic_field_2(&node, HK_DroneCANTransfer{node_id}, m);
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
