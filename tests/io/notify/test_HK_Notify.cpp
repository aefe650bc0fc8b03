// The front end: which devices it keeps, the events' lifetime and the
// joining of a ground station's two tune fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/notify/HK_Notify.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;

struct StubDevice : NotifyDevice {
    bool works;
    std::vector<std::string> *tunes;
    StubDevice(HK_Notify &n, bool w, std::vector<std::string> *t = nullptr)
        : NotifyDevice(n), works(w), tunes(t)
    {
    }
    bool init() override { return works; }
    void update() override {}
    void play_tune(const char *text) override
    {
        if (tunes != nullptr) {
            tunes->push_back(text);
        }
    }
};

class NotifyTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    void SetUp() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
    }
};

TEST_F(NotifyTest, KeepsAtMostSixWorkingDevices)
{
    EXPECT_FALSE(notify.add_device(new StubDevice(notify, false)));
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(notify.add_device(new StubDevice(notify, true)));
    }
    EXPECT_FALSE(notify.add_device(new StubDevice(notify, true)));
    // Six LED devices leave no room for the buzzer and the tone alarm.
    notify.params().buzzer_types = 1;
    notify.params().buzzer_pin = 55;
    notify.init();
    EXPECT_EQ(notify.num_devices(), 6U);
    EXPECT_TRUE(board.timers.empty());
}

TEST_F(NotifyTest, CreatesLedStringsThenBuzzerAndToneAlarm)
{
    // Both serial string kinds, a Toshiba chip that is not on the bus, a
    // buzzer on pin 55 and the tone alarm.
    notify.params().led_types = (1 << 1) | (1 << 8) | (1 << 18);
    notify.params().buzzer_types = 1;
    notify.params().buzzer_pin = 55;
    notify.init();
    EXPECT_EQ(notify.num_devices(), 4U);
    EXPECT_EQ(board.timers.size(), 1U);
    notify.init(); // once only
    EXPECT_EQ(notify.num_devices(), 4U);
}

TEST_F(NotifyTest, EventsLastOneUpdateExceptTuning)
{
    HK_Notify::events = HK_NotifyEvent::ARMING_FAILED | HK_NotifyEvent::TUNING_ERROR;
    notify.update();
    EXPECT_EQ(HK_Notify::events, HK_NotifyEvent::TUNING_ERROR);
}

TEST_F(NotifyTest, PlayTuneJoinsBothFieldsUpToNinetyNine)
{
    std::vector<std::string> tunes;
    ASSERT_TRUE(notify.add_device(new StubDevice(notify, true, &tunes)));

    char tune[30];
    char tune2[200] = {};
    // 30 characters without a NUL, then 100 more.
    for (int i = 0; i < 30; i++) {
        tune[i] = char('A' + i % 7);
    }
    for (int i = 0; i < 100; i++) {
        tune2[i] = char('a' + i % 7);
    }
    notify.handle_play_tune(tune, tune2);
    ASSERT_EQ(tunes.size(), 1U);
    const std::string joined = std::string(tune, 30) + std::string(tune2, 100);
    EXPECT_EQ(tunes[0], joined.substr(0, 99));

    // A short first field ends at its NUL; a second field of 200 without
    // one is read to its size only.
    char short_tune[30] = "MFT";
    char full2[200];
    for (char &c : full2) {
        c = 'C';
    }
    notify.handle_play_tune(short_tune, full2);
    EXPECT_EQ(tunes[1], "MFT" + std::string(96, 'C'));
}

} // namespace
