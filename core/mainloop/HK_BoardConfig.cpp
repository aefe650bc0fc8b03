/*
 * Brings the board up from its parameters and, after a fatal error, holds it in a reporting loop.
 * The constructor applies defaults and registers the first object as singleton and as the drivers'
 * settings; init() then starts drivers, clock and card, and init_safety() settles the safety
 * switch. Parameters must be loaded before init(), which reads the boot delay and card slowdown.
 * Hardware, time and output are reached through _hooks, by default thin forwards to the HAL, file
 * system and console. Both fatal paths end in error_loop(), which does not return.
 */
#include "core/mainloop/HK_BoardConfig.hpp"

#include "board_port/console_print.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCInput.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

HK_BoardConfig *g_singleton;
HK_BoardConfig::Hooks g_board_hooks;

constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_INFO = 6;
constexpr uint8_t SAFETY_CHECKS = 21;
constexpr uint32_t SAFETY_CHECK_MS = 20;
constexpr uint32_t SD_RETRY_MS = 5;
constexpr uint32_t ERROR_EXPECTED_DELAY_MS = 10;
constexpr uint8_t SAFETY_ON = 1;
constexpr uint8_t SAFETY_OFF = 2;

} // namespace

bool HK_BoardConfig::_in_error_loop = false;

// Indices are the stored records' group elements. Members described by
// offset; the class is not standard layout, which offsetof supports here
// for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_BoardConfig::var_info[HK_BoardConfig::NUM_PARAMS + 1] = {
    {"SAFETY_DEFLT", offsetof(HK_BoardConfig, _safety_default), {1.0f}, 0, 3, HK_PARAM_INT8},
    {"SERIAL_NUM", offsetof(HK_BoardConfig, _serial_number), {0.0f}, 0, 5, HK_PARAM_INT32},
    {"SAFETY_MASK", offsetof(HK_BoardConfig, _safety_mask), {0.0f}, 0, 7, HK_PARAM_INT32},
    {"SAFETYOPTION", offsetof(HK_BoardConfig, _safety_option), {3.0f}, 0, 13, HK_PARAM_INT16},
    {"RTC",
     offsetof(HK_BoardConfig, _rtc),
     {HK_RTC::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     14,
     HK_PARAM_GROUP},
    {"SD_SLOWDOWN", offsetof(HK_BoardConfig, _sd_slowdown), {0.0f}, 0, 17, HK_PARAM_INT8},
    {"OPTIONS", offsetof(HK_BoardConfig, _options), {1.0f}, 0, 19, HK_PARAM_INT32},
    {"BOOT_DELAY", offsetof(HK_BoardConfig, _boot_delay_ms), {0.0f}, 0, 20, HK_PARAM_INT16},
    {"ALT_CONFIG", offsetof(HK_BoardConfig, _alt_config), {0.0f}, 0, 22, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The board's own hooks
// ---------------------------------------------------------------------------

void HK_BoardConfig::Hooks::init_drivers()
{
    if (hal.gpio != nullptr) {
        hal.gpio->init();
    }
    if (hal.rcin != nullptr) {
        hal.rcin->init();
    }
    if (hal.rcout != nullptr) {
        hal.rcout->init();
    }
}

uint64_t HK_BoardConfig::Hooks::hw_rtc_us()
{
    return hal.util->get_hw_rtc();
}
bool HK_BoardConfig::Hooks::watchdog_reset()
{
    return hal.util->was_watchdog_reset();
}
bool HK_BoardConfig::Hooks::last_run_armed()
{
    return hal.util->last_persistent_data.armed != 0;
}
uint8_t HK_BoardConfig::Hooks::last_run_safety_state()
{
    return hal.util->last_persistent_data.safety_state;
}
bool HK_BoardConfig::Hooks::armed()
{
    return hal.util->get_soft_armed();
}
uint8_t HK_BoardConfig::Hooks::safety_state()
{
    return uint8_t(hal.util->safety_switch_state());
}
void HK_BoardConfig::Hooks::force_safety_off()
{
    if (hal.rcout != nullptr) {
        hal.rcout->force_safety_off();
    }
}
bool HK_BoardConfig::Hooks::retry_mount()
{
    return HK::FS().retry_mount();
}
void HK_BoardConfig::Hooks::delay_ms(uint32_t ms)
{
    // The scheduler's delay is given a 16-bit count, so longer waits are cut into steps of at most
    // 60000 ms: 130000 becomes 60000, 60000 and 10000. Zero returns without sleeping.
    while (ms > 0) {
        const uint16_t step = ms > 60000U ? 60000U : uint16_t(ms);
        hal.scheduler->delay(step);
        ms -= step;
    }
}
void HK_BoardConfig::Hooks::expect_delay_ms(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}
uint32_t HK_BoardConfig::Hooks::millis()
{
    return HK_HAL::millis();
}
void HK_BoardConfig::Hooks::console_vprintf(const char *fmt, va_list ap)
{
    (void)hk_console_vprintf(fmt, ap);
}
void HK_BoardConfig::Hooks::send_text(uint8_t severity, const char *text)
{
    // The text is passed as an argument to "%s", so a percent sign in an already formatted message
    // is not read as a conversion.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}
void HK_BoardConfig::Hooks::update_links() {}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

HK_BoardConfig::HK_BoardConfig(Hooks *hooks) : _hooks(hooks != nullptr ? *hooks : g_board_hooks)
{
    HK_Param::setup_object_defaults(this, var_info);
    // An object built while another is registered keeps its own parameters but is reached neither
    // through HK::boardConfig() nor by the drivers.
    if (g_singleton == nullptr) {
        g_singleton = this;
        ChibiOS::BoardSettings::install(this);
    }
}

HK_BoardConfig::~HK_BoardConfig()
{
    // An object that did not register must leave the live singleton and its installed settings in
    // place.
    if (g_singleton == this) {
        g_singleton = nullptr;
        ChibiOS::BoardSettings::install(nullptr);
    }
}

HK_BoardConfig *HK::boardConfig()
{
    return g_singleton;
}

void HK_BoardConfig::init()
{
    // Older firmware stored the serial number as 16 bits.
    (void)_serial_number._convert_parameter_width(HK_PARAM_INT16, 1.0f, false);
    _hooks.init_drivers();
    _rtc.set_utc_usec(_hooks.hw_rtc_us(), HK_RTC::SOURCE_HW);
    // Zero and negative settings skip the delay, which also keeps the cast to uint32_t from
    // turning -1 into a huge wait. After a watchdog reset of an armed run the wait is capped: a
    // setting of 5000 waits 200 ms, a setting of 100 stays 100.
    if (_boot_delay_ms > 0) {
        uint32_t delay_ms = uint32_t(_boot_delay_ms.get());
        if (_hooks.watchdog_reset() && _hooks.last_run_armed() &&
            delay_ms > WATCHDOG_ARMED_BOOT_DELAY_MS) {
            delay_ms = WATCHDOG_ARMED_BOOT_DELAY_MS;
        }
        _hooks.delay_ms(delay_ms);
    }
    mount_sdcard();
}

uint8_t HK_BoardConfig::sd_slowdown() const
{
    const int8_t v = _sd_slowdown.get();
    return uint8_t(v < 0 ? 0 : (v > SD_SLOWDOWN_MAX ? SD_SLOWDOWN_MAX : v));
}

uint8_t HK_BoardConfig::alt_config() const
{
    // Without the check a stored -1 would reach the drivers as 255.
    const int8_t v = _alt_config.get();
    return uint8_t(v < 0 ? 0 : v);
}

// Tries slower SD bus clocks until the card mounts; the slowdown that
// worked is kept for the rest of the run.
void HK_BoardConfig::mount_sdcard()
{
    // The start value limits the number of attempts: from 5 there are at most three (5, 6, 7),
    // from 20 just one, because the first increment is already past SD_SLOWDOWN_LAST_TRY.
    int8_t slowdown = int8_t(sd_slowdown());
    for (;;) {
        if (_hooks.retry_mount()) {
            if (slowdown <= SD_SLOWDOWN_LAST_TRY) {
                _sd_slowdown.set(slowdown);
            }
            return;
        }
        slowdown++;
        if (slowdown > SD_SLOWDOWN_LAST_TRY) {
            break;
        }
        _hooks.delay_ms(SD_RETRY_MS);
    }
    console("SDCard failed to start\n");
}

void HK_BoardConfig::console(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _hooks.console_vprintf(fmt, ap);
    va_end(ap);
}

void HK_BoardConfig::init_safety()
{
    // A non-zero default leaves the safety state untouched, with one exception: after a watchdog
    // reset whose previous run had safety off, it is forced off again.
    if (_safety_default != 0) {
        const bool forced = _hooks.watchdog_reset() && _hooks.last_run_safety_state() == SAFETY_OFF;
        if (!forced) {
            return;
        }
        _hooks.send_text(SEVERITY_INFO, "Forcing safety off for watchdog\n");
    }
    _hooks.force_safety_off();
    // The state is polled because the switch may not report off at once. A state already off costs
    // no delay; a board that reports 0 (no switch) never matches and waits the full 21 x 20 = 420
    // ms.
    for (uint8_t i = 0; i < SAFETY_CHECKS && _hooks.safety_state() != SAFETY_OFF; i++) {
        _hooks.delay_ms(SAFETY_CHECK_MS);
    }
}

bool HK_BoardConfig::safety_button_handle_pressed(uint8_t press_count)
{
    if (press_count != 10) {
        return false;
    }
    const uint16_t options = uint16_t(_safety_option.get());
    // While armed, bit 2 is needed on top of the direction's own bit: the default option 3 (bits 0
    // and 1) allows both directions when disarmed and none when armed, 7 allows both in either
    // case.
    if (_hooks.armed() && (options & SAFETY_OPTION_BUTTON_ACTIVE_ARMED) == 0) {
        return false;
    }
    // The current state picks the bit to test: with safety on, a press asks to turn it off, and
    // the reverse. Other states have no direction to restrict.
    switch (_hooks.safety_state()) {
    case SAFETY_ON:
        return (options & SAFETY_OPTION_BUTTON_SAFETY_OFF) != 0;
    case SAFETY_OFF:
        return (options & SAFETY_OPTION_BUTTON_SAFETY_ON) != 0;
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------
// Fatal error loops
// ---------------------------------------------------------------------------

void HK_BoardConfig::config_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_loop("Config Error", fmt, ap);
}

void HK_BoardConfig::allocation_error(const char *fmt, ...)
{
    // The caller's format is inserted as plain text, so its conversions survive this step and are
    // filled in by error_loop(): "%u bytes" becomes "Unable to allocate %u bytes" and only then
    // meets its argument.
    char message[ALLOCATION_FORMAT_BYTES];
    (void)HK_HAL::Util::snprintf(message, sizeof(message), "Unable to allocate %s", fmt);
    va_list ap;
    va_start(ap, fmt);
    error_loop("Allocation Error", message, ap);
}

// The title and the caller's format are joined into one format (cut to
// fit ERROR_FORMAT_BYTES) and then given the caller's arguments; callers
// pass literal formats.
void HK_BoardConfig::error_loop(const char *title, const char *fmt, va_list ap)
{
    _in_error_loop = true;
    uint32_t last_report_ms = 0;
    for (;;) {
        const uint32_t now_ms = _hooks.millis();
        // The unsigned difference stays correct when the millisecond counter wraps. With
        // last_report_ms starting at 0, the first report goes out at once if millis() is already
        // 5000 or more, otherwise when it gets there.
        if (now_ms - last_report_ms >= ERROR_REPORT_INTERVAL_MS) {
            last_report_ms = now_ms;
            char line_fmt[ERROR_FORMAT_BYTES];
            (void)HK_HAL::Util::snprintf(line_fmt, sizeof(line_fmt), "%s: %s\n", title, fmt);
            // Formatting consumes a va_list, and ap is needed again for the status text and for
            // every later report, so each use works on a copy.
            va_list console_ap;
            va_copy(console_ap, ap);
            _hooks.console_vprintf(line_fmt, console_ap);
            va_end(console_ap);

            char text_fmt[ERROR_FORMAT_BYTES];
            (void)HK_HAL::Util::snprintf(text_fmt, sizeof(text_fmt), "%s: %s", title, fmt);
            char text[HK_HAL::StatusTextSink::MAX_TEXT_LEN + 1];
            va_list text_ap;
            va_copy(text_ap, ap);
            (void)HK_HAL::Util::vsnprintf(text, sizeof(text), text_fmt, text_ap);
            va_end(text_ap);
            _hooks.send_text(SEVERITY_CRITICAL, text);
        }
        _hooks.update_links();
        _hooks.expect_delay_ms(ERROR_EXPECTED_DELAY_MS);
        _hooks.delay_ms(ERROR_LOOP_SLEEP_MS);
        _hooks.expect_delay_ms(0);
    }
}
