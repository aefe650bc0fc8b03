/*
 * Keeps the status texts sent through the HAL sink in one shared list, so a test calls
 * record_texts first to empty it and hook the sink, then reads or counts.
 */
#include "tests/core/mainloop/SchedulerFixture.hpp"

namespace mainloop_test {

std::vector<SentText> &sent_texts()
{
    static std::vector<SentText> texts;
    return texts;
}

void record_texts()
{
    sent_texts().clear();
    HK_HAL::StatusTextSink::set([](uint8_t severity, const char *text) {
        sent_texts().push_back({severity, text});
    });
}

size_t count_texts_starting(const std::string &prefix)
{
    size_t n = 0;
    for (const SentText &t : sent_texts()) {
        if (t.text.compare(0, prefix.size(), prefix) == 0) {
            n++;
        }
    }
    return n;
}

} // namespace mainloop_test
