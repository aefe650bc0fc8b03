// The parameter defaults halvark-sim gives the firmware for each --frame,
// against the wiring a user of each vehicle would set up by hand, and
// their merging under the user's defaults file.
#include "sim/FrameDefaults.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FrameDefaults, EachFrameGetsItsWiringAndClass)
{
    struct Case {
        sim::Frame frame;
        const char *text;
    };
    const Case cases[] = {
        {sim::Frame::ROVER, ""},
        {sim::Frame::SKID, "SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\n"},
        {sim::Frame::OMNI, "SERVO1_FUNCTION 33\nSERVO2_FUNCTION 34\nSERVO3_FUNCTION "
                           "35\nSERVO4_FUNCTION 36\nFRAME_TYPE 2\n"},
        {sim::Frame::BOAT, "FRAME_CLASS 2\n"},
        {sim::Frame::SAILBOAT, "SERVO4_FUNCTION 89\nFRAME_CLASS 2\n"},
        {sim::Frame::BALANCEBOT,
         "SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\nFRAME_CLASS 3\nMOT_SLEWRATE 0\nATC_BAL_D 0.1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::frame_name(c.frame));
        EXPECT_EQ(sim::frame_param_defaults(c.frame), c.text);
    }
}

TEST(FrameDefaults, TheUsersLinesWin)
{
    struct Case {
        const char *below, *above, *merged;
    };
    const Case cases[] = {
        {"SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\n", "SERVO1_FUNCTION 51\n",
         "SERVO3_FUNCTION 74\nSERVO1_FUNCTION 51\n"},
        {"FRAME_CLASS 2\n", "  FRAME_CLASS,1\n# FRAME_TYPE 1\n",
         "  FRAME_CLASS,1\n# FRAME_TYPE 1\n"},
        {"FRAME_TYPE 2\n", "FRAME_TYPES 1\n", "FRAME_TYPE 2\nFRAME_TYPES 1\n"},
        {"", "LOG_DISARMED 1", "LOG_DISARMED 1"},
        {"FRAME_CLASS 3\n", "", "FRAME_CLASS 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.above);
        EXPECT_EQ(sim::merge_param_defaults(c.below, c.above), c.merged);
    }
}

} // namespace
