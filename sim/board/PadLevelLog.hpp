// A logic probe on one pad of the simulated board: every change of the
// level a wire on it sees, with its virtual time, as a scope on a buzzer
// or LED pin would record it. The first entry is the level when watching
// began.
//
// Construction starts watching (PadHardware::watch), destruction stops.
// pad_changed runs in whatever context changed the pad (thread or event);
// it only appends.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/stm32/host/PadHardware.hpp"

namespace sim {

class PadLevelLog final : public stm32::PadObserver {
public:
    struct Change {
        uint64_t t_us;
        uint8_t level;
    };

    explicit PadLevelLog(stm32::ioline_t line);
    ~PadLevelLog();
    PadLevelLog(const PadLevelLog &) = delete;
    PadLevelLog &operator=(const PadLevelLog &) = delete;

    void pad_changed(stm32::ioline_t line, uint8_t level) override;
    const std::vector<Change> &changes() const { return _changes; }

private:
    stm32::ioline_t _line;
    std::vector<Change> _changes;
};

} // namespace sim
