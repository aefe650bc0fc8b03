// The board's file-system services read the HAL object: the armed flag,
// the calling thread and the console; its semaphores are recursive.
#include "board_port/FilesystemServices.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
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
    // BRD_SD_SLOWDOWN of the board configuration, limited to 0..32; 0
    // without one.
    EXPECT_EQ(s.sd_slowdown(), 0);
    {
        HK_BoardConfig board;
        const struct {
            int8_t param;
            uint8_t used;
        } slowdowns[] = {{0, 0}, {3, 3}, {32, 32}, {40, 32}, {-5, 0}};
        for (const auto &c : slowdowns) {
            board._sd_slowdown.set(c.param);
            EXPECT_EQ(s.sd_slowdown(), c.used) << int(c.param);
        }
    }
    EXPECT_EQ(s.sd_slowdown(), 0);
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
