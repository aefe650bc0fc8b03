// The board's file-system services read the HAL object: the armed flag,
// the calling thread and the console; its semaphores are recursive.
#include "board_port/FilesystemServices.hpp"
#include "tests/board_port/BusFixture.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>


TEST(FilesystemServices, FollowTheHalObject)
{
    hal_test::reset();
    ChibiOS::FilesystemServices s;
    auto &d = hal_test::drivers();
    struct Case {
        bool armed;
        bool main_thread;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case &c : cases) {
        d.util.set_soft_armed(c.armed);
        d.scheduler.main_thread = c.main_thread;
        EXPECT_EQ(s.soft_armed(), c.armed);
        EXPECT_EQ(s.in_main_thread(), c.main_thread);
    }
    d.util.set_soft_armed(false);
    s.console("Successfully mounted SDCard (slowdown=0)\n");
    EXPECT_EQ(d.console.text, "Successfully mounted SDCard (slowdown=0)\n");
    EXPECT_EQ(s.sd_slowdown(), 0);
    s.set_sd_slowdown(3);
    EXPECT_EQ(s.sd_slowdown(), 3);
    hk_test::run_on_board([&] {
        s.fs_take();
        s.fs_take(); // recursive: the SD start runs inside a file operation
        s.sd_take();
        s.sd_give();
        s.fs_give();
        s.fs_give();
    });
    hal_test::reset();
}
