// HK_BoardConfig: the board-level parameters (prefix "BRD_"), the board's
// part of the vehicle's start-up (drivers, clock, boot delay, SD card),
// the safety switch's initial state, and the two fatal error loops,
// config_error and allocation_error, which keep the board talking to
// ground stations instead of crashing, so a configuration can be fixed
// before a reboot.
//
// The vehicle owns the one object (HK::boardConfig()) and calls init() and
// init_safety() from its setup on the main thread. What the object needs of
// the rest of the system comes through Hooks, whose defaults are the board's
// own (HAL drivers, the file system, the console, the status-text sink);
// tests hand in their own. The board's drivers, below the core, read the
// parameters they need through ChibiOS::BoardSettings, which the object
// implements and installs.
#pragma once

#include "board_port/BoardSettings.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class HK_BoardConfig : public ChibiOS::BoardSettings {
public:
    // What the board configuration calls; every default is the board's.
    class Hooks {
    public:
        virtual ~Hooks() = default;
        // GPIO, then RC input, then the servo outputs.
        virtual void init_drivers();
        // The hardware clock (µs since 1970, as the board keeps it).
        virtual uint64_t hw_rtc_us();
        // The last reset was the watchdog's; the previous run's record.
        virtual bool watchdog_reset();
        virtual bool last_run_armed();
        virtual uint8_t last_run_safety_state();
        virtual bool armed();
        // 1 safety on, 2 safety off, 0 no switch.
        virtual uint8_t safety_state();
        virtual void force_safety_off();
        // One mount attempt of the SD card; true when mounted.
        virtual bool retry_mount();
        virtual void delay_ms(uint32_t ms);
        virtual void expect_delay_ms(uint32_t ms);
        virtual uint32_t millis();
        virtual void console_vprintf(const char *fmt, va_list ap);
        // To every ground-station link, at severity (2 critical, 6 info).
        virtual void send_text(uint8_t severity, const char *text);
        // Lets the ground-station links receive and send once.
        virtual void update_links();
    };

    static constexpr int8_t SD_SLOWDOWN_MAX = 32;
    static constexpr int8_t SD_SLOWDOWN_LAST_TRY = 7;
    static constexpr uint16_t WATCHDOG_ARMED_BOOT_DELAY_MS = 200;
    static constexpr uint32_t ERROR_REPORT_INTERVAL_MS = 5000;
    static constexpr uint32_t ERROR_LOOP_SLEEP_MS = 5;
    static constexpr size_t ERROR_FORMAT_BYTES = 52;
    static constexpr size_t ALLOCATION_FORMAT_BYTES = 64;

    // Builds the clock object, registers the singleton and installs it as
    // the board's settings (ChibiOS::BoardSettings); parameters take their
    // defaults. hooks (borrowed) null: the board's own.
    explicit HK_BoardConfig(Hooks *hooks = nullptr);
    ~HK_BoardConfig();
    HK_BoardConfig(const HK_BoardConfig &) = delete;
    HK_BoardConfig &operator=(const HK_BoardConfig &) = delete;

    // Start-up steps, after the parameters are loaded: a 16-bit
    // BRD_SERIAL_NUM of older stores carried over to its 32-bit form,
    // then drivers, clock, boot delay, SD card. Main thread.
    void init();
    // Safety switch start state; waits up to 21 x 20 ms for it. Main thread.
    void init_safety();
    // Whether a press of count (10 = a long press) may toggle safety.
    bool safety_button_handle_pressed(uint8_t press_count) override;
    // BRD_SD_SLOWDOWN limited to 0..SD_SLOWDOWN_MAX, as the card uses it.
    uint8_t sd_slowdown() const override;
    // BRD_SAFETY_MASK and BRD_ALT_CONFIG (negative: 0) as the board's
    // drivers read them.
    uint32_t safety_mask() const override { return uint32_t(_safety_mask.get()); }
    uint8_t alt_config() const override;

    // Never return: report "<title>: <message>" every 5 s on the console
    // and to the ground stations, keeping the links running.
    [[noreturn]] void config_error(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void allocation_error(const char *fmt, ...);

    // Set once a fatal error loop has started.
    static bool in_error_loop() { return _in_error_loop; }

    // Parameters (group "BRD_").
    HK_Int8 _safety_default; // BRD_SAFETY_DEFLT: 0 starts with outputs live
    HK_Int32 _serial_number; // BRD_SERIAL_NUM
    HK_Int32 _safety_mask;   // BRD_SAFETY_MASK: channels live while safe
    HK_Int16 _safety_option; // BRD_SAFETYOPTION: bits 0 off, 1 on, 2 armed
    HK_RTC _rtc;             // BRD_RTC (its own group)
    HK_Int8 _sd_slowdown;    // BRD_SD_SLOWDOWN: SD bus clock slowdown
    HK_Int32 _options;       // BRD_OPTIONS: bit 0 hardware watchdog
    HK_Int16 _boot_delay_ms; // BRD_BOOT_DELAY, ms
    HK_Int8 _alt_config;     // BRD_ALT_CONFIG: alternative pin set
    // Group table; defaults are applied at construction.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 9;

    static constexpr uint16_t SAFETY_OPTION_BUTTON_SAFETY_OFF = 1 << 0;
    static constexpr uint16_t SAFETY_OPTION_BUTTON_SAFETY_ON = 1 << 1;
    static constexpr uint16_t SAFETY_OPTION_BUTTON_ACTIVE_ARMED = 1 << 2;

private:
    void mount_sdcard();
    void console(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void error_loop(const char *title, const char *fmt, va_list ap);

    Hooks &_hooks;
    static bool _in_error_loop;
};

namespace HK {
// The board configuration; null before it is built.
HK_BoardConfig *boardConfig();
} // namespace HK
