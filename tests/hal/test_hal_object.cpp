// The HAL object, the scoped lock and delay guards, the scheduler's delay
// callback, storage erase and the output helpers.

#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The tests change fake drivers that all reach through the global hal, so each one starts with a
// reset.
class HALTest : public ::testing::Test {
protected:
    void SetUp() override { hal_test::reset(); }
};

TEST_F(HALTest, HoldsTheDriversInTheirSlots)
{
    EXPECT_EQ(hal.console, &hal_test::drivers().console);
    EXPECT_EQ(hal.serial(0), hal.console) << "console and serial port 0 are one object";
    // Port 0 is the console, so port i is found at index i - 1 of the fake ports.
    for (uint8_t i = 1; i < HK_HAL::HAL::NUM_SERIAL_PORTS; i++) {
        EXPECT_EQ(hal.serial(i), &hal_test::drivers().empty_serial[i - 1]) << int(i);
    }
    // An index past the last port gives null, so callers have to check the result.
    EXPECT_EQ(hal.serial(10), nullptr);
    EXPECT_EQ(hal.can[0], nullptr) << "CAN interface 0 starts empty";
    EXPECT_EQ(hal.reserved, nullptr);
    EXPECT_EQ(&HK_HAL::get_HAL(), &hal);
}

// A semaphore that checks what the persistent data says during the take.
class LineCheckingSemaphore : public HK_HAL::Semaphore {
public:
    // The guard clears the line again before its constructor ends, so the value has to be captured
    // inside take().
    uint16_t line_during_take = 0;
    // Takes minus gives: 1 while the guard lives and 0 after it.
    int held = 0;
    bool take(uint32_t) override
    {
        line_during_take = hal.util->persistent_data.semaphore_line;
        held++;
        return true;
    }
    // Goes through take(), so a guard using either call would be recorded alike.
    bool take_nonblocking() override { return take(0); }
    bool give() override
    {
        held--;
        return true;
    }
};

TEST_F(HALTest, WithSemaphoreLeavesTheLineOnlyForTheMainThread)
{
    struct Case {
        bool main_thread;
        uint16_t expected_line;
    };
    // Away from the main thread the field must stay 0, so another thread cannot overwrite what the
    // main thread noted.
    const Case cases[] = {{true, 321}, {false, 0}};
    for (const Case &c : cases) {
        // Has to be set before the guard is built, since its constructor decides whether to record
        // the line.
        hal_test::drivers().scheduler.main_thread = c.main_thread;
        LineCheckingSemaphore sem;
        {
            WithSemaphore guard(sem, 321);
            EXPECT_EQ(sem.held, 1);
            EXPECT_EQ(hal.util->persistent_data.semaphore_line, 0) << "reset after the take";
        }
        EXPECT_EQ(sem.held, 0) << "given at the end of the scope";
        EXPECT_EQ(sem.line_during_take, c.expected_line) << c.main_thread;
    }
}

TEST_F(HALTest, ExpectDelayDeclaresAndEnds)
{
    {
        // The declaration lasts as long as the enclosing scope, so the inner braces are needed:
        // they end it while the test can still see the closing 0.
        EXPECT_DELAY_MS(3000);
        EXPECT_EQ(hal_test::drivers().scheduler.expected_delays, std::vector<uint32_t>({3000}));
    }
    EXPECT_EQ(hal_test::drivers().scheduler.expected_delays, std::vector<uint32_t>({3000, 0}));
}

// File-level variables, because the registered callback is a plain function with no object or
// argument to carry state.
int delay_cb_calls = 0;
bool inside_during_cb = false;

// Calls the scheduler again from inside the callback. If that were not ignored, the two would call
// each other without end.
void delay_cb()
{
    delay_cb_calls++;
    inside_during_cb = hal.scheduler->in_delay_callback();
    hal.scheduler->call_delay_cb(); // re-entry does nothing
}

TEST_F(HALTest, DelayCallbackRunsOnceAtATime)
{
    delay_cb_calls = 0;
    // Without a registered callback the call must simply return.
    hal.scheduler->call_delay_cb();
    EXPECT_EQ(delay_cb_calls, 0) << "none registered";
    hal.scheduler->register_delay_callback(delay_cb, 5);
    hal.scheduler->call_delay_cb();
    // One call, not two: the nested attempt in delay_cb() did not count.
    EXPECT_EQ(delay_cb_calls, 1);
    EXPECT_TRUE(inside_during_cb);
    // The marker must be cleared afterwards, or later calls would be taken for re-entry and
    // ignored.
    EXPECT_FALSE(hal.scheduler->in_delay_callback());
}

TEST_F(HALTest, SoftArmedIsMirroredInPersistentData)
{
    hal.util->set_soft_armed(true);
    EXPECT_TRUE(hal.util->get_soft_armed());
    // The setter updates both the live state and the persistent copy, so the two must be checked
    // together.
    EXPECT_EQ(hal.util->persistent_data.armed, 1);
    hal.util->set_soft_armed(false);
    EXPECT_EQ(hal.util->persistent_data.armed, 0);
}

TEST(PersistentData, FieldOffsetsMatchTheBackupRegisters)
{
    using PD = HK_HAL::Util::PersistentData;
    struct Case {
        size_t offset, expected;
    };
    // These offsets are a fixed layout. Adding, resizing or moving a field shifts the fields
    // behind it and fails here; waypoint_num has to stay at 56 and semaphore_line at 62, for
    // example.
    const Case cases[] = {
        {offsetof(PD, home_lat), 12},        {offsetof(PD, fault_addr), 24},
        {offsetof(PD, internal_errors), 36}, {offsetof(PD, spi_count), 44},
        {offsetof(PD, waypoint_num), 56},    {offsetof(PD, semaphore_line), 62},
        {offsetof(PD, fault_type), 66},      {offsetof(PD, thread_name4), 68},
        {offsetof(PD, scheduler_task), 72},  {offsetof(PD, safety_state), 74},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.offset, c.expected);
    }
}

// A store that records its block writes.
class RecordingStorage : public HK_HAL::Storage {
public:
    // Filled with 0xAA, so a zero found later must come from a write.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(STORAGE_SIZE, 0xAA);
    // Counts calls, not bytes.
    size_t writes = 0;
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override { memcpy(dst, &bytes[src], n); }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        // On failure the assertion returns from this function before the copy, so a block past the
        // end is reported and does not overrun the buffer. This form of assertion needs a void
        // function.
        ASSERT_LE(dst + n, bytes.size());
        memcpy(&bytes[dst], src, n);
        writes++;
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&, size_t &) override { return false; }
};

TEST(StorageErase, ZeroesEverythingIn16ByteBlocks)
{
    RecordingStorage s;
    EXPECT_TRUE(s.erase());
    // The exact number of blocks together with an all-zero store shows that no block was skipped
    // or written twice.
    EXPECT_EQ(s.writes, HK_HAL::Storage::STORAGE_SIZE / 16);
    EXPECT_EQ(std::vector<uint8_t>(HK_HAL::Storage::STORAGE_SIZE, 0), s.bytes);
}

TEST(RCOutputHelpers, ModeNamesAndDshot)
{
    using RC = HK_HAL::RCOutput;
    struct Case {
        // Held as an int so that values outside the known modes, such as 12 and 255, can be cast
        // and tried.
        int mode;
        const char *name;
        bool dshot;
    };
    // Only modes 5 to 8 count as DShot. Modes 9 and 11 share one name, so a name does not always
    // lead back to one mode.
    const Case cases[] = {
        {0, "None", false},     {1, "PWM", false},       {2, "OneS", false},
        {3, "OS125", false},    {4, "Brush", false},     {5, "DS150", true},
        {6, "DS300", true},     {7, "DS600", true},      {8, "DS1200", true},
        {9, "NeoP", false},     {10, "ProfiLED", false}, {11, "NeoP", false},
        {12, "Unknown", false}, {255, "Unknown", false},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(RC::get_output_mode_string(RC::output_mode(c.mode)), c.name) << c.mode;
        EXPECT_EQ(RC::is_dshot_protocol(RC::output_mode(c.mode)), c.dshot) << c.mode;
    }
}

TEST(RCOutputHelpers, BannerAppendsBounded)
{
    // Each call adds a space, the mode name and the channels to the text already there, so the
    // buffer must hold a terminated string first. Channels 1 and 4 print as a range, while 5 and 5
    // print as a single number.
    char banner[32] = "RCOut:";
    HK_HAL::RCOutput::append_to_banner(banner, sizeof(banner), HK_HAL::RCOutput::MODE_PWM_NORMAL, 1,
                                       4);
    HK_HAL::RCOutput::append_to_banner(banner, sizeof(banner), HK_HAL::RCOutput::MODE_PWM_DSHOT600,
                                       5, 5);
    EXPECT_STREQ(banner, "RCOut: PWM:1-4 DS600:5");
    // Twelve bytes hold eleven characters and the terminator, so the text ends in the middle of
    // the mode name OS125.
    char small[12] = "RCOut:";
    HK_HAL::RCOutput::append_to_banner(small, sizeof(small), HK_HAL::RCOutput::MODE_PWM_ONESHOT125,
                                       1, 8);
    EXPECT_STREQ(small, "RCOut: OS12") << "cut at the buffer's length";
}

TEST(RCOutputHelpers, BitratePrescaler)
{
    struct Case {
        uint32_t clock, rate;
        bool at_least;
        uint32_t expected;
    };
    // The result is the divider less one: 84000000 / 1000000 is 84, which gives 83. A clock below
    // the target and a rate of zero both give 0, so the subtraction cannot wrap and nothing is
    // divided by zero.
    const Case cases[] = {
        {84000000, 1000000, false, 83},
        {84000000, 1000000, true, 83},
        {84000000, 600000, false, 139}, // 140.01 rounds to 140
        {84000000, 650000, false, 128}, // 129.24 rounds to 129
        {84000000, 650000, true, 128},  // floor 129
        {84000000, 620000, false, 134}, // 135.49 rounds to 135
        {84000000, 620000, true, 134},
        {1000, 2000, false, 0}, // clock below the target
        {1000, 0, false, 0},    // no target rate
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_HAL::RCOutput::calculate_bitrate_prescaler(c.clock, c.rate, c.at_least),
                  c.expected)
            << c.clock << "/" << c.rate << " " << c.at_least;
    }
}

TEST(RCOutputHelpers, EscScaling)
{
    // Set without an object, so the range is shared by all callers and stays until the next call.
    HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
    struct Case {
        uint16_t pwm;
        float expected;
    };
    // The middle of the range maps to 0 and each end to 1 or -1: (1250 - 1500) / 500 is -0.5.
    // Values outside are not clamped, so 900 gives -1.2.
    const Case cases[] = {{1000, -1.0f}, {1500, 0.0f}, {2000, 1.0f}, {1250, -0.5f}, {900, -1.2f}};
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(HK_HAL::RCOutput::scale_esc_to_unity(c.pwm), c.expected) << c.pwm;
    }
    HK_HAL::RCOutput::set_esc_scaling(1500, 1500);
    EXPECT_EQ(HK_HAL::RCOutput::scale_esc_to_unity(1600), 0.0f)
        << "an empty range gives neutral, not a division by zero";
}

class Counter {
public:
    int calls = 0;
    int add(int n)
    {
        calls++;
        return n + 1;
    }
};

TEST(FunctorTest, CallsBoundMethodAndEmptyIsSafe)
{
    Counter c;
    // The method is fixed at compile time and the object is passed as a pointer, so c has to
    // outlive the functor.
    auto f = Functor<int, int>::bind<Counter, &Counter::add>(&c);
    EXPECT_TRUE(bool(f));
    EXPECT_EQ(f(41), 42);
    EXPECT_EQ(c.calls, 1);
    Functor<int, int> empty;
    EXPECT_FALSE(bool(empty));
    // An empty functor returns the zero value of its result type and calls nothing.
    EXPECT_EQ(empty(1), 0);
    // Equality means the same object and the same method, not the same functor. The extra
    // parentheses keep the macro from splitting its arguments at the commas in the template list.
    EXPECT_TRUE(f == (Functor<int, int>::bind<Counter, &Counter::add>(&c)));
    EXPECT_TRUE(f != empty);
}

int twice(int n)
{
    return 2 * n;
}

// A component binding its own method the way drivers do.
class Component {
public:
    // The macro takes no object, so it works only inside a member function, where it binds the
    // current one.
    Functor<int, int> callback() { return FUNCTOR_BIND_MEMBER(&Component::offset, int, int); }
    // Uses _base, so the result 105 for 5 shows that the call reached the right object.
    int offset(int n) { return n + _base; }

private:
    int _base = 100;
};

TEST(FunctorTest, BindMacroAndFreeFunctions)
{
    Component comp;
    EXPECT_EQ(comp.callback()(5), 105);
    // A free function needs no object, so nothing has to outlive this functor.
    EXPECT_EQ((Functor<int, int>::bind_function<twice>()(21)), 42);
}

} // namespace
