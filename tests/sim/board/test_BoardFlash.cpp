// The simulator's flash kept in the state directory: the stored bytes of
// one run are there in the next, whatever way the first run ended.
#include "board_port/Flash.hpp"
#include "board_port/Storage.hpp"
#include "sim/board/BoardFlash.hpp"
#include "sim/board/StateDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Board services of a plain simulator run: the kernel's clock and mutex.
class RunServices : public ChibiOS::Storage::Services {
public:
    // The mutex must be initialised before the first take() locks it, so it is done here, ahead of
    // any storage that is handed these services.
    RunServices() { chMtxObjectInit(&_mutex); }
    uint32_t millis() override { return uint32_t(HK_HostKernel::now_us() / 1000); }
    void delay_ms(uint16_t ms) override { chThdSleepMilliseconds(ms); }
    void expect_delay_ms(uint32_t) override {}
    bool soft_armed() override { return false; }
    bool watchdog_reset_while_armed() override { return false; }
    uint32_t flash_getpageaddr(uint32_t page) override { return flash.getpageaddr(page); }
    bool flash_write(uint32_t addr, const void *data, uint32_t count) override
    {
        return flash.write(addr, data, count);
    }
    bool flash_erasepage(uint32_t page) override { return flash.erasepage(page); }
    // Reads bypass the flash member and go straight to the memory-mapped view of the chip, while
    // erases and writes go through the driver.
    const uint8_t *flash_memory(uint32_t addr) override { return stm32::flash_memory(addr); }
    void take() override { chMtxLock(&_mutex); }
    void give() override { chMtxUnlock(&_mutex); }
    void console(const char *) override {}
    void internal_error(uint32_t) override {}
    // A panic is recorded as a test failure and then returns, so the calling code carries on after
    // it.
    void panic(const char *message) override { ADD_FAILURE() << message; }

    ChibiOS::Flash flash;

private:
    mutex_t _mutex;
};

// One run of the simulated board over state_dir: body gets the storage.
void run_board(const std::string &state_dir, bool wipe,
               const std::function<void(ChibiOS::Storage &)> &body)
{
    // A failed ASSERT here returns from run_board only; the calling test goes on to its next
    // statement.
    std::string error;
    ASSERT_TRUE(sim::prepare_state_dir(state_dir, wipe, error)) << error;
    // Declared outside the kernel run so that the chip outlives the services and the storage made
    // inside it. It is destroyed when run_board returns, which lets the next call open the same
    // directory afresh.
    sim::BoardFlash flash;
    ASSERT_TRUE(flash.open(state_dir, error)) << error;
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        RunServices services;
        // Declared after services, so it is destroyed first and never holds a reference to
        // services that are gone.
        std::unique_ptr<ChibiOS::Storage> storage(new ChibiOS::Storage(services, nullptr));
        body(*storage);
    });
}

std::vector<uint8_t> pattern()
{
    std::vector<uint8_t> p(3000);
    for (size_t i = 0; i < p.size(); i++) {
        // The multiplier is odd, so the values repeat only every 256 bytes: 7, 38, 69 and so on,
        // with index 9 giving 286 - 256 = 30. A shifted or partly stored block therefore compares
        // unequal.
        p[i] = uint8_t(i * 31 + 7);
    }
    return p;
}

} // namespace

TEST(BoardFlash, StoredBytesOutliveTheRun)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/hk_state_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::vector<uint8_t> data = pattern();
    run_board(dir, false, [&](ChibiOS::Storage &storage) {
        storage.write_block(5000, data.data(), data.size());
        for (int i = 0; i < 400; i++) { // flush every line, 1 ms apart
            storage._timer_tick();
            chThdSleepMilliseconds(1);
        }
    });
    run_board(dir, false, [&](ChibiOS::Storage &storage) {
        std::vector<uint8_t> out(data.size());
        storage.read_block(out.data(), 5000, out.size());
        EXPECT_EQ(out, data);
    });
    run_board(dir, true, [&](ChibiOS::Storage &storage) { // --wipe
        // Starts at 1 so that a read which leaves the buffer untouched fails the check. The byte
        // stored earlier at 5000 was 7, so 0 also proves that the old contents are gone.
        uint8_t b = 1;
        storage.read_block(&b, 5000, 1);
        EXPECT_EQ(b, 0);
    });
    const std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(BoardFlash, UnusableImageIsReported)
{
    char dir[] = "/tmp/hk_state_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = sim::state_path(dir, sim::STATE_FLASH_FILE);
    FILE *f = fopen(image.c_str(), "w");
    fputs("not a flash image", f);
    fclose(f);
    sim::BoardFlash flash;
    std::string error;
    EXPECT_FALSE(flash.open(dir, error));
    EXPECT_NE(error.find("flash.bin"), std::string::npos) << error;
    // rmdir removes only an empty directory, so the image has to go first.
    unlink(image.c_str());
    rmdir(dir);
}
