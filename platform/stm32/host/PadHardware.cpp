/*
 * Models the GPIO ports in memory and turns register contents and outside drives into one level
 * per pad. Mode, latch and raw register writes and outside drives change stored state and then run
 * update(), which recomputes the level, refreshes IDR, tells the observers and last runs the edge
 * callback. g_wire keeps the last level, so a call that leaves it unchanged notifies nobody.
 * Observers and callbacks run inside the call that moved the pad.
 */
#include "platform/stm32/host/PadHardware.hpp"

#include <cstring>

namespace stm32 {

namespace {

struct Port {
    uint32_t reg[10]; // indexed by offset / 4
    uint16_t driven;  // pads driven from outside
    uint16_t drive_level;
};

// Pads with the same number on different ports share one entry, so line records which port owns
// it; the last enable or callback call for that number wins.
struct LineEvent {
    uint8_t mode;
    bool masked;
    ioline_t line;
    palcallback_t cb;
    void *arg;
    uint32_t count;
};

constexpr uint8_t MAX_OBSERVERS = 8;

Port g_ports[NUM_PORTS];
LineEvent g_events[PADS_PER_PORT]; // one event line per pad number
PadObserver *g_observers[MAX_OBSERVERS];
uint8_t g_wire[NUM_PORTS][PADS_PER_PORT];

bool valid(ioline_t line)
{
    return line != PAL_NOLINE && PAL_PORT(line) < NUM_PORTS;
}
uint32_t &reg(uint8_t port, GpioReg r)
{
    return g_ports[port].reg[uint8_t(r) / 4];
}

// Reads a packed per-pad field: for pad 5 with 2 bits, the register is shifted right by 10 and
// masked with 3, which gives bits 10 and 11.
uint32_t field(uint8_t port, GpioReg r, uint8_t pad, uint8_t bits)
{
    return (reg(port, r) >> (pad * bits)) & ((1u << bits) - 1u);
}

void set_field(uint8_t port, GpioReg r, uint8_t pad, uint8_t bits, uint32_t v)
{
    uint32_t mask = ((1u << bits) - 1u) << (pad * bits);
    reg(port, r) = (reg(port, r) & ~mask) | ((v << (pad * bits)) & mask);
}

// Level on the wire: outputs drive their latch (open drain only pulls low),
// an outside drive wins over a pull, and a pull decides an idle wire.
uint8_t compute_level(uint8_t port, uint8_t pad)
{
    const Port &p = g_ports[port];
    uint32_t moder = field(port, GpioReg::MODER, pad, 2);
    bool od = field(port, GpioReg::OTYPER, pad, 1) != 0;
    uint8_t latch = uint8_t((p.reg[uint8_t(GpioReg::ODR) / 4] >> pad) & 1u);
    bool driven = (p.driven >> pad) & 1u;
    uint8_t ext = uint8_t((p.drive_level >> pad) & 1u);
    uint32_t pull = field(port, GpioReg::PUPDR, pad, 2);
    if (moder == 1 && !od) {
        return latch;
    }
    if (moder == 1 && od && latch == 0) {
        return 0;
    }
    // Reached by inputs, by the alternate and analog modes, which are treated like inputs here,
    // and by a released open drain.
    if (driven) {
        return ext;
    }
    if (moder == 1 && od) {
        return pull == 2 ? 0 : 1; // released open drain floats to its pull-up
    }
    return pull == 1 ? 1 : 0;
}

void update(ioline_t line, bool raise_event = true)
{
    uint8_t port = PAL_PORT(line), pad = PAL_PAD(line);
    uint8_t old = g_wire[port][pad];
    uint8_t now = compute_level(port, pad);
    uint32_t &idr = reg(port, GpioReg::IDR);
    idr = (idr & ~(1u << pad)) | (uint32_t(now) << pad);
    if (old == now) {
        return;
    }
    // Stored before anyone is told, so that an observer or callback that moves pads in turn is
    // compared with the new level.
    g_wire[port][pad] = now;
    for (PadObserver *o : g_observers) {
        if (o) {
            o->pad_changed(line, now);
        }
    }
    LineEvent &ev = g_events[pad];
    // An edge that fails these tests is dropped, not held: unmasking or enabling later does not
    // replay it.
    if (raise_event && ev.line == line && ev.mode != PAL_EVENT_MODE_DISABLED && !ev.masked &&
        ev.cb) {
        bool rising = now == 1;
        if ((rising && (ev.mode & PAL_EVENT_MODE_RISING_EDGE)) ||
            (!rising && (ev.mode & PAL_EVENT_MODE_FALLING_EDGE))) {
            ev.count++;
            ev.cb(ev.arg);
        }
    }
}

void update_port(uint8_t port)
{
    for (uint8_t pad = 0; pad < PADS_PER_PORT; pad++) {
        update(PAL_LINE(port, pad));
    }
}

} // namespace

// Unpacks mode from the low bits up: 2 bits MODER, 1 OTYPER, 2 OSPEEDR, 2 PUPDR and 4 alternate
// function, so 0x21 is an output with pull-up. All fields are in place before the single update(),
// so observers never see a level from a half-written mode.
void palSetLineMode(ioline_t line, iomode_t mode)
{
    if (!valid(line)) {
        return;
    }
    uint8_t port = PAL_PORT(line), pad = PAL_PAD(line);
    set_field(port, GpioReg::MODER, pad, 2, mode & 3u);
    set_field(port, GpioReg::OTYPER, pad, 1, (mode >> 2) & 1u);
    set_field(port, GpioReg::OSPEEDR, pad, 2, (mode >> 3) & 3u);
    set_field(port, GpioReg::PUPDR, pad, 2, (mode >> 5) & 3u);
    GpioReg afr = pad < 8 ? GpioReg::AFRL : GpioReg::AFRH;
    set_field(port, afr, uint8_t(pad & 7), 4, (mode >> 7) & 0xFu);
    update(line);
}

// Packs the fields with the same shifts as palSetLineMode(), so the result can be passed back to
// it to restore the pad.
iomode_t palReadLineMode(ioline_t line)
{
    if (!valid(line)) {
        return 0;
    }
    uint8_t port = PAL_PORT(line), pad = PAL_PAD(line);
    GpioReg afr = pad < 8 ? GpioReg::AFRL : GpioReg::AFRH;
    return field(port, GpioReg::MODER, pad, 2) | (field(port, GpioReg::OTYPER, pad, 1) << 2) |
           (field(port, GpioReg::OSPEEDR, pad, 2) << 3) |
           (field(port, GpioReg::PUPDR, pad, 2) << 5) |
           (field(port, afr, uint8_t(pad & 7), 4) << 7);
}

uint8_t palReadLine(ioline_t line)
{
    return valid(line) ? uint8_t(field(PAL_PORT(line), GpioReg::IDR, PAL_PAD(line), 1)) : 0;
}

uint8_t palReadLatch(ioline_t line)
{
    return valid(line) ? uint8_t(field(PAL_PORT(line), GpioReg::ODR, PAL_PAD(line), 1)) : 0;
}

void palWriteLine(ioline_t line, uint8_t level)
{
    if (valid(line)) {
        set_field(PAL_PORT(line), GpioReg::ODR, PAL_PAD(line), 1, level ? 1u : 0u);
        update(line);
    }
}

void palSetLine(ioline_t line)
{
    palWriteLine(line, 1);
}
void palClearLine(ioline_t line)
{
    palWriteLine(line, 0);
}
void palToggleLine(ioline_t line)
{
    // Toggles from the latch and not the wire, since an open drain held low from outside reads 0
    // whatever its latch is.
    palWriteLine(line, palReadLatch(line) ^ 1u);
}

// Takes over the pad number's entry and lifts any mask, but keeps the callback and count already
// there.
void palEnableLineEvent(ioline_t line, uint8_t mode)
{
    if (valid(line)) {
        LineEvent &ev = g_events[PAL_PAD(line)];
        ev.line = line;
        ev.mode = mode & 3u;
        ev.masked = false;
    }
}

void palDisableLineEvent(ioline_t line)
{
    if (valid(line) && g_events[PAL_PAD(line)].line == line) {
        g_events[PAL_PAD(line)].mode = PAL_EVENT_MODE_DISABLED;
    }
}

void palSetLineCallback(ioline_t line, palcallback_t cb, void *arg)
{
    if (valid(line)) {
        LineEvent &ev = g_events[PAL_PAD(line)];
        ev.line = line;
        ev.cb = cb;
        ev.arg = arg;
    }
}

void pal_line_irq_mask(ioline_t line, bool masked)
{
    if (valid(line) && g_events[PAL_PAD(line)].line == line) {
        g_events[PAL_PAD(line)].masked = masked;
    }
}

uint32_t gpio_reg_read(uint8_t port, GpioReg r)
{
    return port < NUM_PORTS ? reg(port, r) : 0;
}

void gpio_reg_write(uint8_t port, GpioReg r, uint32_t value)
{
    // IDR is refused because update() derives it. One write can move several pads, hence the pass
    // over the whole port.
    if (port < NUM_PORTS && r != GpioReg::IDR) {
        reg(port, r) = value;
        update_port(port);
    }
}

namespace PadHardware {

void reset()
{
    memset(g_ports, 0, sizeof(g_ports));
    memset(g_wire, 0, sizeof(g_wire));
    for (LineEvent &ev : g_events) {
        ev = LineEvent{PAL_EVENT_MODE_DISABLED, false, PAL_NOLINE, nullptr, nullptr, 0};
    }
    for (PadObserver *&o : g_observers) {
        o = nullptr;
    }
}

void drive_input(ioline_t line, uint8_t level)
{
    if (valid(line)) {
        Port &p = g_ports[PAL_PORT(line)];
        p.driven = uint16_t(p.driven | (1u << PAL_PAD(line)));
        p.drive_level = uint16_t((p.drive_level & ~(1u << PAL_PAD(line))) |
                                 (uint32_t(level ? 1 : 0) << PAL_PAD(line)));
        update(line);
    }
}

// The new level becomes the reference for the next edge: after an unseen rise, a drive to 0 counts
// as a falling edge.
void drive_input_unseen(ioline_t line, uint8_t level)
{
    if (valid(line)) {
        Port &p = g_ports[PAL_PORT(line)];
        p.driven = uint16_t(p.driven | (1u << PAL_PAD(line)));
        p.drive_level = uint16_t((p.drive_level & ~(1u << PAL_PAD(line))) |
                                 (uint32_t(level ? 1 : 0) << PAL_PAD(line)));
        update(line, false);
    }
}

void release_input(ioline_t line)
{
    if (valid(line)) {
        Port &p = g_ports[PAL_PORT(line)];
        // The old drive_level bit may stay, as it is read just for driven pads. The return to the
        // pull can itself raise an edge.
        p.driven = uint16_t(p.driven & ~(1u << PAL_PAD(line)));
        update(line);
    }
}

uint8_t wire_level(ioline_t line)
{
    return valid(line) ? g_wire[PAL_PORT(line)][PAL_PAD(line)] : 0;
}

bool watch(PadObserver *observer)
{
    for (PadObserver *&o : g_observers) {
        if (o == nullptr) {
            o = observer;
            return true;
        }
    }
    return false;
}

// Empties slots in place without shifting the others, so an observer may remove itself from within
// pad_changed().
void unwatch(PadObserver *observer)
{
    for (PadObserver *&o : g_observers) {
        if (o == observer) {
            o = nullptr;
        }
    }
}

uint32_t event_count(ioline_t line)
{
    return valid(line) && g_events[PAL_PAD(line)].line == line ? g_events[PAL_PAD(line)].count : 0;
}

bool irq_masked(ioline_t line)
{
    return valid(line) && g_events[PAL_PAD(line)].line == line && g_events[PAL_PAD(line)].masked;
}

} // namespace PadHardware

} // namespace stm32
