// The arming object's own rules, on a vehicle whose checks a test sets:
// the report prefixes and severities, the mandatory checks of a forced
// arm, terrain-relative missions and ARMING_REQUIRE 0.
#include "hal/StatusTextSink.hpp"
#include "tests/io/rc/ChannelsFixture.hpp"
#include "vehicle/arming/HK_Arming.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<uint8_t, std::string>> sent;

class TestArming : public HK_Arming {
public:
    bool terrain_items = false;
    bool rc_calibrating = false;
    bool baro_ok = true;
    bool use_rc_channels = false; // the base check, on the RC channels' flag
    void set_checks(int32_t c) { checks_to_perform.set(c); }
    void set_require(int8_t r) { require.set(r); }

protected:
    bool terrain_database_required() const override { return terrain_items; }
    bool rc_in_calibration_check(bool report) override
    {
        if (use_rc_channels) {
            return HK_Arming::rc_in_calibration_check(report);
        }
        if (rc_calibrating) {
            check_failed(CHECK_RC, report, "RC calibrating");
        }
        return !rc_calibrating;
    }
    bool barometer_checks(bool report) override
    {
        if (!baro_ok) {
            check_failed(CHECK_BARO, report, "Baro: %s", "not healthy");
        }
        return baro_ok;
    }
};

class ArmingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sent.clear();
        HK_HAL::StatusTextSink::set([](uint8_t s, const char *t) { sent.emplace_back(s, t); });
    }
    void TearDown() override { HK_HAL::StatusTextSink::set(nullptr); }
    TestArming arming;
};

TEST_F(ArmingTest, TerrainItemsRefuseWithAReasonWhileTheirGroupIsEnabled)
{
    struct Case {
        int32_t checks;
        bool passes;
        uint8_t severity; // of "PreArm: terrain disabled"; 0 none sent
    };
    const Case cases[] = {
        {1, false, 2},  // all groups
        {32, false, 2}, // parameters group alone
        {2, true, 0},   // another group only: terrain not checked
    };
    arming.terrain_items = true;
    for (const Case &c : cases) {
        sent.clear();
        arming.set_checks(c.checks);
        EXPECT_EQ(arming.pre_arm_checks(true), c.passes) << c.checks;
        const auto it = std::find_if(sent.begin(), sent.end(), [](const auto &p) {
            return p.second == "PreArm: terrain disabled";
        });
        if (c.severity == 0) {
            EXPECT_EQ(it, sent.end()) << c.checks;
        } else {
            ASSERT_NE(it, sent.end()) << c.checks;
            EXPECT_EQ(it->first, c.severity);
        }
    }
}

TEST_F(ArmingTest, ReportsCarryThePrefixOfThePassAndTheGroupsSeverity)
{
    arming.baro_ok = false;
    // Barometer group enabled: critical; disabled group: the check still
    // runs here (the test's check does not skip) and reports at debug.
    arming.set_checks(2);
    EXPECT_FALSE(arming.pre_arm_checks(true));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(uint8_t(2), std::string("PreArm: Baro: not healthy")));
    sent.clear();
    arming.set_checks(4);
    EXPECT_FALSE(arming.pre_arm_checks(true));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 7);
    sent.clear();
    // While arming, the prefix is "Arm: ".
    arming.set_checks(1);
    EXPECT_FALSE(arming.arm(HK_Arming::Method::MAVLINK));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].second, "Arm: Baro: not healthy");
    sent.clear();
    EXPECT_FALSE(arming.pre_arm_checks(false));
    EXPECT_TRUE(sent.empty()) << "no report asked for";
}

TEST_F(ArmingTest, ForcedArmStillRunsTheMandatoryChecks)
{
    arming.baro_ok = false;
    arming.rc_calibrating = true;
    EXPECT_FALSE(arming.arm(HK_Arming::Method::MAVLINK, false));
    EXPECT_FALSE(arming.armed_flag());
    arming.rc_calibrating = false;
    EXPECT_TRUE(arming.arm(HK_Arming::Method::MAVLINK, false)) << "the barometer is skipped";
    EXPECT_TRUE(arming.armed_flag());
    EXPECT_FALSE(arming.arm(HK_Arming::Method::MAVLINK, false)) << "already armed";
    EXPECT_TRUE(arming.disarm(HK_Arming::Method::MAVLINK));
    EXPECT_FALSE(arming.disarm(HK_Arming::Method::MAVLINK));
    EXPECT_EQ(arming.last_disarm_method(), HK_Arming::Method::MAVLINK);
}

// The ground station's transmitter calibration (the RC channels' flag)
// refuses even a forced arm, with its reason; cleared, the arm goes on.
TEST_F(ArmingTest, TransmitterCalibrationRefusesAForcedArm)
{
    rc_test::TestChannels channels;
    arming.use_rc_channels = true;
    arming.set_checks(1);
    channels.set_gcs_calibrating(true);
    EXPECT_FALSE(arming.arm(HK_Arming::Method::MAVLINK, false));
    EXPECT_FALSE(arming.armed_flag());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(uint8_t(2), std::string("Arm: RC calibrating")));
    channels.set_gcs_calibrating(false);
    EXPECT_TRUE(arming.arm(HK_Arming::Method::MAVLINK, false));
    EXPECT_TRUE(arming.disarm(HK_Arming::Method::MAVLINK));
}

TEST_F(ArmingTest, NotRequiringArmingCountsAsArmedAndPassesSilently)
{
    arming.baro_ok = false;
    arming.set_require(0);
    EXPECT_TRUE(arming.is_armed());
    EXPECT_FALSE(arming.armed_flag());
    EXPECT_TRUE(arming.pre_arm_checks(true));
    EXPECT_TRUE(sent.empty());
}

} // namespace
