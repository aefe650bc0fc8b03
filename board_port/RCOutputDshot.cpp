// DShot side of ChibiOS::RCOutput, and the burst-DMA machinery that DShot,
// the serial LEDs and the bit-banged serial port share: each update event
// of the group's timer copies one slot of four words into CCR1..CCR4.
#include "board_port/RCOutput.hpp"

#include "board_port/DshotFrame.hpp"
#include "board_port/RCOutputBoard.hpp"
#include "platform/stm32/DmaStreams.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace ChibiOS {

namespace {

constexpr uint32_t DMA_IRQ_PRIORITY = 10;
constexpr uint32_t DSHOT_GAP_US = 50; // line idle after a frame
constexpr uint32_t MAX_PRESCALER = 32767;
constexpr uint16_t MAX_WAIT_US = 65534;
constexpr uint32_t DMA_MAX_ITEMS = 65535; // DMA_SxNDTR is 16 bits

} // namespace

// Bit timing by ESC type: slow-bit ESCs take 11 ticks a bit (0 = 4, 1 = 8),
// the others 8 (0 = 3, 1 = 6).
uint32_t RCOutput::bit_ticks_total() const
{
    const bool slow =
        _dshot_esc_type == DSHOT_ESC_SLOW_BIT || _dshot_esc_type == DSHOT_ESC_SLOW_BIT_EXT_TELEM;
    return slow ? 11U : 8U;
}

// Ticks the line is high for a 0 bit. This and bit_ticks_one() must both stay below
// bit_ticks_total(), or the pulse would fill the whole bit.
uint32_t RCOutput::bit_ticks_zero() const
{
    return bit_ticks_total() == 11U ? 4U : 3U;
}
uint32_t RCOutput::bit_ticks_one() const
{
    return bit_ticks_total() == 11U ? 8U : 6U;
}

// Returns nothing to its caller, so the result is left in dma_claimed for lock_dma() to check.
void RCOutput::pwm_group::dma_allocate(Shared_DMA *)
{
    dma_claimed =
        stm32::dmaStreamAllocate(board->dma_stream, DMA_IRQ_PRIORITY, dma_up_irq_callback, this);
}

void RCOutput::pwm_group::dma_deallocate(Shared_DMA *)
{
    // A refused allocation left nothing to free.
    if (dma_claimed) {
        stm32::dmaStreamFree(board->dma_stream);
        dma_claimed = false;
    }
}

// Takes the group's update stream, creating the handle on first use. True means the caller holds
// the stream and owes an unlock_dma(), directly or, after a send, through collect_dma(). False
// means nothing is held.
bool RCOutput::lock_dma(pwm_group &g)
{
    if (g.dma_handle == nullptr) {
        g.dma_handle = new (std::nothrow) Shared_DMA(
            g.board->dma_stream, Shared_DMA::NO_STREAM,
            Shared_DMA::dma_allocate_fn_t::bind<pwm_group, &pwm_group::dma_allocate>(&g),
            Shared_DMA::dma_deallocate_fn_t::bind<pwm_group, &pwm_group::dma_deallocate>(&g));
        if (g.dma_handle == nullptr) {
            return false;
        }
    }
    g.dma_handle->lock();
    if (!g.dma_claimed) {
        g.dma_handle->unlock(false);
        return false;
    }
    g.dma_locked = true;
    return true;
}

void RCOutput::unlock_dma(pwm_group &g)
{
    // Cleared before the unlock: afterwards, it could wipe the flag of another thread that had
    // just locked the same group.
    g.dma_locked = false;
    g.dma_handle->unlock();
}

// Prepares a group for burst DMA: sizes the buffer, derives the timer clock and period from the
// bit rate, and restarts the timer with update DMA requests on. bit_width is the number of ticks
// in a bit before scaling. The stream is held only while this runs; each send locks it again.
bool RCOutput::setup_group_DMA(pwm_group &g, uint32_t bitrate, uint32_t bit_width, bool active_high,
                               uint32_t buffer_length, uint32_t pulse_time_us, bool at_least_freq)
{
    if (!g.board->has_update_dma) {
        return false;
    }
    // One burst is one DMA transfer of 32-bit items, counted in 16 bits.
    if (buffer_length / 4U > DMA_MAX_ITEMS) {
        group_error(g, "DMA buffer too long");
        return false;
    }
    if (!lock_dma(g)) {
        group_error(g, "failed to allocate DMA");
        return false;
    }
    // A buffer of the right length is reused. A send keeps the stream until it is collected, so
    // with the stream held here no transfer of this group can still be reading the old memory.
    if (g.dma_buffer == nullptr || g.dma_buffer_len != buffer_length) {
        _services->free_dma(g.dma_buffer);
        g.dma_buffer = static_cast<uint32_t *>(_services->malloc_dma(buffer_length));
        g.dma_buffer_len = g.dma_buffer != nullptr ? buffer_length : 0;
        if (g.dma_buffer == nullptr) {
            unlock_dma(g);
            group_error(g, "failed to allocate DMA buffer");
            return false;
        }
    }
    g.dshot_pulse_time_us = pulse_time_us;
    g.dshot_pulse_send_time_us = pulse_time_us;
    // The timer is restarted below with the new clock; a refusal after this point leaves it
    // stopped.
    if (g.started) {
        stm32::pwmStop(&g.pwm_drv);
        g.started = false;
    }
    const uint32_t input_hz = stm32::tim_input_clock_hz(g.board->timer);
    const uint32_t target_hz = bitrate * bit_width;
    const uint32_t prescaler = calculate_bitrate_prescaler(input_hz, target_hz, at_least_freq);
    if (target_hz == 0 || input_hz < target_hz || prescaler > MAX_PRESCALER) {
        unlock_dma(g);
        group_error(g, "failed to match clock speed");
        return false;
    }
    const uint32_t counter_hz = input_hz / (prescaler + 1U);
    // The counter can run faster than asked, and the multiplier then stretches the bit to match.
    // With 8 ticks a bit and a counter at twice target_hz it is 2: the period becomes 16 and
    // fill_dshot_slots() scales a 1 from 6 ticks to 12.
    g.bit_width_mul = uint8_t(lroundf(float(counter_hz) / float(target_hz)));
    // A counter below half of target_hz rounds to 0, which would give a period of 0.
    if (g.bit_width_mul == 0) {
        g.bit_width_mul = 1;
    }
    g.pwm_cfg.frequency = counter_hz;
    g.pwm_cfg.period = bit_width * g.bit_width_mul;
    g.pwm_cfg.dier = stm32::TIM_DIER_UDE;
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] == NO_OUTPUT) {
            continue;
        }
        const bool n = g.board->outputs[j].complementary;
        g.pwm_cfg.channels[j].mode =
            active_high
                ? (n ? stm32::PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH : stm32::PWM_OUTPUT_ACTIVE_HIGH)
                : (n ? stm32::PWM_COMPLEMENTARY_OUTPUT_ACTIVE_LOW : stm32::PWM_OUTPUT_ACTIVE_LOW);
    }
    start_group(g);
    unlock_dma(g);
    return true;
}

// Starts one transfer from dma_buffer. The caller must hold the stream and have filled the buffer;
// the DShot senders also set dshot_waiter first, so that a quick completion finds a thread to
// wake. The length is in bytes but the stream counts words: a DShot frame of 304 bytes is 76
// words, or 19 update events of four.
void RCOutput::send_pulses_DMAR(pwm_group &g, uint32_t length_bytes)
{
    const uint8_t s = g.board->dma_stream;
    stm32::dmaStreamSetPeripheral(s, stm32::tim_dmar_address(g.board->timer));
    stm32::dmaStreamSetMemory0(s, g.dma_buffer);
    stm32::dmaStreamSetTransactionSize(s, length_bytes / 4U);
    stm32::dmaStreamSetFIFO(s, stm32::STM32_DMA_FCR_DMDIS | stm32::STM32_DMA_FCR_FTH_FULL);
    stm32::dmaStreamSetMode(s, stm32::STM32_DMA_CR_CHSEL(g.board->dma_channel) |
                                   stm32::STM32_DMA_CR_DIR_M2P | stm32::STM32_DMA_CR_PSIZE_WORD |
                                   stm32::STM32_DMA_CR_MSIZE_WORD | stm32::STM32_DMA_CR_MINC |
                                   stm32::STM32_DMA_CR_PL_VERY_HIGH | stm32::STM32_DMA_CR_TEIE |
                                   stm32::STM32_DMA_CR_TCIE);
    // Each update event loads CCR1..CCR4 with one slot.
    stm32::tim_reg_write(g.board->timer, stm32::TimReg::DCR,
                         stm32::TIM_DCR_DBA(stm32::TimReg::CCR1) | stm32::TIM_DCR_DBL(4));
    // Set before the stream starts: afterwards, it could overwrite the IDLE of a transfer that had
    // already finished.
    g.dshot_state = DmaState::SENDING;
    stm32::dmaStreamEnable(s);
    g.last_dmar_send_us = now_us();
}

// Stream interrupt, for a finished transfer and a transfer error alike. A serial send is over at
// once and wakes the serial thread; other sends stay SENDING until dma_unlock() runs DSHOT_GAP_US
// later.
void RCOutput::dma_up_irq_callback(void *arg, uint32_t flags)
{
    (void)flags;
    pwm_group &g = *static_cast<pwm_group *>(arg);
    chSysLockFromISR();
    stm32::dmaStreamDisable(g.board->dma_stream);
    stm32::dmaStreamClearInterrupt(g.board->dma_stream);
    if (g.in_serial_dma) {
        g.dshot_state = DmaState::IDLE;
        if (g.owner->_serial_thread != nullptr) {
            chEvtSignalI(g.owner->_serial_thread, EVT_SERIAL_BYTE);
        }
    } else {
        // The last bit is still on the pin for up to one slot.
        chVTSetI(&g.dma_timeout, sysinterval_t(DSHOT_GAP_US), dma_unlock, &g);
    }
    chSysUnlockFromISR();
}

// Timer callback that ends a send: marks the group idle and wakes the thread that started it. The
// stream itself stays locked until that thread releases it in collect_dma().
void RCOutput::dma_unlock(virtual_timer_t *vt, void *arg)
{
    (void)vt;
    pwm_group &g = *static_cast<pwm_group *>(arg);
    chSysLockFromISR();
    g.dshot_state = DmaState::IDLE;
    if (g.dshot_waiter != nullptr) {
        chEvtSignalI(g.dshot_waiter, g.event_mask);
    }
    chSysUnlockFromISR();
}

void RCOutput::dma_cancel(pwm_group &g)
{
    chSysLock();
    stm32::dmaStreamDisable(g.board->dma_stream);
    stm32::dmaStreamClearInterrupt(g.board->dma_stream);
    // With the stream off, the timer would go on repeating the last compare values, so they are
    // zeroed to end the pulses.
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] != NO_OUTPUT) {
            stm32::tim_reg_write(g.board->timer, stm32::tim_ccr(j), 0);
        }
    }
    // Done under the same lock as the stream stop, so a gap timer already running cannot fire
    // later and end a newer send.
    chVTResetI(&g.dma_timeout);
    g.dshot_state = DmaState::IDLE;
    chSysUnlock();
    (void)chEvtGetAndClearEvents(g.event_mask);
}

// Waits for sends in progress and releases their streams. Only groups still locked are visited,
// from last to first, the reverse of the order in which dshot_send_groups() locks them. led_groups
// keeps DShot and LED sends from being collected by each other's callers.
void RCOutput::collect_dma(uint64_t deadline_us, bool led_groups)
{
    for (int8_t gi = NUM_GROUPS - 1; gi >= 0; gi--) {
        pwm_group &g = _groups[gi];
        if (!g.dma_locked || is_led_mode(g.current_mode) != led_groups) {
            continue;
        }
        const uint64_t now = now_us();
        const uint64_t to_deadline = deadline_us > now ? deadline_us - now : 0;
        const uint64_t since_send = now - g.last_dmar_send_us;
        const uint64_t rest_of_send =
            g.dshot_pulse_send_time_us > since_send ? g.dshot_pulse_send_time_us - since_send : 0;
        // Waits for the later of the deadline and the computed end of the send, then clamps the
        // result. With 300 µs to the deadline, a 40 µs send started 15 µs ago and a 1000 µs
        // period, the rest is 25 µs and the wait limit 300 µs. The completion event can end the
        // wait sooner.
        uint64_t wait_us = to_deadline > rest_of_send ? to_deadline : rest_of_send;
        const uint64_t max_wait = led_groups ? 10000U : _dshot_period_us;
        wait_us = wait_us < 10U ? 10U : (wait_us > max_wait ? max_wait : wait_us);
        if (wait_us > MAX_WAIT_US) {
            wait_us = MAX_WAIT_US;
        }
        const eventmask_t got = chEvtWaitAnyTimeout(g.event_mask, sysinterval_t(wait_us));
        // Zero means a timeout: the transfer must be stopped before its stream is given away.
        if (got == 0) {
            dma_cancel(g);
        }
        g.dshot_waiter = nullptr;
        unlock_dma(g);
    }
}

void RCOutput::fill_dshot_slots(pwm_group &g, uint8_t pos, uint16_t packet)
{
    DshotFrame::fill_slots(g.dma_buffer, pos, packet, bit_ticks_one() * g.bit_width_mul,
                           bit_ticks_zero() * g.bit_width_mul);
}

// Sends one throttle frame to the group's enabled outputs. Once the transfer is started the stream
// stays locked and this thread is the waiter, so collect_dma() must follow on the same thread.
void RCOutput::dshot_send(pwm_group &g, uint64_t deadline_us)
{
    if (_serial_group != nullptr || g.dshot_state != DmaState::IDLE || g.dma_buffer == nullptr) {
        return;
    }
    if (!lock_dma(g)) {
        return;
    }
    // Checked after the lock, because waiting for another user of the stream may have used up the
    // time. A 40 µs frame with 30 µs left is dropped.
    if (now_us() + g.dshot_pulse_time_us > deadline_us) {
        unlock_dma(g);
        return;
    }
    // Slots not filled below stay 0, so skipped outputs get no pulse from an earlier frame.
    memset(g.dma_buffer, 0, g.dma_buffer_len);
    const bool armed = _services->soft_armed();
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t chan = g.chan[j];
        if (chan == NO_OUTPUT || (_en_mask & (1U << chan)) == 0) {
            continue;
        }
        const uint16_t w = safe_width(chan, _period[chan]);
        if (w == 0) {
            continue; // no frame: the line stays low
        }
        // While disarmed the value is 0 whatever width was written, but the frame still goes out.
        const uint16_t value =
            armed ? DshotFrame::value_for_width(w, (_reversible_mask & (1U << chan)) != 0) : 0;
        const bool telem = (_telem_request_mask & (1U << chan)) != 0;
        // Each telemetry request is used up by one frame.
        _telem_request_mask &= ~(1U << chan);
        fill_dshot_slots(g, j, DshotFrame::packet(value, telem));
    }
    (void)chEvtGetAndClearEvents(g.event_mask);
    g.dshot_waiter = chThdGetSelfX();
    send_pulses_DMAR(g, DSHOT_BUFFER_BYTES);
}

// Sends a command in place of the throttle frame. The group goes out in one transfer, so enabled
// outputs that are not addressed get a frame of value 0. False means nothing was started, because
// the group is busy, was sent too recently or could not get its stream.
bool RCOutput::dshot_send_command(pwm_group &g, uint8_t command, uint8_t chan)
{
    if (!is_dshot_protocol(g.current_mode) || _serial_group != nullptr ||
        g.dshot_state != DmaState::IDLE || g.dma_buffer == nullptr ||
        now_us() - g.last_dmar_send_us <= g.dshot_pulse_time_us + DSHOT_GAP_US) {
        return false;
    }
    if (!lock_dma(g)) {
        return false;
    }
    memset(g.dma_buffer, 0, g.dma_buffer_len);
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t c = g.chan[j];
        if (c == NO_OUTPUT || (_en_mask & (1U << c)) == 0) {
            continue;
        }
        const uint16_t packet = (chan == ALL_CHANNELS || chan == c)
                                    ? DshotFrame::packet(command, true)
                                    : DshotFrame::packet(0, false);
        fill_dshot_slots(g, j, packet);
    }
    (void)chEvtGetAndClearEvents(g.event_mask);
    g.dshot_waiter = chThdGetSelfX();
    send_pulses_DMAR(g, DSHOT_BUFFER_BYTES);
    return true;
}

// Runs one output cycle. The next queued command is taken only when the current one has used up
// its frames. Groups addressed by it get the command and the other DShot groups get throttle; all
// are started before the first wait, so their frames can overlap in time.
void RCOutput::dshot_send_groups(uint64_t deadline_us)
{
    if (_serial_group != nullptr) {
        return;
    }
    if (_dshot_current_command.cycle == 0) {
        DshotCommandPacket next;
        if (_dshot_command_queue.pop(next)) {
            _dshot_current_command = next;
        }
    }
    bool command_sent = false;
    for (pwm_group &g : _groups) {
        if (!is_dshot_protocol(g.current_mode)) {
            continue;
        }
        const DshotCommandPacket &cmd = _dshot_current_command;
        if (cmd.cycle > 0 && (cmd.chan == ALL_CHANNELS ||
                              (cmd.chan < MAX_CHANNELS && (g.ch_mask & (1U << cmd.chan))))) {
            command_sent |= dshot_send_command(g, cmd.command, cmd.chan);
        } else if (now_us() - g.last_dmar_send_us > g.dshot_pulse_time_us + DSHOT_GAP_US) {
            dshot_send(g, deadline_us);
        }
    }
    // One cycle counts once however many groups sent the command, so a count of 10 lasts ten
    // sending cycles. A cycle in which no group sent it costs nothing.
    if (command_sent && _dshot_current_command.cycle > 0) {
        _dshot_current_command.cycle--;
    }
    collect_dma(deadline_us, false);
}

void RCOutput::dshot_timer_cb(virtual_timer_t *vt, void *arg)
{
    RCOutput &self = *static_cast<RCOutput *>(arg);
    chSysLockFromISR();
    // This runs before the frame it wakes the thread for, so _dshot_cycle + 1 counts that frame
    // too. With a rate of 4 the timer re-arms at cycles 1 and 2 and stops at 3; the next cycle 0
    // starts it again.
    if (self._dshot_rate > 0 && self._dshot_cycle + 1 < self._dshot_rate) {
        chVTSetI(vt, sysinterval_t(self._dshot_period_us), dshot_timer_cb, arg);
    }
    if (self._rcout_thread != nullptr) {
        chEvtSignalI(self._rcout_thread, EVT_PWM_SEND_NEXT);
    }
    chSysUnlockFromISR();
}

void RCOutput::dshot_cycle(eventmask_t events)
{
    const uint64_t now = now_us();
    if (_dshot_cycle == 0 && events != 0) {
        _dshot_cycle_start_us = now;
        // A rate of 1 has no further frames to time. At rate 0 _dshot_cycle stays 0, so each
        // wake-up re-arms the timer and frames continue without the main loop.
        if (_dshot_rate != 1) {
            chVTSet(&_dshot_rate_timer, sysinterval_t(_dshot_period_us), dshot_timer_cb, this);
        }
    }
    if (events == 0) {
        return;
    }
    // Counted from the start of the loop cycle, so one late frame does not move later deadlines:
    // with a 1250 µs period, the frame at cycle 1 must end by 2500 µs.
    const uint64_t deadline =
        _dshot_rate != 0 ? _dshot_cycle_start_us + uint64_t(_dshot_period_us) * (_dshot_cycle + 1U)
                         : now + _dshot_period_us;
    dshot_send_groups(deadline);
    if (_dshot_rate != 0) {
        _dshot_cycle = uint8_t((_dshot_cycle + 1U) % _dshot_rate);
    }
}

void RCOutput::set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz)
{
    bool oneshot_like = false;
    // A single one-shot or brushed group is enough to put DShot on the fixed rate.
    for (const pwm_group &g : _groups) {
        oneshot_like |= is_oneshot(g.current_mode) || g.current_mode == MODE_PWM_BRUSHED;
    }
    // Tied to the loop only above 100 Hz: slower loops send at a fixed 1 kHz.
    if (loop_rate_hz <= 100 || dshot_rate == 0 || oneshot_like) {
        _dshot_period_us = 1000;
        _dshot_rate = 0;
        return;
    }
    uint32_t rate = dshot_rate;
    // Raises the rate to at least 800 frames a second, then cuts it to 4000. At a 400 Hz loop a
    // rate of 1 becomes 2, a period of 1250 µs, and a rate of 12 becomes 10, a period of 250 µs.
    while (rate * loop_rate_hz < 800U) {
        rate++;
    }
    if (rate * loop_rate_hz > 4000U) {
        rate = 4000U / loop_rate_hz;
    }
    // A loop faster than 4000 Hz divides to 0 above, and the period below divides by the rate.
    if (rate == 0) {
        rate = 1;
    }
    _dshot_rate = uint8_t(rate);
    _dshot_period_us = 1000000U / (rate * loop_rate_hz);
}

// Queues a command that dshot_send_groups() later repeats for pkt.cycle frames. It is dropped
// without notice before init(), for an output number out of range, and while armed unless priority
// is set.
void RCOutput::send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms,
                                  uint16_t repeat_count, bool priority)
{
    if (!_initialised || (_services->soft_armed() && !priority)) {
        return;
    }
    if (chan != ALL_CHANNELS && chan >= MAX_CHANNELS) {
        return;
    }
    DshotCommandPacket pkt;
    pkt.command = command;
    pkt.chan = chan;
    if (command_timeout_ms == 0) {
        pkt.cycle = repeat_count > 10 ? repeat_count : 10U;
    } else {
        // Turns the timeout into frames at the current period: 200 ms at 1250 µs is 160. A larger
        // repeat count wins.
        const uint32_t frames = command_timeout_ms * 1000U / _dshot_period_us;
        pkt.cycle = frames > repeat_count ? frames : repeat_count;
    }
    // The queue has its own lock: any thread may queue, and a priority
    // command dropping the oldest entry cannot race the output thread.
    if (priority) {
        (void)_dshot_command_queue.push_force(pkt);
    } else {
        (void)_dshot_command_queue.push(pkt);
    }
}

// Queues the direction and telemetry commands for the ESC types listed; other types get none. Does
// nothing while armed or while updates are suspended.
void RCOutput::update_channel_masks()
{
    if (_services->soft_armed() || _channel_mask_updates_suspended) {
        return;
    }
    switch (_dshot_esc_type) {
    case DSHOT_ESC_STANDARD:
    case DSHOT_ESC_SLOW_BIT:
    case DSHOT_ESC_EXT_TELEM:
    case DSHOT_ESC_SLOW_BIT_EXT_TELEM:
        break;
    default:
        return;
    }
    // Covers outputs 0 to 7 only. With no timeout and a repeat count of 10, each command is queued
    // for 10 frames.
    for (uint8_t chan = 0; chan < 8; chan++) {
        if (_reversible_mask & (1U << chan)) {
            send_dshot_command(DSHOT_3D_ON, chan, 0, 10, true);
        }
        if (_reversed_mask & (1U << chan)) {
            send_dshot_command(DSHOT_REVERSE, chan, 0, 10, true);
        }
    }
    if (_dshot_esc_type == DSHOT_ESC_EXT_TELEM || _dshot_esc_type == DSHOT_ESC_SLOW_BIT_EXT_TELEM) {
        send_dshot_command(DSHOT_EXTENDED_TELEMETRY_ENABLE, ALL_CHANNELS, 0, 10, true);
    }
}

} // namespace ChibiOS
