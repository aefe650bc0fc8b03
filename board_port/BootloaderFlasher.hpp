// ChibiOS::BootloaderFlasher: replaces the separate bootloader in flash
// page 0 with the copy built into the firmware.
//
// The bootloader owns page 0 alone (16 KB); pages 1 and 2 hold the
// parameter store and must never be touched, so an image that does not fit
// page 0 is refused before anything is erased. The image is written in
// 32-byte units with the last unit padded with 0xFF, never reading past
// the image. Before erasing, the old bootloader is copied to RAM; a write
// that keeps failing is retried (each retry erases the page again, as a
// half-written page cannot be written over), and after the last failure the
// old bootloader is written back, so the board is never left without one.
// When no RAM can be had for that copy, the update does not start.
//
// Main thread: it blocks for seconds (each erase and write declares an
// expected delay through the scheduler it is given, and ends it when the
// step is over). Messages go to the
// text sink at severity 6 (info).
#pragma once

#include "hal/Flash.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Util.hpp"

#include <cstdint>

namespace ChibiOS {

class BootloaderFlasher {
public:
    static constexpr uint32_t BOOTLOADER_PAGE = 0;
    static constexpr uint32_t WRITE_UNIT_BYTES = 32;
    static constexpr uint8_t MAX_ATTEMPTS = 10;
    static constexpr uint32_t EXPECTED_DELAY_MS = 1000;
    static constexpr uint16_t RETRY_PAUSE_MS = 100;

    // One message line; severity 6.
    using TextFn = void (*)(void *ctx, const char *text);

    // flash and scheduler are borrowed; scheduler may be null (no delays
    // declared, no pause between attempts).
    BootloaderFlasher(HK_HAL::Flash &flash, HK_HAL::Scheduler *scheduler, TextFn text, void *ctx);

    // Writes image (size bytes, borrowed) named name into page 0.
    // NO_CHANGE when page 0 already holds it; OK once written and read
    // back; FAIL when it does not fit, the erase fails, no RAM can hold the
    // old bootloader, or every write attempt failed (the old bootloader is
    // then back in place when it could be rewritten).
    HK_HAL::Util::FlashBootloader flash(const char *name, const uint8_t *image, uint32_t size);

private:
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool page_holds(const uint8_t *image, uint32_t size);
    bool write_image(const uint8_t *image, uint32_t size);
    bool erase_page();

    HK_HAL::Flash &_flash;
    HK_HAL::Scheduler *_scheduler;
    TextFn _text;
    void *_ctx;
};

} // namespace ChibiOS
