/*
 * Resolves each line's level from three sources: the latch written by the firmware side, a level
 * driven from outside, and the pull. Mode and latch are stored independently, so either may be set
 * first. Edge callbacks run from drive() and release() alone, which compare the resolved level
 * before and after their change.
 */
#include "tests/support/OutputPadModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace board_test {

namespace {

constexpr uint32_t MODER_MASK = 3;
constexpr uint32_t MODER_OUTPUT = 1;
constexpr uint32_t PUPDR_PULLUP = 32;

} // namespace

uint8_t OutputPadModel::level(const Line &l) const
{
    // An output shows its own latch even while driven from outside; the outside level is kept and
    // shows once the mode is an input.
    if ((l.mode & MODER_MASK) == MODER_OUTPUT) {
        return l.latch;
    }
    if (l.driven) {
        return l.driven_level;
    }
    return (l.mode & PUPDR_PULLUP) ? 1 : 0;
}

uint8_t OutputPadModel::read_line(uint16_t line)
{
    return line < NUM_LINES ? level(_lines[line]) : 0;
}

void OutputPadModel::write_line(uint16_t line, uint8_t level_in)
{
    if (line >= NUM_LINES) {
        return;
    }
    _lines[line].latch = level_in ? 1 : 0;
    if (line == SAFETY_LED) {
        const bool lit = level_in == 0;
        // The first write is logged even when it leaves the LED unlit: writing 1 first records
        // {now, false}.
        if (lit != _led_lit || _led_changes.empty()) {
            _led_lit = lit;
            _led_changes.push_back({HK_HostKernel::now_us(), lit});
        }
    }
}

uint32_t OutputPadModel::line_mode(uint16_t line)
{
    return line < NUM_LINES ? _lines[line].mode : 0;
}

void OutputPadModel::set_line_mode(uint16_t line, uint32_t mode)
{
    if (line < NUM_LINES) {
        _lines[line].mode = mode;
    }
}

bool OutputPadModel::attach_both_edges(uint16_t line, EdgeCallback cb, void *arg)
{
    // One callback per line: a second attach fails until detach_edges() clears the first.
    if (line >= NUM_LINES || _lines[line].cb != nullptr || cb == nullptr) {
        return false;
    }
    _lines[line].cb = cb;
    _lines[line].arg = arg;
    return true;
}

void OutputPadModel::detach_edges(uint16_t line)
{
    if (line < NUM_LINES) {
        _lines[line].cb = nullptr;
        _lines[line].arg = nullptr;
    }
}

bool OutputPadModel::edges_attached(uint16_t line) const
{
    return line < NUM_LINES && _lines[line].cb != nullptr;
}

void OutputPadModel::drive(uint16_t line, uint8_t level_in)
{
    if (line >= NUM_LINES) {
        return;
    }
    Line &l = _lines[line];
    const uint8_t before = level(l);
    l.driven = true;
    l.driven_level = level_in ? 1 : 0;
    // State is updated before the callback, so a handler that reads the line sees the new level.
    // Repeating a level, or driving an output, gives no edge.
    if (level(l) != before && l.cb != nullptr) {
        l.cb(l.arg);
    }
}

void OutputPadModel::release(uint16_t line)
{
    if (line >= NUM_LINES) {
        return;
    }
    Line &l = _lines[line];
    const uint8_t before = level(l);
    l.driven = false;
    if (level(l) != before && l.cb != nullptr) {
        l.cb(l.arg);
    }
}

void OutputPadModel::drive_at(uint64_t at_us, uint16_t line, uint8_t level_in)
{
    // The event keeps a pointer to this model, which must still exist when it fires.
    HK_HostKernel::schedule_event(at_us, "pad drive",
                                  [this, line, level_in] { drive(line, level_in); });
}

} // namespace board_test
