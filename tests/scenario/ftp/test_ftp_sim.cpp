// halvark-sim's file transfer as a ground station sees it: the independent
// client (tools/hk_mavlink.py) lists, reads, writes and removes files over
// serial 1 and checks every answer; ftp_checks.py holds the exchanges and
// prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Ftp, FileTransferOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/ftp/ftp_checks.py");
}

} // namespace
