// The board as the mission tests see it: the hal test doubles, a RAM store
// under the storage areas, a settable clock, the status texts sent, and
// mission services whose home and armed state a test sets.
// MissionWorld::reset() puts everything back.
#pragma once

#include "tests/hal/HalFakes.hpp"

#include "hal/Semaphore.hpp"
#include "vehicle/mission/HK_Mission.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace mission_test {

// Saves of parameters queue up; a caller that finds the queue full sleeps
// until the io thread drains it, so the scheduler drains it on every sleep.
class MissionScheduler : public hal_test::FakeScheduler {
public:
    void delay(uint16_t) override;
    void delay_microseconds(uint16_t) override;
};

class FakeMissionServices : public HK_MissionServices {
public:
    bool home_set = true;
    Location home_loc{-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE};
    bool is_armed = false;
    bool home(Location &loc) override
    {
        if (home_set) {
            loc = home_loc;
        }
        return home_set;
    }
    bool armed() override { return is_armed; }
    HK_HAL::Semaphore &item_lock() override { return lock; }
    bool have_position = false;
    Location position;
    bool location(Location &loc) override
    {
        if (have_position) {
            loc = position;
        }
        return have_position;
    }

    // A recursive lock counting how deep it is held.
    struct Lock : HK_HAL::Semaphore {
        std::recursive_mutex mutex;
        int depth = 0;
        bool take(uint32_t) override
        {
            mutex.lock();
            depth++;
            return true;
        }
        bool take_nonblocking() override
        {
            if (!mutex.try_lock()) {
                return false;
            }
            depth++;
            return true;
        }
        bool give() override
        {
            depth--;
            mutex.unlock();
            return true;
        }
    } lock;
};

struct MissionWorld {
    MissionScheduler scheduler;
    hal_test::FakeUtil util;
    hal_test::RamStorage storage;
    hal_test::RecordingUART console;
    uint32_t now_ms = 0;
    std::vector<std::string> texts;

    void reset();
};

MissionWorld &world();

} // namespace mission_test
