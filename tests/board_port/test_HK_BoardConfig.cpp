// The board configuration with a stand-in board: its "BRD_" parameter
// table and the 16-bit serial number of older stores, the SD slowdown
// search, the boot delay, the safety start-up and button, and the fatal
// error loops that keep serving a stand-in ground-station link.
#include "core/mainloop/HK_BoardConfig.hpp"

#include "core/param/HK_Param.hpp"
#include "hal/Util.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/param/OldRecord.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

// A board whose card mounts at a chosen try, and a link that records what
// it was sent. Time is the kernel's virtual clock.
class StandInBoard : public HK_BoardConfig::Hooks {
public:
    int mount_at_try = 1; // 0: never
    int mounts = 0;
    std::vector<uint32_t> delays_ms;
    std::string console_text;
    struct Text {
        uint64_t at_ms;
        uint8_t severity;
        std::string text;
    };
    std::vector<Text> texts;
    unsigned link_updates = 0;
    bool wdog = false, last_armed = false, armed_now = false;
    uint8_t last_safety = 1, safety = 1;
    int forced_off = 0;
    unsigned safety_off_after_checks = 0;
    unsigned safety_checks = 0;

    void init_drivers() override {}
    uint64_t hw_rtc_us() override { return 0; }
    bool watchdog_reset() override { return wdog; }
    bool last_run_armed() override { return last_armed; }
    uint8_t last_run_safety_state() override { return last_safety; }
    bool armed() override { return armed_now; }
    uint8_t safety_state() override
    {
        if (forced_off > 0 && ++safety_checks > safety_off_after_checks) {
            safety = 2;
        }
        return safety;
    }
    void force_safety_off() override { forced_off++; }
    bool retry_mount() override { return ++mounts == mount_at_try; }
    void delay_ms(uint32_t ms) override
    {
        delays_ms.push_back(ms);
        if (in_kernel) {
            chThdSleepMilliseconds(ms);
        }
    }
    void expect_delay_ms(uint32_t) override {}
    uint32_t millis() override { return uint32_t(HK_HostKernel::now_us() / 1000); }
    void console_vprintf(const char *fmt, va_list ap) override
    {
        char buf[256];
        HK_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
        console_text += buf;
    }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back({HK_HostKernel::now_us() / 1000, severity, text});
    }
    void update_links() override { link_updates++; }
    bool in_kernel = false;
};

// Runs fn on the kernel's main thread for at most limit_ms of virtual time.
void on_kernel(StandInBoard &board, const std::function<void()> &fn, uint64_t limit_ms = 60000)
{
    HK_HostKernel::Options opts;
    opts.duration_us = limit_ms * 1000;
    board.in_kernel = true;
    HK_HostKernel::run(opts, fn);
    board.in_kernel = false;
}

constexpr uint16_t KEY_BOARD_CONFIG = 16;

// A board configuration bound to the parameter system as the vehicle binds
// it (group "BRD_", key 16), over an empty store.
struct BoundConfig {
    StandInBoard board;
    HK_BoardConfig config{&board};
    mainloop_test::ParamStore store; // destroyed first: it drains saves into config

    BoundConfig()
    {
        store.add_group("BRD_", &config, HK_BoardConfig::var_info, KEY_BOARD_CONFIG);
        store.start();
    }
};

// Stored identity (key and group element) of the variable at ap.
HK_Param::Param_header identity(const HK_Param *ap)
{
    HK_Param::VarRef ref;
    EXPECT_TRUE(HK_Param::find_var_info(ap, ref));
    return HK_Param::header_of(ref);
}

TEST(BoardConfigTest, ParameterTable)
{
    BoundConfig bound;
    HK_BoardConfig &config = bound.config;
    struct Case {
        const char *name;
        const HK_Param *member;
        hk_var_type type;
        uint32_t index;
        float default_value;
    };
    const Case cases[] = {
        {"BRD_SAFETY_DEFLT", &config._safety_default, HK_PARAM_INT8, 3, 1.0f},
        {"BRD_SERIAL_NUM", &config._serial_number, HK_PARAM_INT32, 5, 0.0f},
        {"BRD_SAFETY_MASK", &config._safety_mask, HK_PARAM_INT32, 7, 0.0f},
        {"BRD_SAFETYOPTION", &config._safety_option, HK_PARAM_INT16, 13, 3.0f},
        {"BRD_SD_SLOWDOWN", &config._sd_slowdown, HK_PARAM_INT8, 17, 0.0f},
        {"BRD_OPTIONS", &config._options, HK_PARAM_INT32, 19, 1.0f},
        {"BRD_BOOT_DELAY", &config._boot_delay_ms, HK_PARAM_INT16, 20, 0.0f},
        {"BRD_ALT_CONFIG", &config._alt_config, HK_PARAM_INT8, 22, 0.0f},
    };
    for (const Case &c : cases) {
        hk_var_type type = HK_PARAM_NONE;
        HK_Param *ap = HK_Param::find(c.name, &type);
        ASSERT_EQ(ap, c.member) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(ap->cast_to_float(type), c.default_value)
            << c.name << ": the value after construction";
        const HK_Param::Param_header h = identity(ap);
        EXPECT_EQ(h.key, KEY_BOARD_CONFIG) << c.name;
        EXPECT_EQ(h.group_element, c.index) << c.name;
    }

    // The clock's parameters are a group of their own at index 14, inside
    // the clock object.
    hk_var_type type = HK_PARAM_NONE;
    const HK_Param *types = HK_Param::find("BRD_RTC_TYPES", &type);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(type, HK_PARAM_INT8);
    const char *rtc = reinterpret_cast<const char *>(&config._rtc);
    const char *at = reinterpret_cast<const char *>(types);
    EXPECT_TRUE(at >= rtc && at < rtc + sizeof(HK_RTC));
    EXPECT_EQ(identity(types).group_element, 14U + (1U << 6)) << "RTC_TYPES is index 1 of group 14";
    EXPECT_NE(HK_Param::find("BRD_RTC_TZ_MIN", &type), nullptr);

    // The eight scalars and the clock's group, and nothing else.
    size_t entries = 0;
    while (HK_BoardConfig::var_info[entries].type != HK_PARAM_NONE) {
        entries++;
    }
    EXPECT_EQ(entries, std::size(cases) + 1);

    // A saved value is what the store gives back.
    bound.store.load(config._boot_delay_ms, int16_t(2500));
    config._boot_delay_ms.set(0);
    EXPECT_EQ(mainloop_test::ParamStore::stored(config._boot_delay_ms), 2500);
}

// Older firmware stored BRD_SERIAL_NUM as 16 bits; init() carries such a
// record over to the 32-bit form once, unless a 32-bit record exists.
TEST(BoardConfigTest, SerialNumberFromSixteenBits)
{
    struct Case {
        bool old_record;
        int16_t old_value;
        bool new_record;
        int32_t expected;
    };
    const Case cases[] = {
        {true, 1234, false, 1234},
        {true, -2, false, -2},  // signed, not taken as bits
        {true, 1234, true, 77}, // the 32-bit record wins
        {false, 0, false, 0},   // nothing stored: the default, nothing written
    };
    for (const Case &c : cases) {
        BoundConfig bound;
        HK_BoardConfig &config = bound.config;
        if (c.new_record) {
            bound.store.load(config._serial_number, 77);
        }
        if (c.old_record) {
            param_test::put_old_record(KEY_BOARD_CONFIG, HK_PARAM_INT16, 5, &c.old_value);
        }
        on_kernel(bound.board, [&] { config.init(); });
        EXPECT_EQ(config._serial_number.get(), c.expected) << c.old_value;
        EXPECT_EQ(mainloop_test::ParamStore::saved(config._serial_number),
                  c.old_record || c.new_record)
            << c.old_value;
        EXPECT_EQ(mainloop_test::ParamStore::stored(config._serial_number), c.expected)
            << c.old_value;
        // A second start finds the 32-bit record and changes nothing.
        config._serial_number.set(c.expected + 1);
        on_kernel(bound.board, [&] { config.init(); });
        EXPECT_EQ(config._serial_number.get(), c.expected + 1) << c.old_value;
    }
}

TEST(BoardConfigTest, SdSlowdownSearch)
{
    struct Case {
        int8_t slowdown;
        int mount_at_try; // 0: no card
        int tries;
        int8_t slowdown_after;
        bool message;
    };
    const Case cases[] = {
        {0, 1, 1, 0, false},
        {0, 3, 3, 2, false}, // the card needed a slowdown of 2
        {0, 0, 8, 0, true},  // no card: slowdowns 0 to 7
        {9, 1, 1, 9, false}, // above 7: one try, nothing stored
        {9, 0, 1, 9, true},
        {40, 0, 1, 40, true}, // clamped to 32 for the search, the parameter kept
        {-3, 2, 2, 1, false}, // clamped up to 0
    };
    for (const Case &c : cases) {
        BoundConfig bound;
        StandInBoard &board = bound.board;
        HK_BoardConfig &config = bound.config;
        board.mount_at_try = c.mount_at_try;
        config._sd_slowdown.set(c.slowdown);
        on_kernel(board, [&] { config.init(); });
        EXPECT_EQ(board.mounts, c.tries) << int(c.slowdown) << "/" << c.mount_at_try;
        EXPECT_EQ(config._sd_slowdown.get(), c.slowdown_after) << int(c.slowdown);
        EXPECT_EQ(board.console_text == "SDCard failed to start\n", c.message) << int(c.slowdown);
        EXPECT_FALSE(mainloop_test::ParamStore::saved(config._sd_slowdown))
            << "kept in memory only";
        EXPECT_EQ(mainloop_test::ParamStore::stored(config._sd_slowdown), 0) << int(c.slowdown);
    }
}

TEST(BoardConfigTest, BootDelay)
{
    struct Case {
        int16_t boot_delay_ms;
        bool wdog, last_armed;
        std::vector<uint32_t> delays;
    };
    const Case cases[] = {
        {0, false, false, {}},     {3000, false, false, {3000}}, {3000, true, false, {3000}},
        {3000, true, true, {200}}, // an armed vehicle after a watchdog reset
        {150, true, true, {150}},  {-5, false, false, {}},
    };
    for (const Case &c : cases) {
        StandInBoard board;
        board.wdog = c.wdog;
        board.last_armed = c.last_armed;
        HK_BoardConfig config(&board);
        config._boot_delay_ms.set(c.boot_delay_ms);
        on_kernel(board, [&] { config.init(); });
        EXPECT_EQ(board.delays_ms, c.delays) << c.boot_delay_ms;
    }
}

TEST(BoardConfigTest, SafetyStartUp)
{
    struct Case {
        int8_t safety_default;
        bool wdog;
        uint8_t last_safety;
        int forced;
        bool message;
    };
    const Case cases[] = {
        {1, false, 2, 0, false},
        {1, true, 1, 0, false},
        {1, true, 2, 1, true}, // safety was off before the watchdog reset
        {0, false, 1, 1, false},
    };
    for (const Case &c : cases) {
        StandInBoard board;
        board.wdog = c.wdog;
        board.last_safety = c.last_safety;
        board.safety_off_after_checks = 3;
        HK_BoardConfig config(&board);
        config._safety_default.set(c.safety_default);
        on_kernel(board, [&] { config.init_safety(); });
        EXPECT_EQ(board.forced_off, c.forced);
        EXPECT_EQ(!board.texts.empty() &&
                      board.texts[0].text == "Forcing safety off for watchdog\n" &&
                      board.texts[0].severity == 6,
                  c.message);
        if (c.forced) {
            EXPECT_EQ(board.delays_ms.size(), 3U) << "checked every 20 ms until off";
        }
    }
    StandInBoard stuck;
    stuck.safety_off_after_checks = 1000;
    HK_BoardConfig config(&stuck);
    config._safety_default.set(0);
    on_kernel(stuck, [&] { config.init_safety(); });
    EXPECT_EQ(stuck.delays_ms.size(), 21U) << "gives up after 21 checks";
}

TEST(BoardConfigTest, SafetyButton)
{
    struct Case {
        uint8_t count;
        int16_t option;
        bool armed;
        uint8_t safety;
        bool expected;
    };
    const Case cases[] = {
        {10, 1, false, 2, false},                          // safety off, may not switch it on
        {10, 1, false, 1, true},                           // safety on, may switch it off
        {9, 3, false, 1, false},                           // not a long press
        {10, 3, true, 1, false},                           // armed, bit 2 clear
        {10, 7, true, 1, true},   {10, 0, false, 0, true}, // no switch state
    };
    for (const Case &c : cases) {
        StandInBoard board;
        board.armed_now = c.armed;
        board.safety = c.safety;
        HK_BoardConfig config(&board);
        config._safety_option.set(c.option);
        EXPECT_EQ(config.safety_button_handle_pressed(c.count), c.expected)
            << int(c.count) << " " << c.option << " " << c.armed << " " << int(c.safety);
    }
}

TEST(BoardConfigTest, ConfigErrorRepeatsEveryFiveSecondsAndServesTheLinks)
{
    StandInBoard board;
    HK_BoardConfig config(&board);
    on_kernel(
        board, [&] { config.config_error("bad %s %d", "thing", 42); }, 16000);
    EXPECT_TRUE(HK_BoardConfig::in_error_loop());
    ASSERT_EQ(board.texts.size(), 3U);
    const uint64_t at_ms[] = {5000, 10000, 15000};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NEAR(double(board.texts[i].at_ms), double(at_ms[i]), 6.0);
        EXPECT_EQ(board.texts[i].text, "Config Error: bad thing 42");
        EXPECT_EQ(board.texts[i].severity, 2);
    }
    EXPECT_EQ(
        board.console_text,
        "Config Error: bad thing 42\nConfig Error: bad thing 42\nConfig Error: bad thing 42\n");
    EXPECT_GT(board.link_updates, 16000U / 6U) << "the links run every pass";
}

TEST(BoardConfigTest, ErrorLoopTexts)
{
    struct Case {
        bool allocation;
        const char *fmt;
        const char *console;
        const char *text;
    };
    const Case cases[] = {
        {true, "compass", "Allocation Error: Unable to allocate compass\n",
         "Allocation Error: Unable to allocate compass"},
        // Title and format are cut to 51 characters before the arguments go in.
        {false, "0123456789012345678901234567890123456789%d",
         "Config Error: 0123456789012345678901234567890123456", // no newline left
         "Config Error: 0123456789012345678901234567890123456"},
    };
    for (const Case &c : cases) {
        StandInBoard board;
        HK_BoardConfig config(&board);
        on_kernel(
            board,
            [&] {
                if (c.allocation) {
                    config.allocation_error(c.fmt);
                } else {
                    config.config_error(c.fmt, 7);
                }
            },
            6000);
        EXPECT_EQ(board.console_text, c.console) << c.fmt;
        ASSERT_EQ(board.texts.size(), 1U) << c.fmt;
        EXPECT_EQ(board.texts[0].text, c.text) << c.fmt;
    }
}

} // namespace
