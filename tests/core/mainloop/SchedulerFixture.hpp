#pragma once
// Test doubles for the main-loop tests: a sample source that moves the
// fake clock to the next loop period (as the inertial front end's wait
// does), a recursive semaphore that counts takes and gives, tasks that
// count their runs and spend a chosen time, and a status-text recorder.

#include "core/mainloop/HK_SampleSource.hpp"
#include "hal/Semaphore.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/hal/HalFakes.hpp"

#include <string>
#include <vector>

namespace mainloop_test {

class ClockSampleSource : public HK_SampleSource {
public:
    uint32_t period_us = 20000;
    uint32_t waits = 0;
    void wait_for_sample() override
    {
        waits++;
        const uint64_t now = hal_test::now_us();
        hal_test::set_time_us((now / period_us + 1) * period_us);
    }
};

class CountingSemaphore : public HK_HAL::Semaphore {
public:
    int held = 0;
    int takes = 0;
    bool take(uint32_t) override
    {
        held++;
        takes++;
        return true;
    }
    bool take_nonblocking() override { return take(0); }
    bool give() override
    {
        held--;
        return true;
    }
};

// Status texts sent through the sink, in order.
struct SentText {
    uint8_t severity;
    std::string text;
};
std::vector<SentText> &sent_texts();
void record_texts(); // installs the recorder and clears the list
size_t count_texts_starting(const std::string &prefix);

} // namespace mainloop_test
