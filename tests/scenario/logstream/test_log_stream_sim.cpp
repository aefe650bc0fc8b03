// halvark-sim's live log stream as a ground station sees it: the
// independent client (tools/hk_mavlink.py) starts, acknowledges, NACKs
// and stops the stream; stream_checks.py holds the exchanges and prints
// one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogStream, StreamOverTheLinksOfTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/logstream/stream_checks.py");
}

} // namespace
