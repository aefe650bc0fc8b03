// Host side of the pads: the port registers of platform/stm32/Pal.hpp kept
// in memory, with what the simulator needs to play the world outside the
// chip.
//
//   - drive_input(line, level) / release_input(line): something outside
//     drives the pad (a sensor's data line, a button, a pulse generator).
//     An undriven input reads its pull (pull-up 1, otherwise 0); an output
//     reads its latch, and an open-drain output also reads low when driven
//     low from outside.
//   - watch(observer): told of every change of a pad's level as the outside
//     sees it (chip selects, clock lines), after the change.
//
// An edge on an input line with events enabled and unmasked runs the line's
// callback at once; the caller must be in interrupt context (a scheduled
// kernel event), as the chip's EXTI interrupt would be.
//
// reset() puts every register back to the reset state and drops the
// observers and drives; tests call it between cases.
#pragma once

#include "platform/stm32/Pal.hpp"

namespace stm32 {

class PadObserver {
public:
    // The line's level seen from outside changed to level.
    virtual void pad_changed(ioline_t line, uint8_t level) = 0;

protected:
    ~PadObserver() = default;
};

namespace PadHardware {

void reset();
void drive_input(ioline_t line, uint8_t level);
// As drive_input, but the change raises no line event: an edge the chip
// merged into one still pending on that line (it came before the first was
// served), so software never sees it.
void drive_input_unseen(ioline_t line, uint8_t level);
void release_input(ioline_t line);
// Level seen from outside (what a device on the wire sees).
uint8_t wire_level(ioline_t line);
// Adds an observer (borrowed; at most 8); remove it before it dies.
bool watch(PadObserver *observer);
void unwatch(PadObserver *observer);
// Callbacks run for events on this line since reset (masked edges excluded).
uint32_t event_count(ioline_t line);
bool irq_masked(ioline_t line);

} // namespace PadHardware

} // namespace stm32
