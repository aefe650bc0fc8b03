// Serial LED strings and the bit-banged serial port of ChibiOS::RCOutput,
// both sent by the group burst DMA of RCOutputDshot.cpp.
#include "board_port/RCOutput.hpp"

#include "board_port/RCOutputBoard.hpp"

#include <cstring>

namespace ChibiOS {

namespace {

constexpr uint32_t LED_THREAD_STACK_BYTES = 256;
constexpr uint32_t LED_COLLECT_US = 10000;
constexpr uint32_t LED_GAP_US = 50;
constexpr uint32_t SERIAL_BYTE_TIMEOUT_US = 2000;
constexpr uint32_t SERIAL_TAIL_US = 25;
constexpr uint32_t SERIAL_READ_TIMEOUT_US = 10000;
// A frame is held least significant bit first: bit 0 is the start bit, bits 1 to 8 are the data
// and bit 9, this mask, is the stop bit.
constexpr uint16_t SERIAL_STOP_BIT = 0x200;
constexpr uint32_t SERIAL_MAX_BAUD = 1000000; // bit time of 1 us
constexpr uint8_t PROFILED_EXTRA_LEDS = 2;

// Wire encoding of one LED bit, in ticks of the bit-width multiplier.
constexpr uint32_t NEOPIXEL_ONE_TICKS = 6;
constexpr uint32_t NEOPIXEL_ZERO_TICKS = 2;
constexpr uint32_t PROFILED_ONE_TICKS = 0;
constexpr uint32_t PROFILED_ZERO_TICKS = 14;
constexpr uint32_t PROFILED_CLOCK_TICKS = 7;

} // namespace

// For the LED modes the stored count can grow but not shrink: a request that is no larger and
// keeps the mode returns true and changes nothing, clock mask included. Nothing is allocated here;
// set_serial_led_rgb() does that.
bool RCOutput::set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode,
                                       uint32_t clock_mask)
{
    uint8_t pos;
    pwm_group *g = (_initialised && chan < MAX_CHANNELS) ? find_group(uint8_t(chan), pos) : nullptr;
    if (g == nullptr || num_leds == 0) {
        return false;
    }
    chMtxLock(&g->led_mutex);
    bool ok = true;
    const bool more = num_leds > g->serial_nleds;
    if (more || mode != g->led_mode) {
        if (is_led_mode(g->current_mode)) {
            ok = false; // the string is live: its size cannot change now
        } else if (mode == MODE_PROFILED) {
            // The sum is taken in 16 bits so that 254 + 2 is seen as 256 and capped at 255 instead
            // of wrapping to 0. A request for 10 LEDs stores 12.
            const uint16_t n = uint16_t(num_leds + PROFILED_EXTRA_LEDS);
            g->serial_nleds = uint8_t(n > g->serial_nleds ? (n > 255 ? 255 : n) : g->serial_nleds);
            g->clock_mask = 0;
            // Turns a mask of channel numbers into one of positions within the group: if chan[1]
            // is 5, a clock_mask of 0x20 gives 0x02.
            for (uint8_t j = 0; j < 4; j++) {
                if (g->chan[j] != NO_OUTPUT && (clock_mask & (1U << g->chan[j]))) {
                    g->clock_mask |= uint8_t(1U << j);
                }
            }
            g->led_mode = mode;
        } else if (mode == MODE_NEOPIXEL || mode == MODE_NEOPIXELRGB) {
            g->serial_nleds = num_leds > g->serial_nleds ? num_leds : g->serial_nleds;
            g->led_mode = mode;
        } else {
            g->serial_nleds = 0;
            g->led_mode = MODE_PWM_NONE;
            ok = false;
        }
    }
    chMtxUnlock(&g->led_mutex);
    return ok;
}

void RCOutput::set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green,
                                       uint8_t blue)
{
    (void)set_serial_led_rgb(chan, led, red, green, blue);
}

// Writes colours into the group's arrays and leaves sending to serial_led_send_now(). The first
// call after a change of mode or a larger count also allocates the arrays, switches the timer
// group to the LED mode and starts the LED thread. An index of -1 sets the whole string.
bool RCOutput::set_serial_led_rgb(uint16_t chan, int8_t led, uint8_t red, uint8_t green,
                                  uint8_t blue)
{
    uint8_t pos;
    pwm_group *g = (_initialised && chan < MAX_CHANNELS) ? find_group(uint8_t(chan), pos) : nullptr;
    if (g == nullptr || g->serial_led_pending || g->serial_nleds == 0 ||
        (led >= 0 && uint8_t(led) >= g->serial_nleds) || led < -1) {
        return false;
    }
    chMtxLock(&g->led_mutex);
    bool ok = true;
    // The mode may have been set through set_output_mode(), and the count
    // raised while the string was off: the arrays must match the count
    // whatever the mode.
    bool arrays_fit = g->led_colours_nleds >= g->serial_nleds;
    for (uint8_t j = 0; j < 4; j++) {
        arrays_fit &= g->chan[j] == NO_OUTPUT || g->led_colours[j] != nullptr;
    }
    if (g->current_mode != g->led_mode || !arrays_fit) {
        g->led_colours_nleds = g->serial_nleds;
        // The four arrays are replaced together because led_colours_nleds is one count for the
        // whole group.
        for (uint8_t j = 0; j < 4; j++) {
            _services->free_dma(g->led_colours[j]);
            g->led_colours[j] = nullptr;
            if (g->chan[j] != NO_OUTPUT) {
                g->led_colours[j] =
                    static_cast<uint8_t *>(_services->malloc_dma(3U * g->serial_nleds));
                ok &= g->led_colours[j] != nullptr;
            }
        }
        // Some arrays may be null after a failed allocation. A count of 0 makes the next
        // configured attempt fail the arrays_fit test and allocate again.
        if (!ok) {
            g->led_colours_nleds = 0;
        }
        if (ok && g->current_mode != g->led_mode) {
            set_output_mode(1U << chan, g->led_mode);
            ok = g->current_mode == g->led_mode;
        }
        if (ok) {
            ok = ensure_led_thread();
        }
        if (!ok) {
            // Dropping the count makes later calls return false at once; set_serial_led_num_LEDs()
            // has to be called again before another attempt.
            g->serial_nleds = 0;
            g->led_mode = MODE_PWM_NONE;
        }
    }
    if (ok) {
        uint8_t *colours = g->led_colours[pos];
        if (led == -1) {
            for (uint8_t i = 0; i < g->serial_nleds; i++) {
                colours[3 * i] = red;
                colours[3 * i + 1] = green;
                colours[3 * i + 2] = blue;
            }
        } else {
            // The first single-LED write in the group after a send blanks the written channel's
            // array, so LEDs that are not set again go dark in the next frame.
            if (!g->led_cleared_since_send) {
                memset(colours, 0, 3U * g->serial_nleds);
                g->led_cleared_since_send = true;
            }
            colours[3 * led] = red;
            colours[3 * led + 1] = green;
            colours[3 * led + 2] = blue;
        }
        g->serial_led_changed = true;
    }
    chMtxUnlock(&g->led_mutex);
    return ok;
}

void RCOutput::serial_led_send(uint16_t chan)
{
    (void)serial_led_send_now(chan);
}

// Queues the string for the LED thread and does not wait for it. True means that the request was
// valid, even if no colour had changed and nothing was queued.
bool RCOutput::serial_led_send_now(uint16_t chan)
{
    uint8_t pos;
    pwm_group *g = (_initialised && chan < MAX_CHANNELS) ? find_group(uint8_t(chan), pos) : nullptr;
    if (g == nullptr || _led_thread == nullptr) {
        return false;
    }
    chMtxLock(&g->led_mutex);
    if (is_led_mode(g->current_mode) && g->serial_nleds > 0 && g->serial_led_changed) {
        // Both flags are set before the event, because the thread tests them as soon as it wakes.
        g->serial_led_pending = true;
        _serial_led_pending = true;
        chEvtSignal(_led_thread, EVT_LED_SEND);
    }
    chMtxUnlock(&g->led_mutex);
    return true;
}

bool RCOutput::ensure_led_thread()
{
    if (_led_thread == nullptr) {
        _led_thread = _services->thread_create(led_thread_entry, this, "led",
                                               LED_THREAD_STACK_BYTES, LED_PRIORITY);
    }
    return _led_thread != nullptr;
}

void RCOutput::led_thread_entry(void *arg)
{
    static_cast<RCOutput *>(arg)->led_thread();
}

void RCOutput::led_thread()
{
    while (!_services->system_initialised()) {
        chThdSleepMicroseconds(1000);
    }
    while (true) {
        (void)chEvtWaitAny(EVT_LED_SEND);
        // The event is already consumed here, so while the serial port is open the string stays
        // queued until a later serial_led_send_now() signals again.
        if (!_serial_led_pending || _serial_group != nullptr) {
            continue;
        }
        // Cleared before the scan, so that a request made during the scan sets it again and is not
        // lost.
        _serial_led_pending = false;
        for (pwm_group &g : _groups) {
            if (!led_group_send(g)) {
                _serial_led_pending = true;
            }
        }
        collect_dma(now_us() + LED_COLLECT_US, true);
    }
}

// Encodes the colour arrays as pulse widths. The buffer is a run of 16-byte slots, one per bit,
// each with one word for each of the four channel positions. Slot 0 stays zero, and the 9 slots
// held back in the size sum leave at least 8 zero slots after the last LED.
void RCOutput::fill_led_buffer(pwm_group &g)
{
    memset(g.dma_buffer, 0, g.dma_buffer_len);
    const bool profiled = g.current_mode == MODE_PROFILED;
    const uint32_t mul = g.bit_width_mul;
    const uint8_t bits_per_led = profiled ? 25 : 24;
    // Only what both the colour arrays and the DMA buffer hold.
    const uint32_t buffer_leds =
        g.dma_buffer_len >= 9U * 16U ? (g.dma_buffer_len / 16U - 9U) / bits_per_led : 0;
    uint8_t nleds = g.serial_nleds < g.led_colours_nleds ? g.serial_nleds : g.led_colours_nleds;
    // A buffer of 4000 bytes has 250 slots; less 9 that is 241, room for 10 LEDs of 24 bits.
    if (nleds > buffer_leds) {
        nleds = uint8_t(buffer_leds);
    }
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] == NO_OUTPUT || g.led_colours[j] == nullptr) {
            continue;
        }
        const bool clock = profiled && (g.clock_mask & (1U << j));
        for (uint8_t i = 0; i < nleds; i++) {
            const uint8_t *c = &g.led_colours[j][3 * i];
            uint32_t bits;
            if (profiled) {
                // A start bit, then blue, red, green.
                bits = (1U << 24) | (uint32_t(c[2]) << 16) | (uint32_t(c[0]) << 8) | c[1];
            } else if (g.current_mode == MODE_NEOPIXEL) {
                // Green goes first: red 0x10, green 0x20 and blue 0x30 give 0x201030, where the
                // branch below gives 0x102030.
                bits = (uint32_t(c[1]) << 16) | (uint32_t(c[0]) << 8) | c[2];
            } else {
                bits = (uint32_t(c[0]) << 16) | (uint32_t(c[1]) << 8) | c[2];
            }
            // The last two LEDs of a profiled string are sent as zeros, start bit included. With
            // 12 stored these are indexes 10 and 11.
            const bool tail = profiled && i + PROFILED_EXTRA_LEDS >= nleds;
            for (uint8_t b = 0; b < bits_per_led; b++) {
                const bool one = (bits & (1U << (bits_per_led - 1 - b))) != 0;
                uint32_t ticks;
                if (clock) {
                    ticks = PROFILED_CLOCK_TICKS;
                } else if (profiled) {
                    ticks = (one && !tail) ? PROFILED_ONE_TICKS : PROFILED_ZERO_TICKS;
                } else {
                    ticks = one ? NEOPIXEL_ONE_TICKS : NEOPIXEL_ZERO_TICKS;
                }
                // In a 24-bit mode, bit 3 of LED 2 at position 1 lands in word (1 + 48 + 3) * 4 +
                // 1 = 209.
                g.dma_buffer[(1U + uint32_t(i) * bits_per_led + b) * 4U + j] = ticks * mul;
            }
        }
    }
}

// True means that nothing is left to do for the group, so one without a queued string also returns
// true. False makes the thread keep the request pending.
bool RCOutput::led_group_send(pwm_group &g)
{
    if (!g.serial_led_pending) {
        return true;
    }
    if (_serial_group != nullptr || g.dshot_state != DmaState::IDLE || g.dma_buffer == nullptr ||
        now_us() - g.last_dmar_send_us < g.dshot_pulse_time_us + LED_GAP_US) {
        return false;
    }
    if (!lock_dma(g)) {
        return false;
    }
    // Flags and colours are taken under one lock, so a colour write falls wholly into this frame
    // or the next. Afterwards writers touch the colour arrays while the DMA reads its own buffer.
    chMtxLock(&g.led_mutex);
    g.serial_led_pending = false;
    g.serial_led_changed = false;
    g.led_cleared_since_send = false;
    fill_led_buffer(g);
    chMtxUnlock(&g.led_mutex);
    (void)chEvtGetAndClearEvents(g.event_mask);
    g.dshot_waiter = chThdGetSelfX();
    send_pulses_DMAR(g, g.dma_buffer_len);
    return true;
}

// Bit-banged serial

bool RCOutput::serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t motor_mask)
{
    uint8_t pos = 0;
    // The pin interrupt works in whole microseconds a bit: faster rates
    // would give a bit time of 0.
    pwm_group *g = (_initialised && baudrate > 0 && baudrate <= SERIAL_MAX_BAUD)
                       ? find_group(chan, pos)
                       : nullptr;
    if (g == nullptr || g->current_mode == MODE_PWM_BRUSHED) {
        serial_end();
        return false;
    }
    const uint32_t mask = motor_mask | (1U << chan);
    for (pwm_group &gg : _groups) {
        if ((gg.ch_mask & mask) == 0) {
            continue;
        }
        if (!setup_group_DMA(gg, baudrate, 10, false, DSHOT_BUFFER_BYTES, 10, false)) {
            serial_end();
            return false;
        }
    }
    // Set after every group is converted: a non-null _serial_group opens reading and writing and
    // holds off the LED thread.
    _serial_group = g;
    _serial_pos = pos;
    _serial_chan = chan;
    // Rounded down to whole microseconds: 19200 baud gives 52.
    _serial_bit_time_us = uint16_t(1000000U / baudrate);
    _serial_thread = chThdGetSelfX();
    // serial_end() restores the priority only when it runs on this same thread.
    _serial_prev_prio = chThdSetPriority(SERIAL_PRIORITY);
    return true;
}

// Sends one 10-bit frame and waits for its completion event. The caller must hold the DMA lock and
// have zeroed the buffer, since only the words of _serial_pos are written. For 0x05 the slots are
// full, 0, full, 0, five times full, 0.
bool RCOutput::serial_write_byte(uint8_t b)
{
    pwm_group &g = *_serial_group;
    const uint32_t full = 10U * g.bit_width_mul;
    // Start bit low, data least significant first (a 1 leaves the
    // active-low line high), stop bit high.
    g.dma_buffer[_serial_pos] = full;
    for (uint8_t i = 0; i < 8; i++) {
        g.dma_buffer[(i + 1U) * 4U + _serial_pos] = (b & (1U << i)) ? 0 : full;
    }
    g.dma_buffer[9U * 4U + _serial_pos] = 0;
    (void)chEvtGetAndClearEvents(EVT_SERIAL_BYTE);
    send_pulses_DMAR(g, SERIAL_SLOTS * 16U);
    return chEvtWaitAnyTimeout(EVT_SERIAL_BYTE, sysinterval_t(SERIAL_BYTE_TIMEOUT_US)) != 0;
}

bool RCOutput::serial_write_bytes(const uint8_t *bytes, uint16_t len)
{
    if (_serial_group == nullptr || _serial_group->dma_buffer == nullptr) {
        return false;
    }
    pwm_group &g = *_serial_group;
    if (!lock_dma(g)) {
        return false;
    }
    // Zero words keep the group's other channels idle while this one sends.
    memset(g.dma_buffer, 0, g.dma_buffer_len);
    g.in_serial_dma = true;
    bool ok = true;
    for (uint16_t i = 0; i < len && ok; i++) {
        ok = serial_write_byte(bytes[i]);
    }
    if (!ok) {
        // After a timeout the transfer may still be running, so it is cancelled before the DMA
        // lock is given up.
        dma_cancel(g);
    }
    chThdSleepMicroseconds(SERIAL_TAIL_US);
    g.in_serial_dma = false;
    unlock_dma(g);
    return ok;
}

// Rebuilds bytes from the times of the line's edges. nbits counts the bits settled since the start
// edge; a falling edge marks those since then as ones, a rising edge leaves them zero. At 52 us a
// bit, 0x05 has edges at 0, 52, 104, 156, 208 and 468 us, which set bits 1 and 3; the next start
// edge adds bit 9, giving 0x20A.
void RCOutput::serial_bit_irq(void *arg)
{
    RCOutput &self = *static_cast<RCOutput *>(arg);
    SerialIrq &irq = self._irq;
    chSysLockFromISR();
    const uint8_t bit = self._pads->read_line(irq.line) ? 1 : 0;
    const uint16_t now = uint16_t(chVTGetTimeStampI());
    const uint16_t bit_time = self._serial_bit_time_us;
    if (irq.nbits > 0 && bit != irq.last_bit) {
        // Adding half a bit time rounds to the nearest bit, and the 16-bit subtraction stays right
        // when the timestamp wraps. The cap below covers idle time between bytes.
        uint16_t n = uint16_t((uint16_t(now - irq.byte_start_tick) + bit_time / 2) / bit_time);
        if (n > 10) {
            n = 10;
        }
        if (!bit) {
            // The line was high from the last count up to this edge.
            for (uint8_t i = irq.nbits; i < n; i++) {
                irq.bitmask |= uint16_t(1U << i);
            }
        }
        irq.nbits = uint8_t(n);
        if (n < 10) {
            irq.last_bit = bit;
            chSysUnlockFromISR();
            return;
        }
        irq.frame = irq.bitmask;
        irq.frame_ready = true;
        // When the line has fallen, this edge is also the next byte's start bit, so counting
        // resumes at 1 rather than 0.
        irq.bitmask = 0;
        irq.nbits = 1;
        irq.byte_start_tick = now;
        if (irq.waiter != nullptr) {
            chEvtSignalI(irq.waiter, EVT_SERIAL_RX);
        }
    } else if (!bit) {
        // A low level with no frame open is a start bit; low twice running means a missed edge,
        // and counting starts afresh.
        irq.nbits = 1;
        irq.byte_start_tick = now;
        irq.bitmask = 0;
    } else {
        irq.frame = SERIAL_STOP_BIT;
        irq.frame_ready = true;
        if (irq.waiter != nullptr) {
            chEvtSignalI(irq.waiter, EVT_SERIAL_RX);
        }
    }
    irq.last_bit = bit;
    chSysUnlockFromISR();
}

// Raises the same event as a finished frame, so one wait in serial_read_byte() covers both.
void RCOutput::serial_byte_timeout(virtual_timer_t *vt, void *arg)
{
    (void)vt;
    RCOutput &self = *static_cast<RCOutput *>(arg);
    chSysLockFromISR();
    self._irq.timed_out = true;
    if (self._irq.waiter != nullptr) {
        chEvtSignalI(self._irq.waiter, EVT_SERIAL_RX);
    }
    chSysUnlockFromISR();
}

bool RCOutput::serial_read_byte(uint8_t &b)
{
    SerialIrq &irq = _irq;
    chSysLock();
    irq.timed_out = false;
    const bool already = irq.frame_ready;
    chSysUnlock();
    if (!already) {
        // The last byte of a burst has no following start edge to finish it, so it is completed
        // below when this timer fires.
        chVTSet(&irq.timer, sysinterval_t(SERIAL_READ_TIMEOUT_US), serial_byte_timeout, this);
        (void)chEvtWaitAny(EVT_SERIAL_RX);
        chVTReset(&irq.timer);
    }
    chSysLock();
    uint16_t frame;
    bool ok = true;
    if (irq.frame_ready) {
        frame = irq.frame;
        irq.frame_ready = false;
    } else if (!_pads->read_line(irq.line) || irq.nbits == 0) {
        ok = false; // line held low, or nothing arrived
        frame = 0;
    } else {
        // The line has stayed high since the last edge: every bit from
        // there to the stop bit is a 1.
        frame = irq.bitmask;
        for (uint8_t i = irq.nbits; i < 10; i++) {
            frame |= uint16_t(1U << i);
        }
        // With no frame open, the next falling edge is taken as a new start bit.
        irq.nbits = 0;
        irq.bitmask = 0;
    }
    chSysUnlock();
    (void)chEvtGetAndClearEvents(EVT_SERIAL_RX);
    if (!ok || (frame & 1U) != 0 || (frame & SERIAL_STOP_BIT) == 0) {
        return false;
    }
    // The shift drops the start bit and the cast the stop bit: 0x20A becomes 0x105, then 0x05.
    b = uint8_t(frame >> 1);
    return true;
}

// Borrows the output pin as an input and returns the number of bytes read, which is short of len
// at the first timeout or bad frame.
uint16_t RCOutput::serial_read_bytes(uint8_t *buf, uint16_t len)
{
    if (_serial_group == nullptr || _pads == nullptr || buf == nullptr) {
        return 0;
    }
    const uint16_t line = _serial_group->board->outputs[_serial_pos].line;
    const uint32_t restore_mode = _pads->line_mode(line);
    _pads->set_line_mode(line, OutputPads::MODE_INPUT_PULLUP);
    chSysLock();
    _irq = SerialIrq{};
    _irq.line = line;
    // The pulled-up line idles high, so the first start bit counts as a change.
    _irq.last_bit = 1;
    _irq.waiter = chThdGetSelfX();
    chSysUnlock();
    // Has to follow the reset of _irq, which overwrites the timer inside it.
    chVTObjectInit(&_irq.timer);
    uint16_t count = 0;
    if (_pads->attach_both_edges(line, serial_bit_irq, this)) {
        while (count < len && serial_read_byte(buf[count])) {
            count++;
        }
        _pads->detach_edges(line);
    }
    _irq.waiter = nullptr;
    _pads->set_line_mode(line, restore_mode);
    return count;
}

// Also serves as the clean-up for a failed setup, so it copes with no port being open. Every group
// in use gets its mode set again, which undoes the serial DMA setup.
void RCOutput::serial_end()
{
    if (_serial_thread != nullptr && _serial_thread == chThdGetSelfX()) {
        (void)chThdSetPriority(_serial_prev_prio);
    }
    _serial_thread = nullptr;
    _serial_group = nullptr;
    for (pwm_group &g : _groups) {
        if (g.ch_mask != 0) {
            set_group_mode(g);
        }
    }
}

} // namespace ChibiOS
