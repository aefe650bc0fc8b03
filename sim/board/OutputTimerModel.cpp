/*
 * Turns timer and DMA register state into the waveforms on the board's outputs. Plain PWM is
 * worked out from the registers at each query, while a one-shot pulse is recorded when its update
 * event is written. Enabling a suitable DMA stream hands the whole burst to the observers at once
 * and schedules a kernel event that completes the DMA when the last slot would end. Valid DShot
 * frames are noted with their time and, while fresh, take precedence over the registers. attach()
 * registers the model as the listener through which register writes and stream changes arrive.
 */
#include "sim/board/OutputTimerModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/DShotDecoder.hpp"

#include "platform/stm32/host/PadHardware.hpp"

#include <cmath>
#include <cstdlib>

namespace sim {

using stm32::TimReg;

// The board's output pins: outputs 1-3 on TIM1 (1 and 2 on CH3N/CH2N),
// 4-6 on TIM2, 7-8 on TIM8.
const OutputTimerModel::Pin OutputTimerModel::PINS[NUM_OUTPUTS] = {
    {"PB1", 1, 2, true},  {"PB0", 1, 1, true},  {"PA8", 1, 0, false}, {"PA3", 2, 3, false},
    {"PA2", 2, 2, false}, {"PA1", 2, 1, false}, {"PC9", 8, 3, false}, {"PC8", 8, 2, false},
};

namespace {

// A DShot frame counts for 100 ms; after that the output is judged by its timer registers again.
constexpr uint64_t DSHOT_STALE_US = 100000;
// One-shot widths an ESC takes for OneShot125 (nominal 125..250 µs).
constexpr double ONESHOT125_MIN_US = 100.0;
constexpr double ONESHOT125_MAX_US = 300.0;
// Maps the short pulse onto the usual servo range: 125 µs becomes 1000 and 250 µs becomes 2000.
constexpr double ONESHOT125_SCALE = 8.0;

// The pad of an output pin's name ("PB1").
stm32::ioline_t pad_of(const char *name)
{
    // The letter gives the port index and the digits the pin, so "PC9" is port 2, pin 9.
    return stm32::PAL_LINE(uint8_t(name[1] - 'A'), uint8_t(atoi(name + 2)));
}

// Update-DMA request channel of each stream on this board (stream id ->
// timer, channel).
struct UpdateDma {
    uint8_t stream;
    uint8_t timer;
    uint8_t channel;
};
// Ids number the DMA2 streams from 8, so stream 5 is id 13. A stream without an entry here starts
// no burst.
constexpr UpdateDma UPDATE_DMA[] = {
    {7, 2, 3},     // DMA1 stream 7 channel 3: TIM2_UP
    {8 + 1, 8, 7}, // DMA2 stream 1 channel 7: TIM8_UP
    {8 + 5, 1, 6}, // DMA2 stream 5 channel 6: TIM1_UP
};

} // namespace

OutputTimerModel::~OutputTimerModel()
{
    // The listener is a bare pointer to this object and must not outlive it.
    detach();
}

void OutputTimerModel::attach()
{
    stm32::attach_timer_dma_listener(this);
    _attached = true;
}

void OutputTimerModel::detach()
{
    // The listener is shared, so a model that is not attached must leave it alone.
    if (_attached) {
        stm32::attach_timer_dma_listener(nullptr);
        _attached = false;
    }
}

uint32_t OutputTimerModel::counter_hz(uint8_t tim)
{
    // The prescaler divides by PSC + 1: a 168 MHz input with PSC 167 counts at 1 MHz.
    return stm32::tim_input_clock_hz(tim) / (stm32::tim_reg_read(tim, TimReg::PSC) + 1);
}

bool OutputTimerModel::pin_enabled(const Pin &p, bool &active_low)
{
    const uint32_t ccer = stm32::tim_reg_read(p.timer, TimReg::CCER);
    // An advanced timer drives no pin until its main output enable is set; other timers skip this
    // test.
    if (stm32::tim_is_advanced(p.timer) &&
        (stm32::tim_reg_read(p.timer, TimReg::BDTR) & stm32::TIM_BDTR_MOE) == 0) {
        return false;
    }
    if ((stm32::tim_reg_read(p.timer, TimReg::CR1) & stm32::TIM_CR1_CEN) == 0) {
        return false;
    }
    if (p.complementary) {
        // A complementary output has its own polarity and enable bits, apart from those of the
        // channel's main output.
        active_low = (ccer & stm32::TIM_CCER_CCNP(p.channel)) != 0;
        return (ccer & stm32::TIM_CCER_CCNE(p.channel)) != 0;
    }
    active_low = (ccer & stm32::TIM_CCER_CCP(p.channel)) != 0;
    return (ccer & stm32::TIM_CCER_CCE(p.channel)) != 0;
}

double OutputTimerModel::pwm_high_us(uint8_t output) const
{
    if (output >= NUM_OUTPUTS) {
        return 0.0;
    }
    const Pin &p = PINS[output];
    bool active_low = false;
    const uint32_t arr = stm32::tim_reg_read(p.timer, TimReg::ARR);
    // ARR 0 is how a one-shot timer shows here; it has no steady PWM to measure.
    if (!pin_enabled(p, active_low) || arr == 0) {
        return 0.0;
    }
    const uint32_t period = arr + 1;
    uint32_t ccr = stm32::tim_reg_read(p.timer, stm32::tim_ccr(p.channel));
    // A compare value beyond the period keeps the output active throughout, so it is capped;
    // uncapped, the subtraction for an active-low pin would wrap.
    ccr = ccr > period ? period : ccr;
    const uint32_t high = active_low ? period - ccr : ccr;
    // At 1 MHz with ARR 19999 and CCR 1500 this gives 1500 µs, or 18500 µs when the pin is active
    // low.
    return high * 1e6 / counter_hz(p.timer);
}

double OutputTimerModel::pwm_period_us(uint8_t output) const
{
    if (output >= NUM_OUTPUTS) {
        return 0.0;
    }
    const Pin &p = PINS[output];
    bool active_low = false;
    const uint32_t arr = stm32::tim_reg_read(p.timer, TimReg::ARR);
    if (!pin_enabled(p, active_low) || arr == 0) {
        return 0.0;
    }
    return (arr + 1) * 1e6 / counter_hz(p.timer);
}

uint16_t OutputTimerModel::pulse_width_us(uint8_t channel) const
{
    if (channel >= NUM_OUTPUTS) {
        return 0;
    }
    const uint64_t now = HK_HostKernel::now_us();
    // Width 0 means no valid frame has been seen, since noted widths start at 1000.
    if (_dshot[channel].width_us != 0 && now - _dshot[channel].at_us < DSHOT_STALE_US) {
        return _dshot[channel].width_us;
    }
    const uint32_t arr = stm32::tim_reg_read(PINS[channel].timer, TimReg::ARR);
    if (arr == 0) {
        // Uses the width recorded at the last trigger, because the compare register may already
        // have been rewritten since.
        double w = _oneshot[channel].width_us;
        if (w >= ONESHOT125_MIN_US && w <= ONESHOT125_MAX_US) {
            w *= ONESHOT125_SCALE;
        }
        return uint16_t(lround(w));
    }
    return uint16_t(lround(pwm_high_us(channel)));
}

bool OutputTimerModel::motor_duty(uint8_t channel, double &duty) const
{
    // A timer fed by update DMA sends frames (DShot, LED strings), not a
    // motor's duty, whatever its bit period.
    if (channel >= NUM_OUTPUTS ||
        (stm32::tim_reg_read(PINS[channel].timer, TimReg::DIER) & stm32::TIM_DIER_UDE) != 0 ||
        (_dshot[channel].width_us != 0 &&
         HK_HostKernel::now_us() - _dshot[channel].at_us < DSHOT_STALE_US)) {
        return false;
    }
    const double period = pwm_period_us(channel);
    // Period 0 means the pin is off or its timer is one-shot; leaving here also protects the
    // division below.
    if (period <= 0.0 || period >= MOTOR_PWM_MAX_PERIOD_US) {
        return false;
    }
    duty = pwm_high_us(channel) / period;
    return true;
}

int OutputTimerModel::pad_level(uint8_t gpio) const
{
    stm32::ioline_t line;
    // Numbers 50 to 57 are the outputs in order, while 0 and 58 are PB3 and PA0. Any other number
    // gives -1, as does a pad that is not a push-pull output, for instance one handed over to its
    // timer.
    if (gpio == 0) {
        line = stm32::PAL_LINE(stm32::PORT_B, 3);
    } else if (gpio == 58) {
        line = stm32::PAL_LINE(stm32::PORT_A, 0);
    } else if (gpio >= 50 && gpio < 50 + NUM_OUTPUTS) {
        line = pad_of(PINS[gpio - 50].name);
    } else {
        return -1;
    }
    if ((stm32::palReadLineMode(line) & stm32::PAL_MODE_MODER_MASK) !=
        stm32::PAL_MODE_OUTPUT_PUSHPULL) {
        return -1;
    }
    return stm32::PadHardware::wire_level(line);
}

void OutputTimerModel::timer_written(uint8_t tim, TimReg reg, uint32_t value)
{
    // Observers get each write, before the filtering below that only concerns one-shot pulses.
    for (TimerWriteObserver *obs : _timer_observers) {
        obs->timer_written(tim, reg, value);
    }
    if (reg != TimReg::EGR || (value & stm32::TIM_EGR_UG) == 0) {
        return;
    }
    // An update event on a one-shot timer: one pulse per enabled pin.
    if (stm32::tim_reg_read(tim, TimReg::ARR) != 0) {
        return;
    }
    for (uint8_t out = 0; out < NUM_OUTPUTS; out++) {
        const Pin &p = PINS[out];
        bool active_low = false;
        if (p.timer != tim || !pin_enabled(p, active_low)) {
            continue;
        }
        const uint32_t ccr = stm32::tim_reg_read(tim, stm32::tim_ccr(p.channel));
        _oneshot[out].triggers++;
        // The compare value is the pulse length in ticks: 1000 ticks at 8 MHz are 125 µs.
        _oneshot[out].width_us = ccr * 1e6 / counter_hz(tim);
    }
}

void OutputTimerModel::dma_enabled(uint8_t id)
{
    const stm32::DmaStreamRegs &s = stm32::dma_host_stream(id);
    for (const UpdateDma &u : UPDATE_DMA) {
        if (u.stream != id) {
            continue;
        }
        // The stream must select the timer's update request, write to its burst register, run from
        // memory to peripheral and have update DMA enabled in the timer. If one of these fails, no
        // burst starts and no completion is scheduled.
        const bool right_request = ((s.cr >> 25) & 7) == u.channel;
        const bool to_burst = s.par == stm32::tim_dmar_address(u.timer);
        const bool ude = (stm32::tim_reg_read(u.timer, TimReg::DIER) & stm32::TIM_DIER_UDE) != 0;
        if (right_request && to_burst && ude && (s.cr & stm32::STM32_DMA_CR_DIR_M2P)) {
            start_burst(id, u.timer);
        }
    }
}

void OutputTimerModel::dma_disabled(uint8_t id)
{
    // Cancelling the event keeps a stopped transfer from being reported complete later. The
    // observers have had the full burst since its start.
    if (id < 16 && _pending_event[id] != 0) {
        (void)HK_HostKernel::cancel_event(_pending_event[id]);
        _pending_event[id] = 0;
    }
}

void OutputTimerModel::start_burst(uint8_t stream, uint8_t tim)
{
    const stm32::DmaStreamRegs &s = stm32::dma_host_stream(stream);
    const uint32_t dcr = stm32::tim_reg_read(tim, TimReg::DCR);
    const uint32_t first_reg = dcr & stm32::TIM_DCR_DBA_MASK;
    // DBL holds the number of words per update less one, so a field of 3 means four words.
    const uint32_t per_update = ((dcr & stm32::TIM_DCR_DBL_MASK) >> stm32::TIM_DCR_DBL_SHIFT) + 1;
    const uint32_t ccr1_index = uint32_t(TimReg::CCR1) / 4;
    if (s.m0ar == nullptr || per_update == 0 || s.ndtr == 0) {
        return;
    }
    const uint32_t *words = static_cast<const uint32_t *>(s.m0ar);
    // NDTR counts words, not slots: 76 words at four per update are 19 slots.
    const size_t slots = s.ndtr / per_update;
    const uint32_t period = stm32::tim_reg_read(tim, TimReg::ARR) + 1;
    const uint32_t clock = counter_hz(tim);
    const uint64_t now = HK_HostKernel::now_us();
    // Indexed by timer channel, not by output; channels without a burst stay 0.
    std::vector<uint32_t> last_slot(4, 0);
    for (uint8_t out = 0; out < NUM_OUTPUTS; out++) {
        const Pin &p = PINS[out];
        bool active_low = false;
        if (p.timer != tim || !pin_enabled(p, active_low)) {
            continue;
        }
        // Which word of a slot lands in this pin's compare register.
        const int32_t word = int32_t(ccr1_index + p.channel) - int32_t(first_reg);
        // The DMA writes only the registers in the window set by DCR, so a pin whose compare
        // register lies outside it gets no burst.
        if (word < 0 || uint32_t(word) >= per_update) {
            continue;
        }
        OutputBurst b;
        b.output = out;
        b.start_us = now;
        b.counter_hz = clock;
        b.period_ticks = period;
        b.active_low = active_low;
        for (size_t i = 0; i < slots; i++) {
            // Slots are interleaved: with four words per update, word 2 of slot 5 is words[22].
            const uint32_t v = words[i * per_update + uint32_t(word)];
            b.active_ticks.push_back(v > period ? period : v);
        }
        last_slot[p.channel] = b.active_ticks.empty() ? 0 : b.active_ticks.back();
        _burst_count[out]++;
        // Noted before the observers run, so one that asks for the pulse width already gets this
        // frame's.
        note_dshot(b);
        for (BurstObserver *o : _observers) {
            o->burst(b);
        }
    }
    // Rounded up so that completion does not come before the last slot ends: 19 slots of 280 ticks
    // at 168 MHz take 31.67 µs and complete after 32.
    const uint64_t duration = uint64_t(ceil(double(slots) * period * 1e6 / clock));
    _pending_event[stream] = HK_HostKernel::schedule_event(
        now + duration, "output burst done",
        [this, stream, tim, last_slot] { finish_burst(stream, tim, last_slot); });
}

void OutputTimerModel::finish_burst(uint8_t stream, uint8_t tim, std::vector<uint32_t> last_slot)
{
    // Cleared before completion is reported, since the event is already running and a burst
    // restarted from that report would store its own id here.
    _pending_event[stream] = 0;
    for (uint8_t ch = 0; ch < 4; ch++) {
        // Leaves the last slot's values in the compare registers, as the DMA would, so later PWM
        // queries read the level the burst ended on.
        stm32::tim_host_set(tim, stm32::tim_ccr(ch), last_slot[ch]);
    }
    stm32::dma_host_complete(stream, stm32::STM32_DMA_ISR_TCIF);
}

void OutputTimerModel::note_dshot(const OutputBurst &b)
{
    DShotFrame f;
    // A rejected burst leaves the earlier width and its time untouched, so that width simply ages
    // out.
    if (b.active_ticks.size() != 19 || !DShotDecoder::decode(b, f) || !f.checksum_ok) {
        return;
    }
    uint16_t width = 1000;
    if (f.value >= 48) {
        // Two throttle steps make 1 µs: 48 gives 1000, 1048 gives 1500 and 2047 gives 2000. Values
        // below 48 stay at 1000.
        width = uint16_t(1000 + (f.value - 48 + 1) / 2);
    }
    _dshot[b.output].at_us = HK_HostKernel::now_us();
    _dshot[b.output].width_us = width;
}

} // namespace sim
