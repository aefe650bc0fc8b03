// The bootloader update against a flash whose erases and writes can fail:
// what page 0 holds afterwards, and what was said.
#include "board_port/BootloaderFlasher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the bootloader flasher against two flash pages in host memory and checks the result, the
// page contents, the messages and the delay declarations. UpdateRun ties the parts together: go()
// builds a flasher on its fake flash and counting scheduler and collects the texts it reports. A
// test first fills page 0 and sets the failures it wants, then calls go(), then inspects the same
// UpdateRun. Page 1 is filled with 0xA5 so that a stray erase or write there shows up.
constexpr uint32_t PAGE_BYTES = 16384;

// Page 0 of 16 KB and page 1 of the parameter store, in host memory.
class FakeFlash : public HK_HAL::Flash {
public:
    std::vector<uint8_t> pages[2] = {std::vector<uint8_t>(PAGE_BYTES, 0xFF),
                                     std::vector<uint8_t>(PAGE_BYTES, 0xA5)};
    unsigned erases = 0;
    unsigned writes_to_fail = 0; // each failing write programs half, then fails
    bool erase_fails = false;
    bool unlocked = false;

    uint32_t getpageaddr(uint32_t page) override { return uint32_t(uintptr_t(pages[page].data())); }
    uint32_t getpagesize(uint32_t page) override { return page < 2 ? PAGE_BYTES : 0; }
    uint32_t getnumpages() override { return 2; }
    bool erasepage(uint32_t page) override
    {
        erases++;
        // A failing erase is counted but leaves the page as it was.
        if (erase_fails) {
            return false;
        }
        std::fill(pages[page].begin(), pages[page].end(), 0xFF);
        return true;
    }
    bool write(uint32_t addr, const void *buf, uint32_t count) override
    {
        for (auto &p : pages) {
            const uint32_t base = uint32_t(uintptr_t(p.data()));
            // The whole range must lie within one page; a write that crosses a page end matches
            // neither page and fails the test below.
            if (addr >= base && addr + count <= base + PAGE_BYTES) {
                const uint8_t *b = static_cast<const uint8_t *>(buf);
                // A failing write leaves the first half of the data behind, so a retry or a
                // restore meets a partly programmed page, not a blank one.
                const uint32_t n = writes_to_fail > 0 ? count / 2 : count;
                for (uint32_t i = 0; i < n; i++) {
                    // Writing over bytes that were not erased leaves the AND of old and new: 0x0F
                    // over 0xF0 gives 0x00. A missing erase therefore shows up in page_holds().
                    p[addr - base + i] &= b[i]; // flash only clears bits
                }
                if (writes_to_fail > 0) {
                    writes_to_fail--;
                    return false;
                }
                return true;
            }
        }
        ADD_FAILURE() << "write outside the two pages";
        return false;
    }
    // Remembers the last request, so a test can see whether the flash was locked again at the end.
    void keep_unlocked(bool set) override { unlocked = set; }
    bool ispageerased(uint32_t) override { return false; }
};

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; i++) {
        // Two seeds differ at every index: 3 and 11 give bytes 8 apart (mod 256), so an old image
        // cannot pass for a new one.
        v[i] = uint8_t(i * 7 + seed);
    }
    return v;
}

// Counts expected delays as the board scheduler nests them; everything
// else does nothing.
class CountingScheduler : public HK_HAL::Scheduler {
public:
    int nesting = 0;
    int declarations = 0;
    void expect_delay_ms(uint32_t ms) override
    {
        // A nonzero time opens a delay and zero closes the innermost one. A close with none open
        // is ignored, so nesting never goes below zero.
        if (ms > 0) {
            nesting++;
            declarations++;
        } else if (nesting > 0) {
            nesting--;
        }
    }
    void init() override {}
    void delay(uint16_t) override {}
    void delay_microseconds(uint16_t) override {}
    void delay_microseconds_boost(uint16_t) override {}
    bool in_expected_delay() const override { return nesting > 0; }
    void boost_end() override {}
    void register_timer_process(Functor<void>) override {}
    void register_io_process(Functor<void>) override {}
    void register_timer_failsafe(HK_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    void reboot(bool) override {}
    bool in_main_thread() const override { return true; }
    void *disable_interrupts_save() override { return nullptr; }
    void restore_interrupts(void *) override {}
    bool thread_create(Functor<void>, const char *, uint32_t, priority_base, int8_t) override
    {
        return false;
    }
};

struct UpdateRun {
    FakeFlash flash;
    CountingScheduler scheduler;
    std::vector<std::string> texts;
    HK_HAL::Util::FlashBootloader go(const std::vector<uint8_t> &image)
    {
        // The callback is a plain function without captures, so this UpdateRun travels as the
        // context pointer. Each text is stored as a std::string copy.
        ChibiOS::BootloaderFlasher f(
            flash, &scheduler,
            [](void *ctx, const char *t) { static_cast<UpdateRun *>(ctx)->texts.push_back(t); },
            this);
        return f.flash("bootloader.bin", image.data(), uint32_t(image.size()));
    }
    bool said(const std::string &t) const
    {
        for (const auto &s : texts) {
            // Compares whole messages, including the newline.
            if (s == t) {
                return true;
            }
        }
        return false;
    }
};

bool page_holds(const FakeFlash &flash, const std::vector<uint8_t> &image)
{
    for (size_t i = 0; i < PAGE_BYTES; i++) {
        // Past the image the page must read as erased. With the 1005-byte image, bytes 1005 to
        // 16383 must be 0xFF although the old bootloader reached byte 11999.
        const uint8_t want = i < image.size() ? image[i] : 0xFF;
        if (flash.pages[0][i] != want) {
            return false;
        }
    }
    return true;
}

using R = HK_HAL::Util::FlashBootloader;

TEST(BootloaderFlasherTest, Outcomes)
{
    const std::vector<uint8_t> old_boot = pattern(12000, 3);
    struct Case {
        const char *what;
        uint32_t size;
        unsigned writes_to_fail;
        bool erase_fails;
        R result;
        bool new_in_page; // else the old bootloader is there
        const char *message;
    };
    // Failures are used up one per attempt. Two of them make the third attempt succeed, so the
    // attempt=2/10 message is expected beside an OK result. Ten exhaust the attempts, and the
    // write that restores the old bootloader then succeeds.
    const Case cases[] = {
        {"the built-in size", 14304, 0, false, R::OK, true, "Flash OK\n"},
        {"a size that is no multiple of 32", 1005, 0, false, R::OK, true, "Flash OK\n"},
        {"exactly the page", PAGE_BYTES, 0, false, R::OK, true, "Flash OK\n"},
        {"two failed writes, then success", 14304, 2, false, R::OK, true,
         "Flash failed! (attempt=2/10)\n"},
        {"every write fails", 14304, 10, false, R::FAIL, false, "Old bootloader restored\n"},
        {"larger than the page", PAGE_BYTES + 1, 0, false, R::FAIL, false,
         "Bootloader too large (16385 > 16384)\n"},
        {"the erase fails", 14304, 0, true, R::FAIL, false, "Erase 0 failed\n"},
    };
    for (const Case &c : cases) {
        UpdateRun run;
        // Bytes from 12000 on keep their initial 0xFF, which page_holds() expects after a restore.
        for (size_t i = 0; i < old_boot.size(); i++) {
            run.flash.pages[0][i] = old_boot[i];
        }
        run.flash.writes_to_fail = c.writes_to_fail;
        const std::vector<uint8_t> image = pattern(c.size, 11);
        run.flash.erase_fails = c.erase_fails;
        EXPECT_EQ(run.go(image), c.result) << c.what;
        EXPECT_TRUE(run.said(c.message)) << c.what;
        if (!c.erase_fails) {
            EXPECT_EQ(page_holds(run.flash, c.new_in_page ? image : old_boot), true) << c.what;
        }
        EXPECT_EQ(run.flash.pages[1], std::vector<uint8_t>(PAGE_BYTES, 0xA5))
            << c.what << ": the parameter page is never touched";
        EXPECT_FALSE(run.flash.unlocked) << c.what;
        // Each erase and write declared its delay and ended it again.
        EXPECT_EQ(run.scheduler.declarations > 0, c.size <= PAGE_BYTES) << c.what;
        EXPECT_EQ(run.scheduler.nesting, 0) << c.what;
    }
}

TEST(BootloaderFlasherTest, AnIdenticalBootloaderErasesNothing)
{
    UpdateRun run;
    const std::vector<uint8_t> image = pattern(14304, 5);
    for (size_t i = 0; i < image.size(); i++) {
        run.flash.pages[0][i] = image[i];
    }
    // The page equals the image followed by 0xFF, so the flasher must find the match by comparing
    // and leave without an erase.
    EXPECT_EQ(run.go(image), R::NO_CHANGE);
    EXPECT_EQ(run.flash.erases, 0U);
    EXPECT_TRUE(run.said("Bootloader up-to-date\n"));
}

} // namespace
