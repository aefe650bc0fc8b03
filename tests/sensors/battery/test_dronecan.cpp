// DroneCAN batteries and MPPT chargers fed decoded messages with a source
// node id: binding by node and battery id, the node's state of charge or
// the integrated charge, the auxiliary message's charge and time
// remaining, the MPPT's temperature, faults and output switching with
// its retry.
#include "sensors/battery/HK_BattMonitor_DroneCAN.hpp"
#include "tests/sensors/battery/BattFixture.hpp"

#include <cmath>
#include <limits>

namespace batt_test {
namespace {

// Plays the CAN side of the DroneCAN battery backend: decoded messages go straight into its static
// handlers, and read() brings them to the front end, whose accessors the tests check. start() has
// to come first, since it builds the front end and creates the backends; stream() then steps the
// shared clock now_ms, the battery handler and read() together. Client takes the transmitter's
// place and records output requests, while the test supplies the node's answer itself. Tests that
// loop over cases rebuild the fixture between them and put now_ms back.
class Client : public HK_BattMonitor_ServiceClient {
public:
    struct Call {
        uint8_t node;
        bool enable, disable;
    };
    std::vector<Call> calls;
    bool send_output_enable(uint8_t node_id, bool enable, bool disable) override
    {
        // True means that the request went out, not that the node obeyed: until
        // handle_output_enable_response() is called, the backend asks again.
        calls.push_back({node_id, enable, disable});
        return true;
    }
};

// The handlers get the address as a const void pointer, so the value 0 plays no part.
const int NODE = 0; // the receiving CAN node's identity
const void *const CAN_NODE = &NODE;

// A battery at half charge, 40 of 80 Wh. The temperature is in kelvin and reads back as 25 °C; a
// soc of 127 stands for a state of charge the node does not know.
HK_DC_BatteryInfo info(float volts, float amps, uint8_t soc, uint8_t battery_id = 0)
{
    HK_DC_BatteryInfo m = {};
    m.temperature = 298.15f;
    m.voltage = volts;
    m.current = amps;
    m.remaining_capacity_wh = 40.0f;
    m.full_charge_capacity_wh = 80.0f;
    m.state_of_health_pct = 127;
    m.state_of_charge_pct = soc;
    m.battery_id = battery_id;
    return m;
}

class DroneCAN : public BattFixture {
protected:
    // The order matters: build() creates the monitor whose parameters are set here, and init()
    // creates the backends from the types set before it.
    void start(uint8_t instances = 1, int32_t options = 0)
    {
        build();
        for (uint8_t i = 0; i < instances; i++) {
            mon->params(i)._type.set(8);
            mon->params(i)._options.set(options);
        }
        mon->init();
        HK_BattMonitor_DroneCAN::set_service_client(&client);
    }
    void TearDown() override
    {
        // The client is a member of this fixture but the backend holds it statically, so it is
        // withdrawn before the fixture goes away.
        HK_BattMonitor_DroneCAN::set_service_client(nullptr);
        BattFixture::TearDown();
    }
    // Messages of m from node every 100 ms for ms, each followed by a read.
    void stream(uint8_t node, const HK_DC_BatteryInfo &m, uint32_t ms)
    {
        // The clock moves before the message: 200 ms from 1000 gives messages at 1100 and 1200,
        // with one interval between them to integrate.
        for (uint32_t t = 0; t < ms; t += 100) {
            now_ms += 100;
            set_time_ms(now_ms);
            HK_BattMonitor_DroneCAN::handle_battery_info(CAN_NODE, node, m);
            mon->read();
        }
    }
    Client client;
    // Initialised once per test, so a loop that calls SetUp() itself has to set it back to 1000.
    uint64_t now_ms = 1000;
};

TEST_F(DroneCAN, UnknownStateOfChargeUsesTheIntegratedCharge)
{
    start();
    mon->params(0)._pack_capacity.set(3300);
    // 36100 ms gives 361 messages; the first starts the integration and the other 360 add 0.1 s
    // each.
    stream(10, info(16.0f, 10.0f, 127), 36100); // 10 A for 36 s = 100 mAh
    EXPECT_TRUE(mon->healthy(0));
    EXPECT_FLOAT_EQ(mon->voltage(0), 16.0f);
    float v = 0.0f;
    ASSERT_TRUE(mon->consumed_mah(v, 0));
    EXPECT_NEAR(v, 100.0f, 0.1f);
    uint8_t pct = 0;
    ASSERT_TRUE(mon->capacity_remaining_pct(pct, 0));
    // 3200 of 3300 mAh is 96.97 %, cut to 96 and not rounded.
    EXPECT_EQ(pct, uint8_t((3300.0 - 100.0) * 100.0 / 3300.0));
    ASSERT_TRUE(mon->get_temperature(v, 0));
    EXPECT_NEAR(v, 25.0f, 1e-3f);
    // The count is the backend's own here, so it accepts a reset; it refuses one when the node
    // reports its state of charge.
    EXPECT_TRUE(mon->reset_remaining(0, 100.0f));
}

TEST_F(DroneCAN, TheNodesStateOfChargeWhenReported)
{
    start();
    stream(10, info(16.0f, 10.0f, 80), 1000);
    uint8_t pct = 0;
    ASSERT_TRUE(mon->capacity_remaining_pct(pct, 0));
    EXPECT_EQ(pct, 80);
    EXPECT_FALSE(mon->reset_remaining(0, 100.0f)); // the node keeps the count
    // OPTIONS bit 0 ignores it.
    mon->params(0)._options.set(1);
    // With the capacity set, the percentage now comes from the integrated charge: nine intervals
    // of 0.1 s at 10 A are 2.5 mAh, which leaves 99 %.
    mon->params(0)._pack_capacity.set(3300);
    ASSERT_TRUE(mon->capacity_remaining_pct(pct, 0));
    EXPECT_NE(pct, 80);
}

TEST_F(DroneCAN, ValuesTheNodeCannotMeasureStayOut)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float INF = std::numeric_limits<float>::infinity();
    const struct {
        const char *what;
        float volts, amps;
    } cases[] = {
        {"NaN voltage", NaN, 10.0f}, {"infinite voltage", -INF, 10.0f},
        {"NaN current", 16.0f, NaN}, {"infinite current", 16.0f, INF},
        {"both NaN", NaN, NaN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        mon->params(0)._pack_capacity.set(3300);
        // 36 s at 10 A (100 mAh), 10 s of unmeasured values, 36 s more.
        stream(10, info(16.0f, 10.0f, 127), 36000);
        // One bad field costs the whole message: beside a NaN voltage the valid 10 A is not
        // counted either, and the last good volts and amps stay.
        stream(10, info(c.volts, c.amps, 127), 10000);
        EXPECT_FLOAT_EQ(mon->voltage(0), 16.0f);
        float amps = 0.0f;
        ASSERT_TRUE(mon->current_amps(amps, 0));
        EXPECT_FLOAT_EQ(amps, 10.0f);
        stream(10, info(16.0f, 10.0f, 127), 36000);
        float mah = 0.0f;
        // A 100 ms step at 10 A is 0.28 mAh, so the tolerance of 0.6 covers two missing steps;
        // counting the 10 s gap would add 27.8 mAh.
        ASSERT_TRUE(mon->consumed_mah(mah, 0));
        // The unmeasured 10 s count nothing (one 100 ms step at each end
        // is the first message's interval).
        EXPECT_NEAR(mah, 200.0f, 0.6f);
        // Energy is a running sum of volts times charge, so a single NaN voltage let into it would
        // stay there for good.
        float wh = 0.0f;
        ASSERT_TRUE(mon->consumed_wh(wh, 0));
        EXPECT_TRUE(std::isfinite(wh));
        // The framework sets up once per test, so each case rebuilds the monitor by hand. The last
        // SetUp() is matched by the framework's own TearDown().
        TearDown();
        SetUp();
        now_ms = 1000;
    }
}

TEST_F(DroneCAN, CellsOutsideSixteenBitMillivoltsAreAbsent)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    // 70 V would be 70000 mV, over the 65535 that a cell can hold. Zero volts is a real reading
    // and stays 0, distinct from CELL_NONE.
    const struct {
        float volts;
        uint16_t mv;
    } cells[] = {
        {3.7f, 3700},
        {NaN, HK_BattMonitor::CELL_NONE},
        {-0.5f, HK_BattMonitor::CELL_NONE},
        {70.0f, HK_BattMonitor::CELL_NONE},
        {0.0f, 0},
    };
    start();
    // The battery message goes first so that node 10 already has its instance when the auxiliary
    // message arrives.
    stream(10, info(16.0f, 1.0f, 127), 200);
    HK_DC_BatteryInfoAux aux = {};
    aux.voltage_cell.len = 5;
    for (int k = 0; k < 5; k++) {
        aux.voltage_cell.data[k] = cells[k].volts;
    }
    aux.nominal_voltage = 16.0f;
    HK_BattMonitor_DroneCAN::handle_battery_info_aux(CAN_NODE, 10, aux);
    mon->read();
    ASSERT_TRUE(mon->has_cell_voltages(0));
    for (int k = 0; k < 5; k++) {
        // 3.7 f * 1000 is 3700.0002: whole millivolts.
        EXPECT_EQ(mon->get_cell_voltages(0)[k], cells[k].mv) << k;
    }
}

TEST_F(DroneCAN, BindingByNodeAndBatteryId)
{
    start(2);
    // Instance 1 keeps its default serial number, which accepts any battery id; instance 0 now
    // waits for id 5.
    mon->params(0)._serial_number.set(5);
    stream(10, info(16.0f, 1.0f, 127, 3), 200); // id 3: not instance 0, binds instance 1
    EXPECT_FALSE(mon->healthy(0));
    EXPECT_TRUE(mon->healthy(1));
    stream(11, info(12.0f, 1.0f, 127, 5), 200);
    EXPECT_TRUE(mon->healthy(0));
    EXPECT_FLOAT_EQ(mon->voltage(0), 12.0f);
    EXPECT_FLOAT_EQ(mon->voltage(1), 16.0f);
    // A third battery finds no free instance: dropped.
    stream(12, info(9.0f, 1.0f, 127, 7), 200);
    EXPECT_FLOAT_EQ(mon->voltage(1), 16.0f);
    // Silence: unhealthy after 5 s.
    for (int i = 0; i < 52; i++) {
        // 52 steps are 5.2 s. Node 12's dropped stream took 200 ms before that, so instance 0 has
        // heard nothing for 5.4 s.
        now_ms += 100;
        set_time_ms(now_ms);
        mon->read();
    }
    EXPECT_FALSE(mon->healthy(0));
}

TEST_F(DroneCAN, AuxiliaryChargeAndTimeRemaining)
{
    // 40 Wh left at 16 V is 2.5 Ah, which lasts 1125 s at 8 A. The charge used is the other 40 of
    // 80 Wh, 2500 mAh. A mah of -1 means that the count must stay as it was.
    struct Case {
        const char *what;
        float nominal, amps;
        bool has_time;
        double seconds;
        double mah;
    } cases[] = {
        {"nominal 16 V at 8 A", 16.0f, 8.0f, true, 40.0 / 16.0 / 8.0 * 3600.0,
         40.0 / 16.0 * 1000.0},
        {"nominal 0: nothing", 0.0f, 8.0f, false, 0, -1},
        {"charging: no time remaining", 16.0f, -4.0f, false, 0, 40.0 / 16.0 * 1000.0},
        {"nominal NaN: nothing", NAN, 8.0f, false, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        stream(10, info(16.0f, c.amps, 127), 200);
        // The clock stands still from here to the checks, so a nominal voltage of 0 or NaN must
        // leave exactly this integrated value.
        float before = 0.0f;
        ASSERT_TRUE(mon->consumed_mah(before, 0));
        HK_DC_BatteryInfoAux aux = {};
        aux.voltage_cell.len = 4;
        for (int k = 0; k < 4; k++) {
            // The cells differ by 10 mV so that a shifted index would show: cell 2 is 4020 mV.
            aux.voltage_cell.data[k] = 4.0f + 0.01f * float(k);
        }
        aux.cycle_count = 12;
        aux.nominal_voltage = c.nominal;
        HK_BattMonitor_DroneCAN::handle_battery_info_aux(CAN_NODE, 10, aux);
        mon->read();
        uint32_t secs = 0;
        EXPECT_EQ(mon->time_remaining(secs, 0), c.has_time);
        if (c.has_time) {
            EXPECT_NEAR(double(secs), c.seconds, 1.0);
        }
        float mah = 0.0f;
        ASSERT_TRUE(mon->consumed_mah(mah, 0));
        if (c.mah >= 0) {
            EXPECT_NEAR(mah, c.mah, 0.01);
        } else {
            EXPECT_FLOAT_EQ(mah, before);
        }
        ASSERT_TRUE(mon->has_cell_voltages(0));
        EXPECT_EQ(mon->get_cell_voltages(0)[2], 4020);
        uint16_t cycles = 0;
        ASSERT_TRUE(mon->get_cycle_count(cycles, 0));
        EXPECT_EQ(cycles, 12);
        TearDown();
        SetUp();
        now_ms = 1000;
    }
}

TEST_F(DroneCAN, MpptTemperatureFaultsAndOutputSwitching)
{
    start(1, HK_BattMonitor_Params::OPTION_MPPT_OFF_AT_DISARM |
                 HK_BattMonitor_Params::OPTION_MPPT_ON_AT_ARM);
    HK_DC_MpptStream m = {};
    m.temperature = 25;
    m.output_voltage = 13.5f;
    m.output_current = 2.0f;
    m.input_voltage = 30.0f;
    m.fault_flags = HK_DC_MpptStream::OC_FAULT | HK_DC_MpptStream::UV_FAULT;
    set_time_ms(now_ms);
    HK_BattMonitor_DroneCAN::handle_mppt_stream(CAN_NODE, 20, m);
    mon->read();
    float t = 0.0f;
    ASSERT_TRUE(mon->get_temperature(t, 0));
    EXPECT_FLOAT_EQ(t, 25.0f); // °C as it came
    EXPECT_FLOAT_EQ(mon->voltage(0), 13.5f);
    EXPECT_EQ(mon->get_mavlink_fault_bitmask(0), 64u | 8u);
    // Reported faults give state 6, the same value the front end tests expect for an unhealthy
    // monitor.
    EXPECT_EQ(mon->get_mavlink_charge_state(0), 6);
    // The vehicle is disarmed and OPTION_MPPT_OFF_AT_DISARM is set, yet the first read sends
    // nothing: the requests below follow a change of the arm state.
    EXPECT_TRUE(client.calls.empty());

    // Arming switches the output on; unanswered, the request goes again
    // after more than a second, marked as a retry.
    hal.util->set_soft_armed(true);
    now_ms += 100;
    set_time_ms(now_ms);
    HK_BattMonitor_DroneCAN::handle_mppt_stream(CAN_NODE, 20, m);
    mon->read();
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].node, 20);
    EXPECT_TRUE(client.calls[0].enable);
    EXPECT_FALSE(client.calls[0].disable);
    // has_text() compares the start of a text, so this check belongs before the retry, whose text
    // starts the same way.
    EXPECT_TRUE(has_text("Battery 1: powering ON"));
    // Exactly 1000 ms after the request is still too early; the next read, at 1100 ms, repeats it.
    now_ms += 1000;
    set_time_ms(now_ms);
    mon->read();
    EXPECT_EQ(client.calls.size(), 1u);
    now_ms += 100;
    set_time_ms(now_ms);
    mon->read();
    ASSERT_EQ(client.calls.size(), 2u);
    EXPECT_TRUE(has_text("Battery 1: powering ON Retry"));
    // The node confirms: no more requests.
    HK_BattMonitor_DroneCAN::handle_output_enable_response(CAN_NODE, 20, true);
    // Two seconds is well past the retry interval, so an unchanged count shows that the answer
    // ended the retries.
    now_ms += 2000;
    set_time_ms(now_ms);
    HK_BattMonitor_DroneCAN::handle_mppt_stream(CAN_NODE, 20, m);
    mon->read();
    EXPECT_EQ(client.calls.size(), 2u);
    // Disarming switches it off.
    hal.util->set_soft_armed(false);
    now_ms += 100;
    set_time_ms(now_ms);
    // No new message is needed: read() alone notices the disarming and sends the request.
    mon->read();
    ASSERT_EQ(client.calls.size(), 3u);
    EXPECT_TRUE(client.calls[2].disable);
    EXPECT_EQ(texts.back(), "Battery 1: powering OFF");
}

} // namespace
} // namespace batt_test
