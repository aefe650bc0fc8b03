/*
 * Replaces the contents of flash page 0 and verifies them by reading the page back. flash() checks
 * the size, stops early if the page already matches, copies the old page to the heap, then erases,
 * writes and compares in a bounded number of attempts. If all of them fail, it writes the copy
 * back. The copy must be complete before the first erase, because afterwards the heap holds the
 * only old image.
 */
#include "board_port/BootloaderFlasher.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace ChibiOS {

namespace {

// Flash is memory-mapped, so a flash address can be read directly as a pointer.
const uint8_t *flash_ptr(uint32_t addr)
{
    return reinterpret_cast<const uint8_t *>(uintptr_t(addr));
}

// Declares an expected delay through the scheduler (when there is one) for
// the rest of a scope: each erase or write step ends what it declared.
class StepDelay {
public:
    StepDelay(HK_HAL::Scheduler *scheduler, uint32_t ms) : _scheduler(scheduler)
    {
        if (_scheduler != nullptr) {
            _scheduler->expect_delay_ms(ms);
        }
    }
    ~StepDelay()
    {
        if (_scheduler != nullptr) {
            _scheduler->expect_delay_ms(0);
        }
    }
    // A copy would end the declared delay a second time, from its own destructor.
    StepDelay(const StepDelay &) = delete;
    StepDelay &operator=(const StepDelay &) = delete;

private:
    HK_HAL::Scheduler *_scheduler;
};

} // namespace

BootloaderFlasher::BootloaderFlasher(HK_HAL::Flash &flash, HK_HAL::Scheduler *scheduler,
                                     TextFn text, void *ctx)
    : _flash(flash), _scheduler(scheduler), _text(text), _ctx(ctx)
{
}

void BootloaderFlasher::say(const char *fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    (void)HK_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (_text != nullptr) {
        _text(_ctx, buf);
    }
}

// The image padded with 0xFF to whole write units, as page 0 would hold it.
bool BootloaderFlasher::page_holds(const uint8_t *image, uint32_t size)
{
    const uint8_t *page = flash_ptr(_flash.getpageaddr(BOOTLOADER_PAGE));
    if (memcmp(page, image, size) != 0) {
        return false;
    }
    // Rounds up to whole units: 100 bytes become 128, and bytes 100 to 127 must then be 0xFF, just
    // as write_image() pads them.
    const uint32_t padded = (size + WRITE_UNIT_BYTES - 1) / WRITE_UNIT_BYTES * WRITE_UNIT_BYTES;
    for (uint32_t i = size; i < padded; i++) {
        if (page[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

bool BootloaderFlasher::erase_page()
{
    // The object needs a name: an unnamed temporary would be destroyed at once and end the delay
    // before the erase. As it stands, the destructor runs after erasepage() has returned.
    const StepDelay step(_scheduler, EXPECTED_DELAY_MS);
    return _flash.erasepage(BOOTLOADER_PAGE);
}

bool BootloaderFlasher::write_image(const uint8_t *image, uint32_t size)
{
    const uint32_t base = _flash.getpageaddr(BOOTLOADER_PAGE);
    // Splits the image at the last full unit: of 100 bytes, 96 are written straight from the image
    // and the other 4 go through the padded buffer.
    const uint32_t whole = size / WRITE_UNIT_BYTES * WRITE_UNIT_BYTES;
    const StepDelay step(_scheduler, EXPECTED_DELAY_MS);
    // An image shorter than one unit has no whole part, so this write is skipped.
    if (whole > 0 && !_flash.write(base, image, whole)) {
        return false;
    }
    if (whole < size) {
        uint8_t last[WRITE_UNIT_BYTES];
        memset(last, 0xFF, sizeof(last));
        memcpy(last, image + whole, size - whole);
        if (!_flash.write(base + whole, last, sizeof(last))) {
            return false;
        }
    }
    return true;
}

HK_HAL::Util::FlashBootloader BootloaderFlasher::flash(const char *name, const uint8_t *image,
                                                       uint32_t size)
{
    using Result = HK_HAL::Util::FlashBootloader;
    const uint32_t page_size = _flash.getpagesize(BOOTLOADER_PAGE);
    const uint32_t padded = (size + WRITE_UNIT_BYTES - 1) / WRITE_UNIT_BYTES * WRITE_UNIT_BYTES;
    // Compares the padded size, because the last unit is written in full. With a 16384-byte page,
    // 16370 bytes pad to 16384 and fit, while 16385 pad to 16416 and are refused.
    if (page_size == 0 || padded > page_size || size == 0) {
        say("Bootloader too large (%u > %u)\n", unsigned(size), unsigned(page_size));
        return Result::FAIL;
    }
    if (page_holds(image, size)) {
        say("Bootloader up-to-date\n");
        return Result::NO_CHANGE;
    }
    // The old bootloader, to put back if the new one cannot be written.
    uint8_t *old = static_cast<uint8_t *>(calloc(page_size, 1));
    if (old == nullptr) {
        say("No memory to keep the old bootloader\n");
        return Result::FAIL;
    }
    memcpy(old, flash_ptr(_flash.getpageaddr(BOOTLOADER_PAGE)), page_size);

    say("Erasing\n");
    // A failure here returns at once, with no retry and no write-back.
    if (!erase_page()) {
        say("Erase %u failed\n", unsigned(BOOTLOADER_PAGE));
        free(old);
        return Result::FAIL;
    }
    say("Flashing %s @%08x\n", name, unsigned(_flash.getpageaddr(BOOTLOADER_PAGE)));
    // The flash stays unlocked across all attempts and the write-back. Leave the code below only
    // by falling through to the matching call with false, which is why the loop uses break and not
    // return.
    _flash.keep_unlocked(true);
    Result result = Result::FAIL;
    for (uint8_t attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
        // Attempt 1 uses the page erased above. A failed erase later on uses up its attempt
        // without a message or pause.
        if (attempt > 1 && !erase_page()) {
            continue;
        }
        // A write that reports success counts only once the page compares equal to the image.
        if (write_image(image, size) && page_holds(image, size)) {
            say("Flash OK\n");
            result = Result::OK;
            break;
        }
        say("Flash failed! (attempt=%u/%u)\n", unsigned(attempt), unsigned(MAX_ATTEMPTS));
        if (_scheduler != nullptr) {
            _scheduler->delay(RETRY_PAUSE_MS);
        }
    }
    if (result != Result::OK) {
        say("Flash failed after %u attempts\n", unsigned(MAX_ATTEMPTS));
        bool restored = false;
        for (uint8_t attempt = 1; attempt <= MAX_ATTEMPTS && !restored; attempt++) {
            // Writes back the full page, as the copy covers all of it whatever the old image's
            // length. A failed erase skips the write and moves to the next attempt.
            restored = erase_page() && write_image(old, page_size);
        }
        say(restored ? "Old bootloader restored\n" : "Old bootloader could not be restored\n");
    }
    _flash.keep_unlocked(false);
    free(old);
    return result;
}

} // namespace ChibiOS
