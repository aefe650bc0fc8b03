// The front end over analog monitors: charge integration, remaining
// capacity, resistance and resting voltage, failsafe timing and priority,
// arming texts and the instance accessors.
#include "sensors/battery/HK_BattMonitor_Analog.hpp"
#include "sensors/battery/HK_BattMonitor_Sum.hpp"
#include "sensors/battery/HK_BattMonitor_Synthetic_Current.hpp"
#include "tests/core/param/OldRecord.hpp"
#include "tests/sensors/battery/BattFixture.hpp"

#include <cmath>

namespace batt_test {
namespace {

// Drives the battery front end through fake analog pins: a test sets volts and amps, steps the
// clock, calls read() and checks the accessors, the recorded status texts and the failsafe calls.
// start_analog() creates one monitor at instance 0; tests of other backends or several instances
// call build() themselves, and set the types before init() creates the backends. Thresholds may
// change after init(), and the in-flight failsafes need the vehicle armed. Table tests tear the
// fixture down and set it up again after each case, so that charge, timers and latches start
// afresh.
class FrontEnd : public BattFixture {
protected:
    // Instance 0 as an analog monitor of type, pins 10 (V) and 15 (A) at
    // unit multipliers.
    void start_analog(int8_t type = 4)
    {
        build();
        mon->params(0)._type.set(type);
        mon->init();
        // A failed ASSERT in a helper leaves the helper and not the test, which would go on
        // without a backend.
        ASSERT_NE(mon->backend(0), nullptr);
    }
    void set_pack(float volts, float amps)
    {
        // At unit multipliers one volt on pin 15 reads as one ampere. The monitor sees new values
        // at the next read().
        analog.volts[10] = volts;
        analog.volts[15] = amps;
    }
    // Refers into the monitor, so it is valid between build() and TearDown() and has to be fetched
    // anew for each case.
    HK_BattMonitor_Params &p0() { return mon->params(0); }
};

TEST_F(FrontEnd, IntegratesChargeAndEnergyAtConstantCurrent)
{
    // The first case is 10 A x 36 s / 3.6 = 100 mAh, or 1.2 Wh at 12 V. The negative current is
    // charging and must take the count below zero.
    struct Case {
        float amps;
        float volts;
        uint32_t seconds;
    } cases[] = {{10.0f, 12.0f, 36}, {2.5f, 16.8f, 60}, {0.0f, 12.0f, 10}, {-3.0f, 12.0f, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.amps << " A for " << c.seconds << " s");
        start_analog();
        set_pack(c.volts, c.amps);
        // Both ends are included: 36 s gives reads from 1000 to 37000 ms, 361 of them with 360
        // intervals between.
        run_reads(1000, 1000 + uint64_t(c.seconds) * 1000);
        // mAh = A x s / 3.6; the first read only starts the integration.
        const double mah = double(c.amps) * double(c.seconds) / 3.6;
        float got = 0.0f;
        ASSERT_TRUE(mon->consumed_mah(got, 0));
        // The relative part of the tolerance vanishes at 0 A, so a small absolute part is added.
        EXPECT_NEAR(got, mah, 1e-3 * std::fabs(mah) + 1e-3);
        ASSERT_TRUE(mon->consumed_wh(got, 0));
        EXPECT_NEAR(got, mah * 0.001 * double(c.volts),
                    1e-3 * std::fabs(mah) * 0.001 * double(c.volts) + 1e-5);
        TearDown();
        SetUp();
    }
}

TEST_F(FrontEnd, AGapOfTwoSecondsAddsNoCharge)
{
    start_analog();
    set_pack(12.0f, 10.0f);
    set_time_ms(1000);
    mon->read();
    set_time_ms(3000); // 2 s later: dropped
    mon->read();
    float mah = -1.0f;
    ASSERT_TRUE(mon->consumed_mah(mah, 0));
    EXPECT_FLOAT_EQ(mah, 0.0f);
    // The dropped read still moved the time base to 3000. Measured from 1000 this gap would be
    // 3.999 s and dropped too; as it is, 1.999 s at 10 A adds 5.55 mAh.
    set_time_ms(4999); // 1.999 s later: counted
    mon->read();
    ASSERT_TRUE(mon->consumed_mah(mah, 0));
    EXPECT_NEAR(mah, 10.0 * 1.999 / 3.6, 1e-3);
}

TEST_F(FrontEnd, VoltageOnlyMonitorHasNoCurrent)
{
    start_analog(3);
    // Pin 15 carries 5 V, so the refusals below come from type 3 and not from a missing signal.
    set_pack(12.3f, 5.0f);
    mon->read();
    EXPECT_FLOAT_EQ(mon->voltage(0), 12.3f);
    float a;
    EXPECT_FALSE(mon->current_amps(a, 0));
    EXPECT_FALSE(mon->consumed_mah(a, 0));
    uint8_t pct;
    EXPECT_FALSE(mon->capacity_remaining_pct(pct, 0));
}

TEST_F(FrontEnd, MultipliersAndOffsets)
{
    start_analog();
    auto *a = static_cast<HK_BattMonitor_Analog *>(mon->backend(0));
    a->_volt_multiplier.set(10.1f);
    a->_volt_offset.set(0.1f);
    a->_curr_amp_per_volt.set(17.0f);
    a->_curr_amp_offset.set(0.5f);
    set_pack(1.3f, 1.5f);
    mon->read();
    // The offset is taken off in pin volts before scaling: (1.3 - 0.1) x 10.1 = 12.12 V. Scaling
    // first would give 13.03 V.
    EXPECT_NEAR(mon->voltage(0), (1.3 - 0.1) * 10.1, 1e-4);
    float amps;
    ASSERT_TRUE(mon->current_amps(amps, 0));
    EXPECT_NEAR(amps, (1.5 - 0.5) * 17.0, 1e-4);
}

TEST_F(FrontEnd, RemainingPercentageFromCapacity)
{
    struct Case {
        float reset_pct;
        int32_t capacity;
        bool available;
        uint8_t pct;
    } cases[] = {
        {100.0f, 3300, true, 100}, {50.0f, 3300, true, 50},
        {0.0f, 3300, true, 0},     {150.0f, 3300, true, 100}, // a reset is limited to 100 %
        {50.0f, 10, false, 0},                                // capacity of 10 mAh or less: none
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reset_pct);
        start_analog();
        p0()._pack_capacity.set(c.capacity);
        // No current flows, so the percentage after the reset is exactly what the reset set.
        set_pack(12.0f, 0.0f);
        mon->read();
        // The reset succeeds for the 10 mAh pack as well; it is the percentage that is then
        // refused.
        EXPECT_TRUE(mon->reset_remaining(0, c.reset_pct));
        // 255 is in none of the cases, so a value left unwritten would show.
        uint8_t pct = 255;
        EXPECT_EQ(mon->capacity_remaining_pct(pct, 0), c.available);
        if (c.available) {
            EXPECT_EQ(pct, c.pct);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FrontEnd, ChargingAboveFullGivesMoreThanHundredPercent)
{
    start_analog();
    p0()._pack_capacity.set(3300);
    set_pack(12.0f, -33.0f);
    run_reads(1000, 37000); // -33 A for 36 s = -330 mAh
    uint8_t pct = 0;
    ASSERT_TRUE(mon->capacity_remaining_pct(pct, 0));
    // (3300 + 330) x 100 / 3300 = 110. A reset is limited to 100 %, the running count is not.
    EXPECT_EQ(pct, 110);
}

TEST_F(FrontEnd, RestingVoltageAndResistanceOfAPackUnderSteps)
{
    // A pack of 12.6 V open-circuit behind 50 mOhm, load stepping between
    // 2 and 20 A every 2 s.
    start_analog();
    const float ocv = 12.6f, r = 0.05f;
    uint64_t t = 0;
    // The load has to change, since steady volts and amps cannot tell resistance from a lower
    // open-circuit voltage. Here 11.6 V at 20 A and 12.5 V at 2 A give 0.9 V / 18 A = 50 mOhm. The
    // 40 s of steps give the estimates time to settle.
    for (int step = 0; step < 20; step++) {
        const float amps = (step % 2 == 0) ? 20.0f : 2.0f;
        for (int k = 0; k < 20; k++, t += 100) {
            set_pack(ocv - amps * r, amps);
            set_time_ms(t);
            mon->read();
        }
    }
    EXPECT_NEAR(mon->voltage_resting_estimate(0), ocv, 0.2f);
    EXPECT_NEAR(mon->state(0).resistance, r, 0.02f);
}

TEST_F(FrontEnd, LowVoltageNeedsMoreThanLowTimerWhileArmed)
{
    start_analog();
    p0()._low_voltage.set(10.5f);
    p0()._low_voltage_timeout.set(10);
    p0()._failsafe_low_action.set(2);
    hal.util->set_soft_armed(true);
    set_pack(10.4f, 1.0f);
    run_reads(1000, 11000); // 10.0 s after the first low sample
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(mon->failsafe(0), HK_BattMonitor::Failsafe::NONE);
    // 10.1 s after the first low sample: the time must exceed the timeout, as reaching it was not
    // enough.
    run_reads(11100, 11100);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "low");
    EXPECT_EQ(calls[0].action, 2);
    // The text carries the volts with two decimals; the charge used comes after this start and is
    // left unchecked.
    EXPECT_TRUE(has_text("Battery 1 is low 10.40V used "));
    EXPECT_EQ(mon->get_mavlink_charge_state(0), 2);
}

TEST_F(FrontEnd, OneSampleAboveTheLevelRestartsTheTimer)
{
    start_analog();
    // The timeout is not set in this test, so the expected times rest on the parameter's default
    // of 10 s.
    p0()._low_voltage.set(10.5f);
    hal.util->set_soft_armed(true);
    set_pack(10.4f, 1.0f);
    run_reads(0, 9000);
    set_pack(10.6f, 1.0f);
    // A single read at 10.6 V clears the timer. Without it the failsafe would have come at 10100
    // ms, 10.1 s after the first low sample.
    run_reads(9100, 9100);
    set_pack(10.4f, 1.0f);
    run_reads(9200, 19200); // 10.0 s since the restart
    EXPECT_TRUE(calls.empty());
    run_reads(19300, 19300);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(FrontEnd, DisarmedRaisesNothing)
{
    start_analog();
    p0()._low_voltage.set(10.5f);
    p0()._critical_voltage.set(10.0f);
    set_pack(9.0f, 1.0f);
    // 9.0 V is under both levels for 30 s, three times the default timeout, so the arm state is
    // what holds the failsafe back.
    run_reads(0, 30000);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(mon->failsafe(0), HK_BattMonitor::Failsafe::NONE);
}

TEST_F(FrontEnd, LowTimerZeroLeavesOnlyCapacity)
{
    // 650 mAh pack, low at 600 mAh left, 36 A = 10 mAh/s: past 5 s the
    // capacity failsafe comes at once; the voltage one never does.
    start_analog();
    p0()._pack_capacity.set(650);
    p0()._low_voltage.set(10.5f);
    // Zero switches the voltage check off instead of making it immediate: 10.0 V is under the
    // level from the first read, yet nothing is called in the first 4.9 s.
    p0()._low_voltage_timeout.set(0);
    p0()._low_capacity.set(600.0f);
    hal.util->set_soft_armed(true);
    set_pack(10.0f, 36.0f);
    run_reads(1000, 5900); // 49 mAh used
    EXPECT_TRUE(calls.empty());
    // 50 mAh is used at 6000 ms and leaves exactly 600; the two further reads make room for the
    // comparison and for rounding in the sum.
    run_reads(6000, 6200);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "low");
    run_reads(6300, 60000);
    // About 590 mAh is gone by 60 s, but a failsafe already raised at this level does not call the
    // vehicle again.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(FrontEnd, PriorityListDecidesWhichActionRuns)
{
    // Low with action 2 (priority 1), then critical with action 1
    // (priority 2): reported, action not called. With critical action 5
    // (priority 0): called.
    struct Case {
        // The second number counts all calls, the low one included. Repeating action 2 has equal
        // priority and is still called; 7 is not in the default list 5, 2, 1, 4, 3, 0 and is not.
        int8_t critical_action;
        size_t calls;
    } cases[] = {{1, 1}, {5, 2}, {2, 2}, {7, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.critical_action));
        start_analog();
        p0()._low_voltage.set(10.5f);
        p0()._critical_voltage.set(10.0f);
        p0()._failsafe_low_action.set(2);
        p0()._failsafe_critical_action.set(c.critical_action);
        p0()._low_voltage_timeout.set(1);
        hal.util->set_soft_armed(true);
        // 10.2 V lies between the two levels, so the low failsafe comes first and sets the
        // priority that the critical action is measured against.
        set_pack(10.2f, 1.0f);
        run_reads(0, 2000);
        ASSERT_EQ(calls.size(), 1u);
        set_pack(9.8f, 1.0f);
        // 1.9 s at 9.8 V outlasts the 1 s timeout.
        run_reads(2100, 4000);
        EXPECT_TRUE(has_text("Battery 1 is critical 9.80V"));
        // The state and the text turn critical in every case, also where the action is held back.
        EXPECT_EQ(mon->failsafe(0), HK_BattMonitor::Failsafe::CRITICAL);
        EXPECT_EQ(calls.size(), c.calls);
        if (calls.size() == 2) {
            EXPECT_EQ(calls[1].name, "critical");
            EXPECT_EQ(calls[1].action, c.critical_action);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FrontEnd, ArmingTexts)
{
    // A level of 0 is unset, which is why critical 10 V beside low 0 is not reported as critical
    // >= low. The first row fails on its settings alone, as 12 V is above both levels. The last
    // row relies on a default pack capacity of no more than 3400 mAh.
    struct Case {
        float volts;
        float low_v, crt_v, arm_v;
        float low_mah, crt_mah;
        const char *text; // null: passes
    } cases[] = {
        {12.0f, 10.5f, 11.0f, 0.0f, 0.0f, 0.0f, "Battery 1 voltage failsafe critical >= low"},
        {12.0f, 10.5f, 10.0f, 0.0f, 0.0f, 0.0f, nullptr},
        {12.0f, 0.0f, 0.0f, 12.5f, 0.0f, 0.0f, "Battery 1 below minimum arming voltage"},
        {10.4f, 10.5f, 10.0f, 0.0f, 0.0f, 0.0f, "Battery 1 low voltage failsafe"},
        {9.9f, 0.0f, 10.0f, 0.0f, 0.0f, 0.0f, "Battery 1 critical voltage failsafe"},
        {12.0f, 0.0f, 0.0f, 0.0f, 500.0f, 600.0f, "Battery 1 capacity failsafe critical >= low"},
        {12.0f, 0.0f, 0.0f, 0.0f, 3400.0f, 0.0f, "Battery 1 low capacity failsafe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "pass");
        start_analog();
        p0()._low_voltage.set(c.low_v);
        p0()._critical_voltage.set(c.crt_v);
        p0()._arming_minimum_voltage.set(c.arm_v);
        p0()._low_capacity.set(c.low_mah);
        p0()._critical_capacity.set(c.crt_mah);
        set_pack(c.volts, 0.0f);
        // One read while disarmed is enough: the arming checks compare the levels directly and do
        // not wait for the failsafe timers.
        mon->read();
        char buf[80] = {};
        EXPECT_EQ(mon->arming_checks(sizeof(buf), buf), c.text == nullptr);
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FrontEnd, UnhealthyPinFailsArming)
{
    start_analog();
    auto *a = static_cast<HK_BattMonitor_Analog *>(mon->backend(0));
    // The fake refuses pins above 20. The pin changes after init(), so read() itself has to take
    // up the new number and notice the refusal.
    a->_volt_pin.set(50); // no such analog pin
    mon->read();
    EXPECT_FALSE(mon->healthy(0));
    char buf[80] = {};
    EXPECT_FALSE(mon->arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "Battery 1 unhealthy");
    EXPECT_EQ(mon->get_mavlink_charge_state(0), 6);
}

TEST_F(FrontEnd, SecondInstanceAloneAndItsPinDefaults)
{
    build();
    mon->params(1)._type.set(4);
    mon->init();
    // The count reaches to the highest configured instance, gaps included, so a caller must expect
    // a null backend below it.
    EXPECT_EQ(mon->num_instances(), 2);
    EXPECT_EQ(mon->backend(0), nullptr);
    auto *a = static_cast<HK_BattMonitor_Analog *>(mon->backend(1));
    ASSERT_NE(a, nullptr);
    // The second instance has default pins of its own, 12 and 11, where the first has 10 and 15.
    EXPECT_EQ(a->_volt_pin.get(), 12);
    EXPECT_EQ(a->_curr_pin.get(), 11);
    analog.volts[12] = 11.1f;
    mon->read();
    // The empty instance 0 does not spoil the overall health.
    EXPECT_TRUE(mon->healthy());
    EXPECT_FLOAT_EQ(mon->voltage(1), 11.1f);
    EXPECT_FLOAT_EQ(mon->voltage(0), 0.0f);
    // The backend's parameters are found under the instance's prefix.
    hk_var_type type;
    // Names count instances from 1, so index 1 is BATT2. Comparing addresses shows that the name
    // leads to the member the driver uses.
    EXPECT_EQ(HK_Param::find("BATT2_VOLT_PIN", &type), &a->_volt_pin);
}

TEST_F(FrontEnd, CellsOfAnInstanceOutOfRangeAreNone)
{
    start_analog();
    EXPECT_NE(mon->get_cell_voltages(0), nullptr);
    // 8 is the last index accepted; above it the caller gets null and not a pointer past the
    // array.
    EXPECT_NE(mon->get_cell_voltages(8), nullptr);
    EXPECT_EQ(mon->get_cell_voltages(9), nullptr);
    EXPECT_EQ(mon->get_cell_voltages(200), nullptr);
    EXPECT_FALSE(mon->has_cell_voltages(9));
    // An analog monitor still gives an array, so a valid pointer does not mean that cells were
    // measured.
    EXPECT_EQ(mon->get_cell_voltages(0)[0], HK_BattMonitor::CELL_NONE);
}

TEST_F(FrontEnd, ResetClearsTheFailsafeLatch)
{
    start_analog();
    p0()._pack_capacity.set(650);
    p0()._low_capacity.set(600.0f);
    hal.util->set_soft_armed(true);
    set_pack(12.0f, 36.0f);
    // 6 s at 10 mAh/s uses 60 mAh and leaves 590, under the 600 of the low level.
    run_reads(1000, 7000);
    EXPECT_TRUE(mon->has_failsafed());
    EXPECT_EQ(mon->failsafe(0), HK_BattMonitor::Failsafe::LOW);
    set_pack(12.0f, 0.0f);
    EXPECT_TRUE(mon->reset_remaining(0, 100.0f));
    // Checked with no read() in between: the reset itself clears the latch.
    EXPECT_FALSE(mon->has_failsafed());
    EXPECT_EQ(mon->failsafe(0), HK_BattMonitor::Failsafe::NONE);
    // The latch is open again: a new episode calls the vehicle again.
    set_pack(12.0f, 36.0f);
    // Another 10 mAh/s for up to 7 s passes the 50 mAh mark once more.
    run_reads(7100, 14000);
    EXPECT_EQ(calls.size(), 2u);
}

// Synthetic current and the sum of monitors.
class Neighbours : public HK_BattNeighbours {
public:
    // In percent, negative for reverse thrust.
    float throttle = 0.0f;
    bool throttle_scaled(float &t) const override
    {
        t = throttle;
        return true;
    }
};

TEST_F(FrontEnd, SyntheticCurrentFromThrottle)
{
    // The expected amps follow 20 A x (throttle / 100)² x volts / 12.6, the last being the default
    // maximum voltage. For -50 % at 6.3 V that is 20 x 0.25 x 0.5 = 2.5 A; the square drops the
    // sign.
    struct Case {
        float throttle, volts, amps;
    } cases[] = {
        {50.0f, 12.6f, 5.0f}, {100.0f, 12.6f, 20.0f}, {-50.0f, 6.3f, 2.5f}, {0.0f, 12.6f, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.throttle);
        Neighbours n;
        n.throttle = c.throttle;
        build();
        mon->set_neighbours(&n);
        p0()._type.set(25);
        mon->init();
        auto *s = static_cast<HK_BattMonitor_Synthetic_Current *>(mon->backend(0));
        ASSERT_NE(s, nullptr);
        s->_curr_amp_per_volt.set(20.0f);
        analog.volts[10] = c.volts;
        mon->read();
        float amps = -1.0f;
        ASSERT_TRUE(mon->current_amps(amps, 0));
        EXPECT_NEAR(amps, c.amps, 1e-4f);
        hk_var_type type;
        EXPECT_EQ(HK_Param::find("BATT_MAX_VOLT", &type), &s->_max_voltage);
        EXPECT_EQ(HK_Param::find("BATT_AMP_PERVLT", &type), &s->_curr_amp_per_volt);
        TearDown();
        SetUp();
    }
}

TEST_F(FrontEnd, SumOfTheLaterInstances)
{
    build();
    mon->params(0)._type.set(10);
    mon->params(1)._type.set(4);
    mon->params(2)._type.set(4);
    mon->init();
    auto *third = static_cast<HK_BattMonitor_Analog *>(mon->backend(2));
    // The third instance gets pins of its own so that the two analog monitors differ and both show
    // in the result.
    third->_volt_pin.set(13);
    third->_curr_pin.set(14);
    analog.volts[12] = 12.0f;
    analog.volts[11] = 3.0f;
    analog.volts[13] = 11.0f;
    analog.volts[14] = 4.0f;
    run_reads(0, 300);
    // Volts are averaged, (12 + 11) / 2, while amps are added, 3 + 4.
    EXPECT_FLOAT_EQ(mon->voltage(0), 11.5f);
    float amps;
    ASSERT_TRUE(mon->current_amps(amps, 0));
    EXPECT_FLOAT_EQ(amps, 7.0f);
    EXPECT_TRUE(mon->healthy(0));
    // A mask selecting the second only.
    static_cast<HK_BattMonitor_Sum *>(mon->backend(0))->_sum_mask.set(1 << 1);
    // Bit 1 stands for instance index 1, so its 12 V comes through without averaging.
    run_reads(400, 400);
    EXPECT_FLOAT_EQ(mon->voltage(0), 12.0f);
}

// ESC telemetry of a fake store: ESCs 0 and 2 report.
class EscStore : public HK_BattNeighbours {
public:
    // ESC 1 stays silent between two that report, so a scan that stopped at the first gap would
    // miss ESC 2.
    bool esc_voltage(uint8_t e, float &v) const override { return pick(e, v, 16.0f, 15.0f); }
    bool esc_current(uint8_t e, float &a) const override { return pick(e, a, 10.0f, 5.0f); }
    bool esc_consumption_mah(uint8_t e, float &m) const override
    {
        return pick(e, m, 100.0f, 50.0f);
    }
    bool esc_temperature_cdeg(uint8_t e, int16_t &c) const override
    {
        float f = 0.0f;
        const bool ok = pick(e, f, 4000.0f, 5000.0f);
        // Hundredths of a degree: 4000 is 40 °C. For a silent ESC f is still 0, so c is defined
        // even when false is returned.
        c = int16_t(f);
        return ok;
    }
    uint32_t esc_last_update_ms(uint8_t e) const override
    {
        return e == 0 ? 900 : (e == 2 ? 950 : 0);
    }

private:
    static bool pick(uint8_t e, float &out, float first, float third)
    {
        if (e == 0) {
            out = first;
        } else if (e == 2) {
            out = third;
        } else {
            return false;
        }
        return true;
    }
};

TEST_F(FrontEnd, EscTelemetrySumAndResetOffset)
{
    EscStore esc;
    build();
    mon->set_neighbours(&esc);
    p0()._type.set(9);
    mon->init();
    set_time_ms(1000);
    mon->read();
    // The averages are (16 + 15) / 2 V and (40 + 50) / 2 °C; current and consumption are sums.
    EXPECT_FLOAT_EQ(mon->voltage(0), 15.5f);
    float v;
    ASSERT_TRUE(mon->current_amps(v, 0));
    EXPECT_FLOAT_EQ(v, 15.0f);
    ASSERT_TRUE(mon->consumed_mah(v, 0));
    EXPECT_FLOAT_EQ(v, 150.0f);
    ASSERT_TRUE(mon->get_temperature(v, 0));
    EXPECT_FLOAT_EQ(v, 45.0f);
    // The time is that of the newest ESC report, 950 ms, and not the 1000 ms of the read.
    EXPECT_EQ(mon->state(0).last_time_micros, 950000u);
    // Reset to full: the offset cancels the ESCs' 150 mAh.
    EXPECT_TRUE(mon->reset_remaining(0, 100.0f));
    // The ESCs go on reporting 150 mAh, so the zero has to survive a fresh read.
    mon->read();
    ASSERT_TRUE(mon->consumed_mah(v, 0));
    EXPECT_NEAR(v, 0.0f, 1e-4f);
}

} // namespace
} // namespace batt_test

namespace batt_test {
namespace {

TEST_F(FrontEnd, OldAnalogSettingsMoveToTheBackendGroup)
{
    // Records stored under the instance groups' old indices (key 145,
    // group 23 + instance, member index << 6).
    build();
    // The values differ from the defaults, so a setting that failed to move would show.
    const int8_t pin = 13;
    const float mult = 10.1f;
    const float per_volt = 17.0f;
    // Group 23 is instance 0 and 24 is instance 1; members 2, 4 and 5 are the voltage pin, the
    // voltage multiplier and the amps per volt. The first index is 23 + 128 = 151.
    param_test::put_old_record(145, HK_PARAM_INT8, 23 + (2u << 6), &pin);
    param_test::put_old_record(145, HK_PARAM_FLOAT, 23 + (4u << 6), &mult);
    param_test::put_old_record(145, HK_PARAM_FLOAT, 24 + (5u << 6), &per_volt);
    mon->params(0)._type.set(4);
    mon->params(1)._type.set(4);
    // The records are written before init(), which creates the backends and moves the old values
    // into them.
    mon->init();
    auto *a0 = static_cast<HK_BattMonitor_Analog *>(mon->backend(0));
    auto *a1 = static_cast<HK_BattMonitor_Analog *>(mon->backend(1));
    EXPECT_EQ(a0->_volt_pin.get(), 13);
    EXPECT_FLOAT_EQ(a0->_volt_multiplier.get(), 10.1f);
    // Instance 0 has no old record for this member and keeps the default; the 17.0 belongs to
    // instance 1 and must not leak across.
    EXPECT_FLOAT_EQ(a0->_curr_amp_per_volt.get(), 1.0f);
    EXPECT_FLOAT_EQ(a1->_curr_amp_per_volt.get(), 17.0f);
    EXPECT_FLOAT_EQ(a1->_volt_multiplier.get(), 1.0f);
    // Saved under the new names.
    EXPECT_TRUE(mainloop_test::ParamStore::saved(a0->_volt_multiplier));
}

} // namespace
} // namespace batt_test
