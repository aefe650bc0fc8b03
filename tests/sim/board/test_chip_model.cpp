// The simulated chip's reset flags, backup domain, watchdog and reset
// request, and its backup state file.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/ChipModel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using stm32::BoardReg;
using ResetKind = sim::ChipModel::ResetKind;

// Keeps one chip across several kernel runs and notes each reset it reports, with the kernel time
// at which it came. The handler only records, so a test goes on after a reset and can look at the
// flags left behind.
class ChipModelTest : public ::testing::Test {
protected:
    sim::ChipModel chip;
    std::vector<ResetKind> resets;
    std::vector<uint64_t> reset_times_us;

    void SetUp() override
    {
        chip.set_reset_handler([this](ResetKind kind) {
            resets.push_back(kind);
            reset_times_us.push_back(HK_HostKernel::now_us());
        });
    }

    // Runs fn on the kernel's main thread, then lets duration_us pass.
    void on_kernel(uint64_t duration_us, const std::function<void()> &fn)
    {
        HK_HostKernel::Options opts;
        opts.duration_us = duration_us;
        // The code under test returns long before a watchdog expires; the run has to go on for its
        // full duration to see the reset.
        opts.stop_when_main_returns = false;
        HK_HostKernel::run(opts, fn);
    }

    // The order matters: PR and RLR take a write only after the unlock key, and the start key
    // closes them again.
    void start_watchdog(uint32_t pr, uint32_t rlr)
    {
        chip.reg_write(BoardReg::IWDG_KR, stm32::IWDG_KEY_UNLOCK);
        chip.reg_write(BoardReg::IWDG_PR, pr);
        chip.reg_write(BoardReg::IWDG_RLR, rlr);
        chip.reg_write(BoardReg::IWDG_KR, stm32::IWDG_KEY_START);
    }

    std::string temp_path(const char *name) const
    {
        return std::string("/tmp/hk_chip_") + std::to_string(getpid()) + "_" + name;
    }
};

TEST_F(ChipModelTest, WatchdogPeriodFollowsPrescalerAndReload)
{
    struct Case {
        uint32_t pr;
        uint32_t rlr;
        uint64_t period_us;
    };
    // The period is 4 * 2^pr * (rlr + 1) ticks of a 32 kHz clock. Divider 16 with 4095 gives 16 *
    // 4096 / 32000 s = 2.048 s; pr 0 divides by 4 and gives 0.512 s; pr 6 divides by 256 and gives
    // 32.768 s.
    const Case cases[] = {
        {stm32::IWDG_PR_DIV16, 4095, 2048000}, // the board's setting
        {0, 4095, 512000},
        {stm32::IWDG_PR_DIV16, 0, 500},
        {6, 4095, 32768000},
    };
    for (const Case &c : cases) {
        resets.clear();
        reset_times_us.clear();
        // Drops the watchdog flag and the stopped state that the case before left in the shared
        // chip.
        chip.power_on();
        // The extra second also shows that the watchdog fires once: with the 500 us period a
        // repeat would leave many more entries than one.
        on_kernel(c.period_us + 1000000, [&] { start_watchdog(c.pr, c.rlr); });
        ASSERT_EQ(resets.size(), 1u) << c.pr << " " << c.rlr;
        EXPECT_EQ(resets[0], ResetKind::WATCHDOG);
        EXPECT_EQ(reset_times_us[0], c.period_us) << c.pr << " " << c.rlr;
        // The watchdog flag joins the power-on flags, which stay set until they are cleared on
        // request.
        EXPECT_EQ(chip.reset_flags(),
                  stm32::RCC_CSR_PORRSTF | stm32::RCC_CSR_PINRSTF | stm32::RCC_CSR_IWDGRSTF);
    }
}

TEST_F(ChipModelTest, ReloadPostponesAndNothingStopsTheWatchdog)
{
    on_kernel(6000000, [&] {
        start_watchdog(stm32::IWDG_PR_DIV16, 4095);
        for (int i = 0; i < 3; i++) {
            chThdSleepMilliseconds(1000);
            chip.reg_write(BoardReg::IWDG_KR, stm32::IWDG_KEY_RELOAD);
        }
        // No key stops it; prescaler writes without the unlock are ignored.
        chip.reg_write(BoardReg::IWDG_KR, 0);
        chip.reg_write(BoardReg::IWDG_PR, 0);
        // These values would mean a period of 4 * 11 / 32000 s, about 1.4 ms, far from the time
        // expected below.
        chip.reg_write(BoardReg::IWDG_RLR, 10);
    });
    ASSERT_EQ(resets.size(), 1u);
    // The last reload comes at 3 s and a full period of 2.048 s follows, inside the 6 s run.
    EXPECT_EQ(reset_times_us[0], 3000000u + 2048000u);
    EXPECT_FALSE(chip.watchdog_running());
    EXPECT_TRUE(chip.reset_taken());
}

TEST_F(ChipModelTest, ResetRequestNeedsTheKeyAndKeepsPriorityGrouping)
{
    on_kernel(1000, [&] {
        chip.reg_write(BoardReg::SCB_AIRCR, stm32::SCB_AIRCR_SYSRESETREQ); // no key
        // Checked inside the run, before the valid request, so that a reset caused by the keyless
        // write can't pass for the later one.
        EXPECT_TRUE(resets.empty());
        chip.reg_write(BoardReg::SCB_AIRCR, stm32::SCB_AIRCR_VECTKEY | (5u << 8));
        // The mask leaves out the upper half of the register, which does not read back as the key
        // that was written.
        EXPECT_EQ(chip.reg_read(BoardReg::SCB_AIRCR) & stm32::SCB_AIRCR_PRIGROUP_MASK, 5u << 8);
        chip.reg_write(BoardReg::SCB_AIRCR,
                       stm32::SCB_AIRCR_VECTKEY | stm32::SCB_AIRCR_SYSRESETREQ);
    });
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], ResetKind::SOFTWARE);
    EXPECT_NE(chip.reset_flags() & stm32::RCC_CSR_SFTRSTF, 0u);
    // RMVF clears the flags.
    chip.reg_write(BoardReg::RCC_CSR, stm32::RCC_CSR_RMVF);
    // The power-on flags go too, not just the software reset flag.
    EXPECT_EQ(chip.reset_flags(), 0u);
}

TEST_F(ChipModelTest, BackupRegistersNeedWriteAccessAndSurviveAReset)
{
    chip.bkp_write(3, 0x1234); // backup domain closed
    EXPECT_EQ(chip.bkp_read(3), 0u);
    chip.reg_write(BoardReg::PWR_CR, stm32::PWR_CR_DBP);
    chip.bkp_write(3, 0x1234);
    chip.bkp_write(19, 0xCAFE);
    // Registers 0 to 19 exist, so 19 above is the last one that keeps a value.
    chip.bkp_write(20, 0xBAD); // past the last register: dropped
    EXPECT_EQ(chip.bkp_read(20), 0u);
    // A reset keeps the backup registers but closes write access; the power-on further down loses
    // their contents as well.
    chip.restart();
    EXPECT_EQ(chip.bkp_read(3), 0x1234u);
    EXPECT_EQ(chip.reg_read(BoardReg::PWR_CR), 0u); // closed again
    chip.power_on();
    EXPECT_EQ(chip.bkp_read(3), 0u);
}

TEST_F(ChipModelTest, BackupStateFileRoundTripsAndRejectsOthers)
{
    chip.reg_write(BoardReg::PWR_CR, stm32::PWR_CR_DBP);
    chip.bkp_write(0, 0x484B4232u);
    chip.bkp_write(1, 42);
    // The software reset gives the chip flags that a new one doesn't have, so the comparison after
    // loading proves that they came from the file.
    on_kernel(1000, [&] {
        chip.reg_write(BoardReg::SCB_AIRCR,
                       stm32::SCB_AIRCR_VECTKEY | stm32::SCB_AIRCR_SYSRESETREQ);
    });
    const std::string path = temp_path("backup.bin");
    std::string error;
    ASSERT_TRUE(chip.save(path, error)) << error;

    sim::ChipModel other;
    ASSERT_TRUE(other.load(path, error)) << error;
    EXPECT_EQ(other.bkp_read(0), 0x484B4232u);
    EXPECT_EQ(other.bkp_read(1), 42u);
    EXPECT_EQ(other.reset_flags(), chip.reset_flags());
    // The loaded chip starts fresh in this respect: the reset taken before saving is not carried
    // over.
    EXPECT_FALSE(other.reset_taken());

    struct Case {
        const char *name;
        std::string content;
    };
    const Case bad[] = {
        {"empty", ""},
        {"short", "HKBK"},
        {"text", std::string(96, 'x')},
        {"long", std::string(97, '\0')},
    };
    for (const Case &c : bad) {
        const std::string bad_path = temp_path(c.name);
        FILE *fp = fopen(bad_path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(c.content.data(), 1, c.content.size(), fp);
        fclose(fp);
        sim::ChipModel fresh;
        // Emptied so that the message checked below comes from this load and not from an earlier
        // case.
        error.clear();
        EXPECT_FALSE(fresh.load(bad_path, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // A rejected file leaves the chip with its plain power-on flags.
        EXPECT_EQ(fresh.reset_flags(), stm32::RCC_CSR_PORRSTF | stm32::RCC_CSR_PINRSTF) << c.name;
        unlink(bad_path.c_str());
    }
    sim::ChipModel missing;
    EXPECT_FALSE(missing.load(temp_path("missing"), error));
    unlink(path.c_str());
}

} // namespace
