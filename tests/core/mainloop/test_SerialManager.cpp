/*
 * Checks how serial ports are looked up, opened and forced to fitting settings according to the
 * protocol chosen for each. The fixture puts four recording ports into the HAL's serial array, so
 * whatever the manager does to a port can be read back from the recorder's fields, and it restores
 * the original pointers afterwards. A test sets protocol, baud code or options on a port's state,
 * calls init and then compares three things: what the port was told, what the parameter holds in
 * memory, and what the store has saved. Memory and store are checked apart because some changes
 * are meant to last for one run only.
 */
#include "core/mainloop/HK_SerialManager.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A port that records how it was set up.
class SetupRecorder : public Empty::UARTDriver {
public:
    // One entry per opening, so an empty list means the port was never opened and two entries mean
    // it was opened twice.
    std::vector<uint32_t> bauds;
    uint16_t rx = 0, tx = 0;
    uint8_t parity = 0;
    int stop_bits = 1;
    bool unbuffered = false;
    bool flow_disabled = false;
    bool disabled = false;
    bool refuse_options = false;
    uint16_t options = 0;

    bool set_options(uint16_t o) override
    {
        // The value is kept even when it is refused, so a test can still see what was asked for.
        options = o;
        return !refuse_options;
    }
    void configure_parity(uint8_t v) override { parity = v; }
    void set_stop_bits(int n) override { stop_bits = n; }
    bool set_unbuffered_writes(bool on) override
    {
        unbuffered = on;
        return true;
    }
    void set_flow_control(flow_control f) override { flow_disabled = f == FLOW_CONTROL_DISABLE; }
    // The overridden method is const, so recording the call needs the cast.
    void disable_rxtx() const override { const_cast<SetupRecorder *>(this)->disabled = true; }

protected:
    // The values are stored as they arrive, so a buffer size of 0 here means that the manager
    // asked for no particular size.
    void _begin(uint32_t baud, uint16_t r, uint16_t t) override
    {
        bauds.push_back(baud);
        rx = r;
        tx = t;
    }
};

class SerialManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        for (uint8_t i = 0; i < 4; i++) {
            // The old pointer has to be saved before the slot is overwritten, since TearDown puts
            // it back for the tests that follow.
            saved[i] = HK_HAL::get_HAL_mutable().serial_array[i];
            HK_HAL::get_HAL_mutable().serial_array[i] = &ports[i];
        }
        store.add_group("SERIAL", &sm, HK_SerialManager::var_info, 1);
        store.start();
    }
    void TearDown() override
    {
        for (uint8_t i = 0; i < 4; i++) {
            HK_HAL::get_HAL_mutable().serial_array[i] = saved[i];
        }
    }
    // Declared before the manager, so the ports are still there when it is destroyed.
    SetupRecorder ports[4];
    HK_HAL::UARTDriver *saved[4];
    HK_SerialManager sm;
    mainloop_test::ParamStore store; // after the manager: drains while it lives
};

TEST(SerialManagerBaud, BaudCodeMap)
{
    struct Case {
        int32_t code;
        uint32_t rate;
    };
    // Codes of 0 and below give 57600. Listed codes have their own rate, such as 9 for 9600 and
    // 111 for 111100. Other codes up to 2000 count in thousands, so 3 gives 3000 and 1999 gives
    // 1999000. Above 2000 the code is the rate itself, so 2001 gives 2001.
    const Case cases[] = {
        {-5, 57600},     {0, 57600},    {1, 1200},     {2, 2400},       {3, 3000},
        {4, 4800},       {9, 9600},     {19, 19200},   {38, 38400},     {57, 57600},
        {100, 100000},   {111, 111100}, {115, 115200}, {230, 230400},   {250, 250000},
        {256, 256000},   {460, 460800}, {500, 500000}, {921, 921600},   {1500, 1500000},
        {2000, 2000000}, {2001, 2001},  {2500, 2500},  {1999, 1999000}, {1000000, 1000000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_SerialManager::map_baudrate(c.code), c.rate) << c.code;
    }
}

TEST(SerialManagerMatch, ProtocolMatching)
{
    using SM = HK_SerialManager;
    struct Case {
        int8_t a, b;
        bool match;
    };
    // 1, 2 and 43 stand for one another, and so do 5 and 6. Outside these two groups a protocol
    // matches only itself, and the order of the two arguments makes no difference.
    const Case cases[] = {
        {1, 2, true}, {2, 43, true}, {43, 1, true}, {5, 6, true},  {6, 5, true},
        {9, 9, true}, {0, 1, false}, {2, 5, false}, {6, 9, false}, {-1, -1, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SM::protocol_match(SM::SerialProtocol(c.a), SM::SerialProtocol(c.b)), c.match)
            << int(c.a) << " " << int(c.b);
    }
}

TEST_F(SerialManagerTest, FindSerialCountsTheConsole)
{
    sm.state(3).protocol.set(HK_SerialManager::SerialProtocol_MAVLinkHL);
    sm.state(3).options.set(0x400);
    sm.init();
    struct Case {
        int8_t protocol;
        uint8_t instance;
        int port; // -1: none
    };
    // Instances are numbered from 0 over the matching ports in port order. All four ports match
    // protocol 1 here, three of them by default, so instance 3 is the last one and instance 4
    // finds nothing.
    const Case cases[] = {
        {1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {1, 4, -1}, {43, 0, 0}, {5, 0, -1}, {9, 0, -1},
    };
    for (const Case &c : cases) {
        HK_HAL::UARTDriver *u =
            sm.find_serial(HK_SerialManager::SerialProtocol(c.protocol), c.instance);
        EXPECT_EQ(u, c.port < 0 ? nullptr : &ports[c.port])
            << int(c.protocol) << "/" << int(c.instance);
        EXPECT_EQ(sm.have_serial(HK_SerialManager::SerialProtocol(c.protocol), c.instance),
                  c.port >= 0);
    }
    EXPECT_EQ(ports[3].options, 0x400); // options applied on lookup
    EXPECT_EQ(sm.find_baudrate(HK_SerialManager::SerialProtocol_MAVLink2, 3), 230400U);
    // A rate of 0 is the answer when no port has the protocol.
    EXPECT_EQ(sm.find_baudrate(HK_SerialManager::SerialProtocol_GPS, 0), 0U);
    EXPECT_EQ(sm.get_serial_by_id(2), &ports[2]);
    EXPECT_EQ(sm.get_serial_by_id(4), nullptr);
}

TEST_F(SerialManagerTest, PortSetupByProtocol)
{
    struct Case {
        int8_t protocol;
        int32_t baud_code;
        std::vector<uint32_t> bauds; // begin calls
        uint16_t rx, tx;
        uint8_t parity;
        int stop_bits;
        bool unbuffered, flow_off, disabled;
        // The baud code held in memory after init. It differs from baud_code where the protocol
        // dictates its own rate.
        int32_t baud_after;
    };
    // For protocol 2 the user's code is used and left as it was, even -3, which opens at 57600.
    // Protocols 15, 16 and 7 ignore the code and write back their own, for example 9 becomes 115
    // for an opening at 115200. Protocols 3 and 4 get their code replaced, yet the port stays
    // closed. With -1 the port is not opened and its pins are switched off.
    const Case cases[] = {
        {2, 0, {57600}, 128, 256, 0, 1, false, false, false, 0},
        {2, -3, {57600}, 128, 256, 0, 1, false, false, false, -3},
        {2, 2500, {2500}, 128, 256, 0, 1, false, false, false, 2500},
        {2, 250, {250000}, 128, 256, 0, 1, false, false, false, 250},
        {5, 38, {38400}, 256, 16, 0, 1, false, false, false, 38},
        {15, 57, {100000}, 16, 32, 2, 2, true, true, false, 100}, // SBUS: 8E2 whatever the code
        {16, 9, {115200}, 30, 30, 0, 1, false, true, false, 115},
        {3, 57, {}, 0, 0, 0, 1, false, false, false, 9}, // FrSky D: opened by its driver
        {4, 9, {}, 0, 0, 0, 1, false, false, false, 57},
        {7, 9, {115200}, 128, 128, 0, 1, false, false, false, 115},
        {-1, 57, {}, 0, 0, 0, 1, false, false, true, 57},
        {9, 19, {19200}, 0, 0, 0, 1, false, false, false, 19},
        {99, 19, {19200}, 0, 0, 0, 1, false, false, false, 19}, // unknown: port defaults
    };
    for (const Case &c : cases) {
        SetupRecorder port;
        // Each case needs an untouched recorder, because the fields keep what earlier calls left
        // in them. TearDown restores this slot.
        HK_HAL::get_HAL_mutable().serial_array[1] = &port;
        // The fixture's manager is registered under the same prefix and has to make way for the
        // one built here.
        store.clear();
        HK_SerialManager m;
        store.add_group("SERIAL", &m, HK_SerialManager::var_info, 1);
        store.start();
        m.state(1).protocol.set(c.protocol);
        m.state(1).baud.set(c.baud_code);
        m.init();
        const SetupRecorder &p = port;
        EXPECT_EQ(p.bauds, c.bauds) << "protocol " << int(c.protocol);
        EXPECT_EQ(p.rx, c.rx) << int(c.protocol);
        EXPECT_EQ(p.tx, c.tx) << int(c.protocol);
        EXPECT_EQ(p.parity, c.parity) << int(c.protocol);
        EXPECT_EQ(p.stop_bits, c.stop_bits) << int(c.protocol);
        EXPECT_EQ(p.unbuffered, c.unbuffered) << int(c.protocol);
        EXPECT_EQ(p.flow_disabled, c.flow_off) << int(c.protocol);
        EXPECT_EQ(p.disabled, c.disabled) << int(c.protocol);
        EXPECT_EQ(m.state(1).baud.get(), c.baud_after) << int(c.protocol);
        EXPECT_FALSE(store.saved(m.state(1).baud)) << "forced codes are never saved";
        // The store lives on after m, so it lets go of the parameters while m still exists.
        store.clear();
    }
}

TEST_F(SerialManagerTest, ConsoleOpenedOnceAndForcedToMAVLink)
{
    sm.state(0).protocol.set(HK_SerialManager::SerialProtocol_GPS);
    sm.init_console();
    sm.init();
    // A single entry although both calls cover port 0: init leaves a console that is already open
    // alone.
    EXPECT_EQ(ports[0].bauds, std::vector<uint32_t>{115200});
    EXPECT_EQ(ports[0].rx, 128);
    EXPECT_EQ(ports[0].tx, 512);
    // The console has to speak MAVLink for this run, but the user's choice stays in the store.
    EXPECT_EQ(sm.state(0).protocol.get(), HK_SerialManager::SerialProtocol_MAVLink2);
    EXPECT_FALSE(store.saved(sm.state(0).protocol));
}

TEST_F(SerialManagerTest, OldRangefinderNumberIsRenumberedAndSaved)
{
    store.load(sm.state(2).protocol, 12);
    sm.init();
    EXPECT_EQ(sm.state(2).protocol.get(), HK_SerialManager::SerialProtocol_Rangefinder);
    // Unlike the forced values above, this change is written back, so the next start finds 9 and
    // has nothing left to convert.
    EXPECT_EQ(store.stored(sm.state(2).protocol), 9);
    EXPECT_TRUE(ports[2].bauds.empty()) << "not opened during that start-up";
}

TEST_F(SerialManagerTest, RefusedOptionsAreReportedAndPortStillOpened)
{
    ports[2].refuse_options = true;
    sm.state(2).options.set(0x8);
    sm.init();
    EXPECT_NE(hal_test::drivers().console.text.find("Unable to setup options for Serial2\n"),
              std::string::npos);
    EXPECT_EQ(ports[2].bauds, std::vector<uint32_t>{57600});
}

TEST_F(SerialManagerTest, RCInputPortHandedToTheDecoder)
{
    // The sink is a lambda without captures, so it can reach only a static variable. That variable
    // outlives the test body, hence the explicit reset on the next line.
    static HK_HAL::UARTDriver *handed = nullptr;
    handed = nullptr;
    sm.set_rc_uart_sink([](HK_HAL::UARTDriver *u) { handed = u; });
    sm.state(3).protocol.set(HK_SerialManager::SerialProtocol_RCIN);
    sm.init();
    EXPECT_EQ(handed, &ports[3]);
    EXPECT_TRUE(ports[3].bauds.empty());
}

TEST_F(SerialManagerTest, PassthroughSettings)
{
    struct Case {
        int8_t pass1, pass2, timeout;
        bool ok;
        uint8_t timeout_s;
    };
    // Both port numbers have to lie within 0 to 3: -1 means unset and 4 is one past the last port.
    // A negative timeout is accepted and comes out as 0.
    const Case cases[] = {
        {0, -1, 15, false, 0}, {-1, 1, 15, false, 0}, {1, 4, 15, false, 0},
        {4, 1, 15, false, 0},  {0, 3, 15, true, 15},  {1, 2, -2, true, 0},
    };
    for (const Case &c : cases) {
        sm._passthru_port1.set(c.pass1);
        sm._passthru_port2.set(c.pass2);
        sm._passthru_timeout.set(c.timeout);
        HK_HAL::UARTDriver *a = nullptr, *b = nullptr;
        // 99 is none of the expected results, so a timeout of 0 can come only from the call and
        // not from the starting value.
        uint8_t t = 99;
        uint32_t b1 = 0, b2 = 0;
        EXPECT_EQ(sm.get_passthru(a, b, t, b1, b2), c.ok) << int(c.pass1) << "," << int(c.pass2);
        if (c.ok) {
            EXPECT_EQ(a, &ports[c.pass1]);
            EXPECT_EQ(b, &ports[c.pass2]);
            EXPECT_EQ(b1, HK_SerialManager::map_baudrate(sm.state(c.pass1).baud));
            EXPECT_EQ(b2, HK_SerialManager::map_baudrate(sm.state(c.pass2).baud));
            EXPECT_EQ(t, c.timeout_s);
        }
    }
}

TEST_F(SerialManagerTest, PassthroughNeverSurvivesAReboot)
{
    // a ground station set and saved SERIAL_PASS2 = 2 in the last run
    store.load(sm._passthru_port2, 2);
    // init clears the second port both in memory and in the store, so a saved passthrough cannot
    // cut off the ports at every start.
    sm.init();
    EXPECT_EQ(sm._passthru_port2.get(), -1);
    EXPECT_EQ(store.stored(sm._passthru_port2), -1);

    sm._passthru_port2.set(1);
    sm.disable_passthru();
    EXPECT_EQ(sm._passthru_port2.get(), -1);
}

} // namespace
