// The whole firmware in-process with a simulated DroneCAN button node
// (node 60) on the bus: the board answers its GetNodeInfo with versions
// 1.0, its name and the unique id built from the chip's id (12 bytes, 4
// zero bytes, the node id added to byte 11); the node sees the board's
// NodeStatus, SafetyState, ArmingStatus and NotifyState; its LogMessage
// reaches the ground station as "CAN[60] ..." with the CAN text log on;
// and holding its safety button for a second turns the safety on.
#include "hal/HAL.hpp"
#include "hal/Util.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/DroneCANButtonPeer.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cstring>

namespace {

class DroneCANButton : public trakon_test::TrakonFixture {
protected:
    void TearDown() override
    {
        trakon_test::TrakonFixture::TearDown();
        button.reset();
        actuators.reset();
        bus.reset();
    }
    std::unique_ptr<sim::VirtualCanBus> bus;
    std::unique_ptr<sim::CanActuators> actuators;
    std::unique_ptr<sim::DroneCANButtonPeer> button;
};

TEST_F(DroneCANButton, BoardAnswersItsNodeAndTakesItsButton)
{
    bus.reset(new sim::VirtualCanBus());
    if (!timers_attached) {
        timers.attach();
        timers_attached = true;
    }
    actuators.reset(new sim::CanActuators(timers));
    defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_LOGLEVEL 1\n";
    const sim::CanPeerContext c{*bus, *actuators, nullptr, nullptr, 1, defaults};
    button.reset(new sim::DroneCANButtonPeer(c, 60));
    sim::CanPeerFault press;
    press.kind = "button";
    press.address = 60;
    press.fault = "press";
    press.start_s = 6.0;
    press.duration_s = 1.5;
    button->add_fault(press);

    bool started = false;
    int safety_before = -1, safety_after = -1;
    uint8_t chip_id[32] = {};
    uint8_t chip_len = 0;
    each_loop = [&](Trakon &) {
        const uint32_t now = HK_HAL::millis();
        if (!started) {
            started = true;
            button->start(sim::VirtualCanBus::now_us());
            chip_len = sizeof(chip_id);
            ASSERT_TRUE(hal.util->get_system_id_unformatted(chip_id, chip_len));
        }
        if (now >= 5500 && safety_before < 0) {
            safety_before = int(hal.util->safety_switch_state());
        }
        if (now >= 8500 && safety_after < 0) {
            safety_after = int(hal.util->safety_switch_state());
        }
    };
    run(9000000);

    ASSERT_TRUE(button->have_board_info());
    const auto &info = button->board_info();
    EXPECT_EQ(info.software_version.major, 1);
    EXPECT_EQ(info.software_version.minor, 0);
    EXPECT_EQ(info.hardware_version.major, 1);
    EXPECT_EQ(info.hardware_version.minor, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.name.data), info.name.len),
              "org.halvark.rover:0");
    ASSERT_GE(chip_len, 12);
    uint8_t want[16] = {};
    memcpy(want, chip_id, 12);
    want[11] = uint8_t(want[11] + 10); // node 10
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(info.hardware_version.unique_id[i], want[i]) << i;
    }

    // What the board broadcasts: NodeStatus, SafetyState, ArmingStatus
    // and NotifyState.
    for (uint16_t type : {341, 20000, 1100, 20007}) {
        EXPECT_GT(button->board_messages().count(type), 0u) << type;
    }
    EXPECT_NE(find_text("CAN[60] button node up"), nullptr);

    // Held a second (press time 10), the button turns the safety on.
    // (BRD_SAFETY_DEFLT 0: outputs live before, held after.)
    EXPECT_EQ(safety_before, int(HK_HAL::Util::SAFETY_ARMED));
    EXPECT_EQ(safety_after, int(HK_HAL::Util::SAFETY_DISARMED));
    EXPECT_GT(button->presses_sent(), 10u);
}

} // namespace
