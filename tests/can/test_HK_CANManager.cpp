// The CAN manager: start-up of the interface and the driver slot, the text
// log (levels, wrapping, bounds, the interface's lines), and the slot's
// claims by drivers built elsewhere.
#include "tests/can/CanFixture.hpp"

#include "board_port/CANLogSink.hpp"

#include <cstring>

namespace can_test {
namespace {

using Manager = CanTest;

// Start-up runs from the interface to the driver: the interface gets its bitrate and mode, then
// the driver gets the interface and is initialised once. The two log lines show that order.
TEST_F(Manager, StartsInterfaceAndCreatedDriverWithItsLogLines)
{
    on_board([&] {
        configure(1, HK_CAN::PiccoloCAN);
        mgr->_p1_bitrate.set(500000);
        // The driver is offered before init(), since that call asks for one; afterwards the test
        // finds it through mgr->created.
        mgr->next_driver.reset(new FakeDriver());
        mgr->init();

        EXPECT_EQ(hal.can[0], &iface);
        EXPECT_EQ(iface.init_calls, 1);
        EXPECT_EQ(iface.bitrate, 500000u);
        EXPECT_EQ(iface.mode, HK_HAL::CANIface::NormalMode);
        ASSERT_NE(mgr->created, nullptr);
        EXPECT_EQ(mgr->created->iface, &iface);
        EXPECT_EQ(mgr->created->init_calls, 1);
        EXPECT_EQ(mgr->get_driver(0), mgr->created);
        EXPECT_EQ(mgr->get_driver_type(0), HK_CAN::PiccoloCAN);
        EXPECT_EQ(mgr->get_num_drivers(), 1);
        EXPECT_EQ(log(), "\nCANMGR INFO :CAN Interface 1 initialized well"
                         "\nCANMGR INFO :Adding Interface 1 to Driver 1");
    });
}

// Benewake makes no driver, so the sink's line directly follows the interface's own. That a DEBUG
// line appears at all means configure() leaves the log level at 4 when it is not given; at 3 such
// a line is dropped.
TEST_F(Manager, InterfaceLinesFromTheBoardGoToTheLogAtDebugLevel)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        ASSERT_NE(ChibiOS::CANLogSink::get(), nullptr);
        ChibiOS::CANLogSink::get()->interface_line("Timings: presc=2");
        EXPECT_EQ(log(), "\nCANMGR INFO :CAN Interface 1 initialized well"
                         "\nCANIface DEBUG :Timings: presc=2");
        ExpandingString file;
        EXPECT_TRUE(ChibiOS::CANLogSink::get()->retrieve(file));
        // The sink is reached through a global pointer, so a manager that goes must clear it;
        // otherwise the board code would write into a destroyed object.
        mgr.reset();
        EXPECT_EQ(ChibiOS::CANLogSink::get(), nullptr);
    });
}

// The flags separate three things: installed means hal.can[0] is set, created means the slot holds
// a driver, and running is the number get_driver_type(0) returns. In the failed-interface case the
// interface is still installed and the type stays 4, though no driver exists.
TEST_F(Manager, OutcomesOfStartUp)
{
    on_board([&] {
        struct Case {
            int8_t driver;
            int8_t protocol;
            bool iface_ok;
            bool installed;
            bool created;
            int8_t running;
            const char *log;
        } cases[] = {
            // CAN off: nothing started, nothing logged, protocol 0.
            {0, HK_CAN::DroneCAN, true, false, false, 0, ""},
            // A rangefinder protocol: the interface runs, the slot waits.
            {1, HK_CAN::Benewake, true, true, false, 11,
             "\nCANMGR INFO :CAN Interface 1 initialized well"},
            // An interface that does not start: no driver, one error line.
            {1, HK_CAN::PiccoloCAN, false, true, false, 4,
             "\nCANMGR ERROR :Failed to initialise CAN Interface 1"},
            {1, HK_CAN::DroneCAN, true, true, true, 1,
             "\nCANMGR INFO :CAN Interface 1 initialized well"
             "\nCANMGR INFO :Adding Interface 1 to Driver 1"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.driver) << "/" << int(c.protocol));
            TearDown();
            SetUp();
            configure(c.driver, c.protocol);
            iface.init_ok = c.iface_ok;
            mgr->next_driver.reset(new FakeDriver());
            mgr->init();
            EXPECT_EQ(hal.can[0] != nullptr, c.installed);
            EXPECT_EQ(mgr->get_driver(0) != nullptr, c.created);
            EXPECT_EQ(int(mgr->get_driver_type(0)), int(c.running));
            EXPECT_EQ(log(), c.log);
        }
    });
}

// The manager under test records the stop and returns, so init() comes back here. The recorded
// text is the format itself, with %d still unexpanded.
TEST_F(Manager, FailedDriverAllocationStopsWithItsName)
{
    on_board([&] {
        const struct {
            int8_t protocol;
            const char *stop;
        } cases[] = {{HK_CAN::DroneCAN, "uavcan %d/1"}, {HK_CAN::PiccoloCAN, "PiccoloCAN %d/1"}};
        for (const auto &c : cases) {
            TearDown();
            SetUp();
            configure(1, c.protocol);
            mgr->fail_allocation = true;
            mgr->init();
            ASSERT_EQ(mgr->stops.size(), 1u);
            EXPECT_EQ(mgr->stops[0], c.stop);
        }
    });
}

TEST_F(Manager, NoBufferWithoutLogLevel)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake, 0, 0);
        mgr->init();
        mgr->log_text(HK_CANManager::LOG_ERROR, "X", "lost");
        EXPECT_EQ(log(), "<none>");
        ASSERT_EQ(texts().size(), 1u);
        EXPECT_EQ(texts()[0].severity, 3);
        EXPECT_EQ(texts()[0].text, "Log buffer not available");
    });
}

// A line is kept when its level lies in 1..4 and is not above the setting. At setting 3, INFO (3)
// is written and DEBUG (4) is not; levels 0 and 5 are dropped even at setting 4.
TEST_F(Manager, LevelsAboveTheSettingOrOutsideTheRangeAreNotWritten)
{
    on_board([&] {
        const struct {
            int8_t setting;
            uint8_t level;
            const char *expected;
        } cases[] = {
            {1, 1, "\nT ERROR :m"},
            {1, 2, ""},
            {2, 2, "\nT WARN :m"},
            {3, 3, "\nT INFO :m"},
            {3, 4, ""},
            {4, 4, "\nT DEBUG :m"},
            {4, 0, ""},
            {4, 5, ""},
            {2, 1, "\nT ERROR :m"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.setting) << " " << int(c.level));
            TearDown();
            SetUp();
            // Driver 0 keeps CAN off, which adds no start-up lines, yet the buffer exists; the log
            // then holds just the line under test.
            configure(0, 0, 0, c.setting);
            mgr->init();
            mgr->log_text(HK_CANManager::LogLevel(c.level), "T", "m");
            EXPECT_EQ(log(), c.expected);
        }
    });
}

TEST_F(Manager, LineThatMayNotFitRestartsAtTheStart)
{
    on_board([&] {
        configure(0, 0);
        mgr->init();
        // 100 lines of "\nT INFO :line nn" (16 bytes each); the estimate of a
        // line is 1 + 8 + 10 = 19 bytes, so a line starts again at 0 once
        // fewer than 19 bytes remain.
        uint32_t pos = 0;
        for (int i = 0; i < 100; i++) {
            if (HK_CANManager::LOG_BUFFER_SIZE - pos < 19) {
                pos = 0;
            }
            pos += 16;
            mgr->log_text(HK_CANManager::LOG_INFO, "T", "line %02d", i);
        }
        // 63 lines fill 1008 bytes (16 left < 19): line 63 is at 0 again, and
        // lines 63..99 (37 lines, 592 bytes) are what the log holds.
        ASSERT_EQ(pos, 37u * 16u);
        std::string expected;
        for (int i = 63; i < 100; i++) {
            char line[32];
            snprintf(line, sizeof(line), "\nT INFO :line %02d", i);
            expected += line;
        }
        EXPECT_EQ(log(), expected);
    });
}

TEST_F(Manager, TextLongerThanItsEstimateStopsAtTheEnd)
{
    on_board([&] {
        configure(0, 0);
        mgr->init();
        // The format is short, the text it expands to is not: the position
        // must stop inside the 1024 bytes (ASan watches the buffer's end).
        const std::string big(3000, 'x');
        // The first round writes from 0 and leaves the position at the end; in the next two too
        // little room remains, so the line starts at 0 again and gives the same text.
        for (int i = 0; i < 3; i++) {
            mgr->log_text(HK_CANManager::LOG_ERROR, "T", "%s", big.c_str());
            const std::string l = log();
            // 1024 bytes less the terminating null: 10 for the prefix and 1013 of the 3000 x
            // characters.
            EXPECT_EQ(l.size(), 1023u);
            EXPECT_EQ(l.substr(0, 10), "\nT ERROR :");
            EXPECT_EQ(l.find_first_not_of('x', 10), std::string::npos);
        }
        mgr->log_text(HK_CANManager::LOG_ERROR, "T", "after");
        EXPECT_EQ(log(), "\nT ERROR :after");
    });
}

TEST_F(Manager, ClaimingTheSlot)
{
    on_board([&] {
        struct Case {
            int8_t driver;
            int8_t protocol;
            uint8_t claimed_protocol;
            bool created_first;
            bool accepted;
        } cases[] = {
            {1, HK_CAN::Benewake, HK_CAN::Benewake, false, true},
            {0, HK_CAN::Benewake, HK_CAN::Benewake, false, false}, // CAN off
            {1, HK_CAN::Benewake, HK_CAN::NRA24, false, false},    // other protocol
            {1, HK_CAN::DroneCAN, HK_CAN::DroneCAN, true, false},  // slot taken
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.driver) << "/" << int(c.protocol) << "/"
                                            << int(c.claimed_protocol));
            TearDown();
            SetUp();
            configure(c.driver, c.protocol);
            // DroneCAN fills its slot during init(), which is what makes the last case a taken
            // slot.
            if (c.created_first) {
                mgr->next_driver.reset(new FakeDriver());
            }
            mgr->init();
            FakeDriver claimer;
            EXPECT_EQ(mgr->register_driver(HK_CAN::Protocol(c.claimed_protocol), &claimer),
                      c.accepted);
            // An accepted claim initialises the driver at once, with the interface that init() had
            // started; a refused claimer is left untouched.
            EXPECT_EQ(claimer.init_calls, c.accepted ? 1 : 0);
            if (c.accepted) {
                EXPECT_EQ(claimer.iface, &iface);
                EXPECT_EQ(mgr->get_driver(0), &claimer);
                EXPECT_EQ(mgr->get_num_drivers(), 1);
                // A second claim finds the slot taken.
                FakeDriver second;
                EXPECT_FALSE(mgr->register_driver(HK_CAN::Protocol(c.claimed_protocol), &second));
                mgr.reset(); // before the claimer goes
            }
        }
    });
}

} // namespace
} // namespace can_test
