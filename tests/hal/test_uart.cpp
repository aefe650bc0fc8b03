// Serial-port lock keys and the empty serial port.

#include "tests/hal/HalFakes.hpp"

#include "core/common/ExpandingString.hpp"

#include <gtest/gtest.h>

namespace {

// Two different keys, both nonzero because a key of zero stands for no lock.
constexpr uint32_t K1 = 0x1234;
constexpr uint32_t K2 = 0x5678;

// GoogleTest builds a new fixture object for each test, so locks and text held by the port do not
// carry over.
class UARTLockTest : public ::testing::Test {
protected:
    void SetUp() override { hal_test::reset(); }
    hal_test::RecordingUART port;
    const uint8_t bytes[3] = {'a', 'b', 'c'};
};

TEST_F(UARTLockTest, WriteLockedPortServesOnlyTheKeyHolder)
{
    // The first argument is the write key and the second the read key, so this locks writing only.
    ASSERT_TRUE(port.lock_port(K1, 0));
    EXPECT_EQ(port.write(bytes, 3), 0U);
    EXPECT_EQ(port.write('x'), 0U);
    port.begin(57600);
    EXPECT_FALSE(port.initialised) << "begin does nothing while write-locked";
    port.begin_locked(57600, 0, 0, K2);
    EXPECT_FALSE(port.initialised) << "begin_locked with another key";
    port.begin_locked(57600, 0, 0, K1);
    EXPECT_TRUE(port.initialised);
    EXPECT_EQ(port.write_locked(bytes, 3, K2), 0U);
    EXPECT_EQ(port.write_locked(bytes, 3, K1), 3U);
    // Exactly "abc" also proves that the refused writes above, both plain and with K2, left
    // nothing in the port.
    EXPECT_EQ(port.text, "abc");

    // Zero for both keys releases the port. The request carries no key of its own, and plain
    // writes work again afterwards.
    ASSERT_TRUE(port.lock_port(0, 0));
    EXPECT_EQ(port.write(bytes, 3), 3U) << "unlocked by the holder";
}

TEST_F(UARTLockTest, LockRequestsAgainstAHeldLock)
{
    struct Case {
        const char *what;
        uint32_t held_write, held_read;
        uint32_t want_write, want_read;
        bool expected;
    };
    const Case cases[] = {
        {"other write key", K1, 0, K2, 0, false}, {"same write key", K1, 0, K1, 0, true},
        {"other read key", 0, K1, 0, K2, false},  {"release with zero", K1, K1, 0, 0, true},
        {"free port", 0, 0, K2, K2, true},
    };
    for (const Case &c : cases) {
        // A new port for each case, since the locks taken in one row would otherwise decide the
        // next.
        hal_test::RecordingUART p;
        ASSERT_TRUE(p.lock_port(c.held_write, c.held_read)) << c.what;
        EXPECT_EQ(p.lock_port(c.want_write, c.want_read), c.expected) << c.what;
        if (!c.expected) {
            // Nothing changed: the old holder still writes, others do not.
            const uint8_t b = 'z';
            EXPECT_EQ(p.write_locked(&b, 1, c.held_write), 1U) << c.what;
            // In the "other read key" row both write keys are 0, so writing was never locked and
            // the byte passes. In the "other write key" row K2 meets a port held by K1 and gets 0.
            EXPECT_EQ(p.write_locked(&b, 1, c.want_write), c.held_write == 0 ? 1U : 0U) << c.what;
        }
    }
}

TEST_F(UARTLockTest, ReadLockHidesInputAndEndNeedsNoLocks)
{
    ASSERT_TRUE(port.lock_port(0, K1));
    uint8_t buf[4];
    EXPECT_EQ(port.available(), 0U);
    EXPECT_EQ(port.read(buf, 4), 0);
    EXPECT_FALSE(port.discard_input());
    // Neither call takes a key or returns a result. They run while the read lock is still held,
    // and the port must remain usable for the unlock that follows.
    port.end();
    port.flush();
    ASSERT_TRUE(port.lock_port(0, 0));
    // With the lock gone, an empty port answers -1, while the locked buffer read above gave 0.
    EXPECT_EQ(port.read(), -1) << "no byte waiting";
}

TEST_F(UARTLockTest, DefaultsOfTheInterface)
{
    EXPECT_TRUE(port.set_options(0));
    EXPECT_FALSE(port.set_options(0x10)) << "no option is supported by default";
    // The value is kept even though set_options just returned false, so the result of that call
    // must be checked to know whether an option took effect.
    EXPECT_EQ(port.get_options(), 0x10);
    EXPECT_EQ(port.get_flow_control(), HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    EXPECT_FALSE(port.set_unbuffered_writes(true));
    EXPECT_FALSE(port.wait_timeout(1, 10));
    EXPECT_EQ(port.bw_in_bytes_per_second(), 5760U);
    hal_test::set_time_us(123456);
    // The default returns the current clock unchanged; the byte count of 10 does not move it back.
    EXPECT_EQ(port.receive_time_constraint_us(10), 123456U);
}

TEST_F(UARTLockTest, PrintfGoesThroughTheEngine)
{
    port.printf("%s=%X", "id", 0xABCDu);
    EXPECT_EQ(port.text, "id=ABCD");
}

TEST(EmptyUART, AcceptsAndDropsEverything)
{
    Empty::UARTDriver p;
    p.begin(115200);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(p.write(bytes, 5), 5U);
    // This is a fixed answer and not a limit: the write of 5 bytes above was accepted whole.
    EXPECT_EQ(p.txspace(), 1U);
    EXPECT_EQ(p.available(), 0U);
    EXPECT_EQ(p.read(), -1);
    EXPECT_FALSE(p.is_initialized());
    EXPECT_FALSE(p.tx_pending());
    ExpandingString info;
    p.uart_info(info);
    // A second call shows that the text is appended to the string, not written over it.
    p.uart_info(info);
    EXPECT_STREQ(info.get_string(), "EMPTY\nEMPTY\n");
}

} // namespace
