// The serial passthrough between serial 1 and serial 2 over fake ports:
// the main thread's start and end (texts, SERIAL_PASS2 switched off on the
// idle time-out) and the timer's copying, run by hand on the fake clock.

#include "tests/gcs/GcsFixture.hpp"

#include "hal/HAL.hpp"

#include <string>

namespace {

using gcs_test::CapturePort;

std::vector<std::string> g_texts;
void record_text(uint8_t, const char *text)
{
    g_texts.push_back(text);
}

class Passthru : public gcs_test::LinkFixture {
protected:
    void SetUp() override
    {
        gcs_test::LinkFixture::SetUp();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        saved1 = h.serial_array[1];
        saved2 = h.serial_array[2];
        h.serial_array[1] = &p1;
        h.serial_array[2] = &p2;
        g_texts.clear();
        front->set_text_echo(record_text);
        hal_test::set_time_us(START_MS * 1000ULL);
    }
    void TearDown() override
    {
        gcs_test::LinkFixture::TearDown();
        HK_HAL::get_HAL_mutable().serial_array[1] = saved1;
        HK_HAL::get_HAL_mutable().serial_array[2] = saved2;
    }
    void configure(int8_t timeout_s)
    {
        sm._passthru_port1.set(1);
        sm._passthru_port2.set(2);
        sm._passthru_timeout.set(timeout_s);
    }
    void at_ms(uint32_t t_ms) { hal_test::set_time_us(uint64_t(t_ms) * 1000ULL); }
    // One timer tick at t_ms.
    void tick(uint32_t t_ms)
    {
        at_ms(t_ms);
        ASSERT_EQ(hal_test::drivers().scheduler.timer_procs.size(), 1u);
        hal_test::drivers().scheduler.timer_procs[0]();
    }
    void update(uint32_t t_ms)
    {
        at_ms(t_ms);
        front->update_passthru();
    }
    static void feed(CapturePort &p, const std::string &s)
    {
        p.rx.insert(p.rx.end(), s.begin(), s.end());
    }

    static constexpr uint32_t START_MS = 10000;
    CapturePort p1, p2;
    HK_HAL::UARTDriver *saved1 = nullptr, *saved2 = nullptr;
};

TEST_F(Passthru, CopiesBothWaysAfterSettlingWithThePortsLocked)
{
    configure(-1);
    update(START_MS);
    ASSERT_EQ(g_texts, std::vector<std::string>{"Passthru enabled"});
    EXPECT_TRUE(front->passthru_enabled());
    feed(p1, "abc");
    tick(START_MS + GCS::PASSTHRU_SETTLE_MS - 1);
    EXPECT_EQ(p2.bytes, "") << "nothing moves while the ground station hears the text";
    EXPECT_EQ(p1.write(reinterpret_cast<const uint8_t *>("m"), 1), 1u) << "not yet locked";
    p1.bytes.clear();
    tick(START_MS + GCS::PASSTHRU_SETTLE_MS);
    EXPECT_EQ(p2.bytes, "abc");
    feed(p2, "xyz");
    tick(START_MS + GCS::PASSTHRU_SETTLE_MS + 1);
    EXPECT_EQ(p1.bytes, "xyz");
    // Other users of the ports get nothing now.
    EXPECT_EQ(p1.write(reinterpret_cast<const uint8_t *>("m"), 1), 0u);
    EXPECT_EQ(p2.write(reinterpret_cast<const uint8_t *>("m"), 1), 0u);
    feed(p1, "q");
    EXPECT_EQ(p1.available(), 0u);
    // Running again does not announce it twice or add a second timer.
    update(START_MS + 2000);
    EXPECT_EQ(g_texts.size(), 1u);
}

TEST_F(Passthru, EachTickMovesAtMostAChunkAndWhatTheOtherSideTakes)
{
    struct Case {
        size_t waiting;
        uint32_t room;
        size_t moved;
    };
    const Case cases[] = {
        {100, 4096, GCS::PASSTHRU_CHUNK}, // a chunk per tick
        {10, 4096, 10},
        {100, 7, 7}, // the receiving side's room
        {100, 0, 0}, // no room: the bytes stay where they are
    };
    configure(-1);
    update(START_MS);
    uint32_t t_ms = START_MS + GCS::PASSTHRU_SETTLE_MS;
    tick(t_ms);
    for (const Case &c : cases) {
        p1.rx.assign(c.waiting, 'a');
        p1.rx_pos = 0;
        p2.bytes.clear();
        p2.space = c.room;
        tick(++t_ms);
        EXPECT_EQ(p2.bytes.size(), c.moved) << c.waiting << " waiting, room " << c.room;
        EXPECT_EQ(p1.rx_pos, c.moved);
    }
}

// SERIAL_PASSTIMO counts from the first port's last data, not from the
// start; the second port's data does not keep it alive.
TEST_F(Passthru, TimesOutAfterTheFirstPortFallsSilent)
{
    configure(5);
    update(START_MS);
    tick(START_MS + 1000);
    feed(p1, "data");
    const uint32_t last_ms = START_MS + 3000;
    tick(last_ms);
    feed(p2, "answer");
    tick(last_ms + 4000);
    update(last_ms + 5000);
    EXPECT_TRUE(front->passthru_enabled()) << "5000 ms is not yet more than the time-out";
    update(last_ms + 5001);
    EXPECT_FALSE(front->passthru_enabled());
    EXPECT_EQ(g_texts, (std::vector<std::string>{"Passthru enabled", "Passthru timed out"}));
    EXPECT_EQ(sm._passthru_port2.get(), -1);
    EXPECT_EQ(p1.write(reinterpret_cast<const uint8_t *>("m"), 1), 1u) << "unlocked";
    EXPECT_EQ(p2.write(reinterpret_cast<const uint8_t *>("m"), 1), 1u);
    update(last_ms + 6000);
    EXPECT_EQ(g_texts.size(), 2u) << "switched off: not started again";
}

TEST_F(Passthru, EndsWhenThePairIsNoLongerConfigured)
{
    configure(0); // no idle time-out
    update(START_MS);
    tick(START_MS + 1000);
    update(START_MS + 600000);
    EXPECT_TRUE(front->passthru_enabled()) << "no time-out without SERIAL_PASSTIMO";
    sm._passthru_port2.set(-1);
    update(START_MS + 600001);
    EXPECT_FALSE(front->passthru_enabled());
    EXPECT_EQ(g_texts, (std::vector<std::string>{"Passthru enabled", "Passthru disabled"}));
    EXPECT_EQ(p2.write(reinterpret_cast<const uint8_t *>("m"), 1), 1u);
    // The timer, still registered, leaves the ports alone.
    feed(p1, "abc");
    tick(START_MS + 600002);
    EXPECT_EQ(p2.bytes, "m");
}

} // namespace
