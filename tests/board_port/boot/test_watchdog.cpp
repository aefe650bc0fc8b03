// Reset life-cycle on the simulated chip: a main loop that stops patting
// is reset by the watchdog about 2.05 s later; the next boot reports the
// watchdog reset, restores the persistent data and logs the previous run's
// record; faults and reboots leave the right trace for the next boot.
#include "board_port/faults.hpp"
#include "board_port/stm32_util.hpp"
#include "sim/board/FaultInjection.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

namespace board_test {
namespace {

using ResetKind = sim::ChipModel::ResetKind;
constexpr uint32_t WATCHDOG_OPTION = ChibiOS::BoardServices::BRD_OPTIONS_WATCHDOG;
constexpr uint32_t WATCHDOG_RESET_ERROR = uint32_t(HK_InternalError::error_t::watchdog_rst);

// The chip object outlives each run, so its reset flags and backup registers carry over and a
// second boot() in the same test acts as the start after the reset. Virtual time begins again at
// zero with each boot(). A callback stays installed until it is replaced, so a stalling loop has
// to be exchanged before a run that should not stall.
class WatchdogTest : public BoardFixture {
protected:
    // Refreshed on each loop, so after a stall it holds the time just before the loop stopped
    // returning, within milliseconds of the last pat.
    uint64_t last_loop_us = 0;

    // A vehicle that arms, stores a home position and then, stop_after_ms
    // into the loop, stops returning from loop() (no more pats).
    void stall_after(uint32_t stop_after_ms, bool arm)
    {
        vehicle.on_setup = [this, arm] {
            hal.util->persistent_data.home_lat = -353632610;
            hal.util->persistent_data.waypoint_num = 7;
            if (arm) {
                hal.util->set_soft_armed(true);
            }
        };
        vehicle.on_loop = [this, stop_after_ms] {
            chThdSleepMilliseconds(1);
            last_loop_us = HK_HostKernel::now_us();
            if (HK_HostKernel::now_us() >= uint64_t(stop_after_ms) * 1000u) {
                // The main thread sleeps instead of spinning, so the other threads keep running
                // and the reset shows that their activity does not stand in for the loop's pats.
                for (;;) {
                    chThdSleepMilliseconds(100);
                }
            }
        };
    }
};

TEST_F(WatchdogTest, StoppedPatsResetTheBoardAndTheNextBootRestores)
{
    // Chosen before boot(), since start-up decides from it whether the watchdog runs and the data
    // is saved.
    services.options = WATCHDOG_OPTION;
    stall_after(1000, true);
    const HK_HostKernel::RunResult first = boot(10000000);
    EXPECT_EQ(first, HK_HostKernel::RunResult::STOPPED);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], ResetKind::WATCHDOG);
    // 4096 counts of LSI/16 after the last pat: 2.048 s.
    EXPECT_GE(reset_times_us[0] - last_loop_us, 2040000u);
    // The LSI runs at a nominal 32 kHz, so 4096 x 16 / 32000 gives 2.048 s. The margin covers the
    // few milliseconds between last_loop_us and the final pat.
    EXPECT_LE(reset_times_us[0] - last_loop_us, 2060000u);
    EXPECT_NE(chip.reset_flags() & stm32::RCC_CSR_IWDGRSTF, 0u);

    // Next boot: a disarmed vehicle that does not stall.
    bool restored_in_setup = false;
    int32_t home_in_setup = 0;
    vehicle.on_setup = [&] {
        // Read inside setup() to show that the restore is complete before the vehicle code runs.
        restored_in_setup = hal.util->was_watchdog_reset();
        home_in_setup = hal.util->persistent_data.home_lat;
    };
    vehicle.on_loop = [] { chThdSleepMilliseconds(1); };
    services.wdog.clear();
    boot(2500000);
    // Still the one reset from the first run: the list was not cleared and this boot adds none.
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_TRUE(restored_in_setup);
    EXPECT_EQ(home_in_setup, -353632610);
    // last_persistent_data keeps what the previous run left, while persistent_data is the live
    // copy that this run goes on changing.
    EXPECT_EQ(util().last_persistent_data.home_lat, -353632610);
    EXPECT_EQ(util().last_persistent_data.waypoint_num, 7);
    EXPECT_EQ(util().last_persistent_data.armed, 1);
    EXPECT_NE(HK::internalerror().errors() & WATCHDOG_RESET_ERROR, 0u);
    // The reset flags were read and cleared at start.
    EXPECT_EQ(chip.reset_flags(), 0u);
    // The firmware keeps its own copy of the flags, so the cause can still be asked for after the
    // chip's register is cleared.
    EXPECT_NE(stm32_reset_reason() & stm32::RCC_CSR_IWDGRSTF, 0u);
    // WDOG records every 1.1 s, the first on the monitor's 11th pass (its
    // loop starts with the first 100 ms poll after start-up).
    ASSERT_EQ(services.wdog.size(), 2u);
    EXPECT_GE(services.wdog_times_us[0], 1100000u);
    EXPECT_LE(services.wdog_times_us[0], 1210000u);
    EXPECT_EQ(services.wdog[0].internal_errors, util().last_persistent_data.internal_errors);
}

TEST_F(WatchdogTest, ArmedFlagTracksTheRunAfterAWatchdogReset)
{
    // Run 1: armed, stalls, reset. Run 2: the vehicle disarms during the
    // run and stalls again. Run 3 must find "disarmed", not the first
    // run's stale "armed".
    services.options = WATCHDOG_OPTION;
    stall_after(500, true);
    boot(10000000);
    ASSERT_EQ(resets.size(), 1u);

    // Starts as neither 0 nor 1, so the check fails if the disarm never happened.
    uint8_t armed_after_disarm = 0xFF;
    vehicle.on_setup = [&] { hal.util->set_soft_armed(true); };
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(1);
        // Asking for the armed state makes the disarm happen once, about 300 ms before the stall
        // begins.
        if (HK_HostKernel::now_us() > 300000 && hal.util->get_soft_armed()) {
            hal.util->set_soft_armed(false);
            armed_after_disarm = hal.util->persistent_data.armed;
        }
        if (HK_HostKernel::now_us() > 600000) {
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        }
    };
    boot(10000000);
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(util().last_persistent_data.armed, 1); // the first run's, for start-up decisions
    EXPECT_EQ(armed_after_disarm, 0);

    vehicle.on_setup = nullptr;
    vehicle.on_loop = nullptr;
    boot(200000);
    // The cause is still the watchdog, now from the second run's stall, and the flag below is the
    // one that run ended with.
    EXPECT_TRUE(util().was_watchdog_reset());
    EXPECT_EQ(util().last_persistent_data.armed, 0);
}

TEST_F(WatchdogTest, SafetyStateFollowsTheRunAfterAWatchdogReset)
{
    services.options = WATCHDOG_OPTION;
    stall_after(500, false);
    // Assigned after stall_after() so that only its stalling loop is kept and its setup() is
    // replaced.
    vehicle.on_setup = [] {
        static_cast<ChibiOS::Util *>(hal.util)->set_persistent_safety_state(
            HK_HAL::Util::SAFETY_ARMED);
    };
    boot(10000000);
    ASSERT_EQ(resets.size(), 1u);
    stall_after(500, false);
    vehicle.on_setup = [] {
        static_cast<ChibiOS::Util *>(hal.util)->set_persistent_safety_state(
            HK_HAL::Util::SAFETY_DISARMED);
    };
    boot(10000000);
    ASSERT_EQ(resets.size(), 2u);
    // During the second run this is still the first run's state; the second run's own value
    // appears only after the next boot.
    EXPECT_EQ(util().last_persistent_data.safety_state, HK_HAL::Util::SAFETY_ARMED);
    vehicle.on_setup = nullptr;
    vehicle.on_loop = nullptr;
    boot(200000);
    EXPECT_EQ(util().last_persistent_data.safety_state, HK_HAL::Util::SAFETY_DISARMED);
}

TEST_F(WatchdogTest, WithoutTheOptionNothingIsSavedOrReset)
{
    services.options = 0;
    stall_after(500, true);
    // Four seconds is long enough to tell: with the watchdog running, a stall at 0.5 s would bring
    // a reset at about 2.55 s.
    boot(4000000);
    EXPECT_TRUE(resets.empty());
    EXPECT_FALSE(chip.watchdog_running());
    // Register 0 is left out because it holds the boot word; the saved data starts at register 1.
    for (uint8_t i = 1; i < stm32::RTC_BKP_COUNT; i++) {
        EXPECT_EQ(chip.backup_register(i), 0u) << int(i);
    }
}

TEST_F(WatchdogTest, HardFaultIsRecordedAndReportedAfterTheReset)
{
    services.options = WATCHDOG_OPTION;
    struct Victim {
        // A thread with its own name and priority, so the record can be told from one taken on the
        // main thread.
        void body()
        {
            for (;;) {
                chThdSleepMilliseconds(5);
            }
        }
    } victim;
    bool injected = false;
    vehicle.on_setup = [&] {
        hal.scheduler->thread_create(FUNCTOR_BIND(&victim, &Victim::body, void), "victim", 1024,
                                     HK_HAL::Scheduler::PRIORITY_CAN, 0);
    };
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(1);
        if (!injected && HK_HostKernel::now_us() > 300000) {
            // Returns whether a thread of that name was found. The flag stops further injections
            // should the loop still come round.
            injected = sim::inject_fault_on_thread("victim", HK_FaultKind::HARD_FAULT, 0xDEADBEE0u);
            EXPECT_TRUE(injected);
        }
    };
    boot(10000000);
    ASSERT_EQ(resets.size(), 1u);
    // The fault itself does not restart the chip: the pats stop and the watchdog does it.
    EXPECT_EQ(resets[0], ResetKind::WATCHDOG);

    vehicle.on_setup = nullptr;
    vehicle.on_loop = nullptr;
    // 1.5 s is enough to reach the first WDOG record at about 1.1 s.
    boot(1500000);
    const HK_HAL::Util::PersistentData &last = util().last_persistent_data;
    EXPECT_EQ(last.fault_line, FAULT_LINE_HARD);
    // 3 is the Cortex-M exception number of a hard fault.
    EXPECT_EQ(last.fault_type, 3);
    EXPECT_EQ(last.fault_addr, 0xDEADBEE0u);
    EXPECT_EQ(last.fault_thd_prio, 178);
    // The field holds four characters and no terminator, so the length is given and "victim" is
    // stored as "vict".
    EXPECT_EQ(std::string(last.thread_name4, 4), "vict");
    ASSERT_FALSE(services.wdog.empty());
    EXPECT_EQ(services.wdog[0].fault_line, FAULT_LINE_HARD);
    EXPECT_EQ(std::string(services.wdog[0].thread_name4, 4), "vict");
}

TEST_F(WatchdogTest, SecondFaultKeepsTheFirstFaultsFields)
{
    services.options = WATCHDOG_OPTION;
    struct Case {
        uint16_t line;
        uint8_t type;
        uint32_t addr;
    };
    const Case faults[] = {{FAULT_LINE_USAGE, 6, 0x100}, {FAULT_LINE_MEMORY, 4, 0x200}};
    // Two different faults one after the other: later ones are often a result of the first, so the
    // first record has to stay.
    vehicle.on_setup = [&] {
        for (const Case &f : faults) {
            save_fault_watchdog(f.line, f.type, f.addr, 0x6, 0x08001235);
        }
    };
    boot(50000);
    const HK_HAL::Util::PersistentData &pd = util().persistent_data;
    EXPECT_EQ(pd.fault_line, FAULT_LINE_USAGE);
    EXPECT_EQ(pd.fault_type, 6);
    EXPECT_EQ(pd.fault_addr, 0x100u);
    EXPECT_EQ(pd.fault_lr, 0x08001235u);
    // The name is taken from the calling thread, which during setup() is still called "main".
    EXPECT_EQ(std::string(pd.thread_name4, 4), "main");
    // Saved to the backup registers at once (fault address is word 6, at
    // register 7).
    EXPECT_EQ(chip.backup_register(7), 0x100u);
}

TEST_F(WatchdogTest, StackOverflowWhileDisarmedStopsWithItsMessage)
{
    struct Victim {
        void body()
        {
            for (;;) {
                chThdSleepMilliseconds(5);
            }
        }
    } victim;
    vehicle.on_setup = [&] {
        hal.scheduler->thread_create(FUNCTOR_BIND(&victim, &Victim::body, void), "stacky", 1024,
                                     HK_HAL::Scheduler::PRIORITY_IO, 0);
    };
    bool injected = false;
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(1);
        if (!injected) {
            injected = sim::inject_fault_on_thread("stacky", HK_FaultKind::STACK_OVERFLOW);
            EXPECT_TRUE(injected);
            // A name that no thread bears is refused rather than hitting some other thread.
            EXPECT_FALSE(sim::inject_fault_on_thread("nobody", HK_FaultKind::HARD_FAULT));
        }
    };
    boot(200000);
    EXPECT_GE(console_count("stack overflow stacky\n"), 2u);
    // There has been no reset, so the record is still in the live persistent_data and not in
    // last_persistent_data.
    EXPECT_EQ(util().persistent_data.fault_type, HK_InternalError::FAULT_TYPE_STACK_OVERFLOW);
    EXPECT_EQ(std::string(util().persistent_data.thread_name4, 4), "stac");
    EXPECT_NE(HK::internalerror().errors() & uint32_t(HK_InternalError::error_t::stack_ovrflw), 0u);
}

TEST_F(WatchdogTest, RebootIsASoftwareResetWithTheBootWord)
{
    struct Case {
        bool hold;
        uint32_t word;
    };
    const Case cases[] = {{false, 0x484B4232u}, {true, 0x484B4231u}};
    for (const Case &c : cases) {
        // Both cases share one fixture, so the reset list and the call counter start afresh for
        // each.
        resets.clear();
        services.safety_on_calls = 0;
        vehicle.on_setup = nullptr;
        vehicle.on_loop = [&] {
            chThdSleepMilliseconds(10);
            hal.scheduler->reboot(c.hold);
        };
        boot(1000000);
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0], ResetKind::SOFTWARE);
        // The two words differ only in the last digit, 2 for a plain reboot and 1 when held; the
        // backup register carries the choice across the reset.
        EXPECT_EQ(chip.backup_register(0), c.word);
        EXPECT_EQ(services.safety_on_calls, 1);
        EXPECT_EQ(services.unmount_calls > 0, true);

        vehicle.on_loop = nullptr;
        boot(20000);
        EXPECT_NE(stm32_reset_reason() & stm32::RCC_CSR_SFTRSTF, 0u);
        // A software reset must not pass for a watchdog reset, which would bring back the previous
        // run's state.
        EXPECT_FALSE(util().was_watchdog_reset());
    }
}

// A reboot puts live outputs back into safety before the reset (the board's
// own output driver, as the default services leave it).
TEST_F(WatchdogTest, RebootForcesTheOutputsIntoSafety)
{
    uint8_t before = 0;
    uint8_t at_reset = 0;
    // Replaces the fixture's handler to read the safety state at the moment of the reset. It
    // therefore has to record the kind and stop the run itself.
    chip.set_reset_handler([&](sim::ChipModel::ResetKind kind) {
        resets.push_back(kind);
        at_reset = board().board_rcout()._safety_switch_state();
        HK_HostKernel::request_stop();
    });
    vehicle.on_setup = [&] {
        // The driver is initialised and safety is forced off before the first reading, so the
        // reboot has live outputs to turn off.
        hal.rcout->init();
        hal.rcout->force_safety_off();
        before = board().board_rcout()._safety_switch_state();
    };
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(10);
        hal.scheduler->reboot(false);
    };
    boot(1000000);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(before, 2u) << "safety off while running";
    EXPECT_EQ(at_reset, 1u) << "safety on when the reset came";
}

} // namespace
} // namespace board_test
