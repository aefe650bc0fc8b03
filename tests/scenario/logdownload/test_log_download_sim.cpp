// halvark-sim's log download as a ground station sees it: the independent
// client (tools/hk_mavlink.py) lists, downloads and erases logs over serial
// 1 and the console; log_checks.py holds the exchanges and prints one line
// per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogDownload, LogsOverTheLinksOfTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/logdownload/log_checks.py");
}

} // namespace
