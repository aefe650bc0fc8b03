// The ESCs' LEDs by DShot command: the commands for a colour, and nothing
// sent while armed or to ESC firmware without the commands.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "io/notify/DShotLED.hpp"
#include "io/notify/HK_Notify.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;
using Cmds = std::vector<std::pair<uint8_t, uint16_t>>;

TEST(DShotLED, CommandsOnlyWhileDisarmedWithLedFirmware)
{
    FakeNotifyBoard board;
    HK_Notify notify(board);
    HK_Notify::flags = {};
    HK_Notify::flags.pre_arm_check = 1; // blue x5, off x5
    DShotLED led(notify);
    ASSERT_TRUE(led.init());

    board.esc_type = 2; // no LED commands: nothing
    led.update();
    EXPECT_TRUE(board.dshot_commands.empty());

    board.esc_type = 1; // the refused colour is sent at the next update
    board.now_us += 20000;
    led.update();
    EXPECT_EQ(board.dshot_commands, (Cmds{{27, 10}, {28, 10}, {22, 10}}));

    // Off at step 5; type 3 also has the commands.
    board.esc_type = 3;
    board.dshot_commands.clear();
    for (int i = 0; i < 30; i++) {
        board.now_us += 20000;
        led.update();
    }
    EXPECT_EQ(board.dshot_commands, (Cmds{{27, 10}, {28, 10}, {26, 10}}));

    // Armed (blue x10): the motors may spin, nothing is sent.
    HK_Notify::flags.armed = 1;
    board.dshot_commands.clear();
    for (int i = 0; i < 50; i++) {
        board.now_us += 20000;
        led.update();
    }
    EXPECT_TRUE(board.dshot_commands.empty());
    HK_Notify::flags = {};
}

} // namespace
