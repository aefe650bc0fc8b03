// halvark-sim's tone alarm over a whole run: the start-up, radio failsafe,
// arming and disarming tunes and a PLAY_TUNE from a ground station, note
// by note as the simulator records TIM5; tune_checks.py holds the
// expected notes and prints one line per check; tune_failsafe_checks.py
// the radio failsafe's end and the repeating battery failsafe tune;
// tune_lost_checks.py the lost-vehicle tune while a button is held.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Tunes, ToneAlarmOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/tune_checks.py");
}

TEST(Tunes, FailsafeTunesOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/tune_failsafe_checks.py");
}

TEST(Tunes, LostVehicleTuneFromAButton)
{
    sim_scripts::expect_checks("tests/scenario/notify/tune_lost_checks.py");
}

} // namespace
