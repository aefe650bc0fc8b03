// Groups, PWM and one-shot pulses, frequencies, pushes and the safety
// switch. DShot is in RCOutputDshot.cpp, serial LEDs and the bit-banged
// serial port in RCOutputSerial.cpp.
#include "board_port/RCOutput.hpp"

#include "board_port/RCOutputBoard.hpp"
#include "hal/ExpandingString.hpp"
#include "hal/Util.hpp"

#include <cstring>

namespace ChibiOS {

namespace {

constexpr uint32_t COUNTER_CLOCK_1MHZ = 1000000;
constexpr uint32_t COUNTER_CLOCK_8MHZ = 8000000;
constexpr uint16_t PWM_MAX_FREQ_HZ = 400; // above needs brushed mode
constexpr uint16_t ONESHOT_WIDEST_PULSE_US = 2300;
constexpr uint32_t ONESHOT_GAP_US = 50;         // between one-shot triggers
constexpr uint32_t ONESHOT_RETRIGGER_US = 4000; // thread keeps one-shot ESCs fed
constexpr uint32_t SAFETY_UPDATE_MS = 100;
// One bit per 100 ms step of a 16-step cycle: 0x5500 has bits 8, 10, 12 and 14 set, which gives
// 0.8 s dark and then four flashes; 0xFFFF stays lit.
constexpr uint16_t SAFETY_LED_PATTERN_ON = 0x5500;
constexpr uint16_t SAFETY_LED_PATTERN_OFF = 0xFFFF;
constexpr uint8_t SAFETY_ON = 1;
constexpr uint8_t SAFETY_OFF = 2;

} // namespace

// Fills each group from BOARD_GROUPS with a 1 MHz clock and 20000 ticks, that is 50 Hz, but starts
// no timer; that waits for init().
RCOutput::RCOutput()
    : _services(&_default_services), _pads(&_default_pads), _groups(), _initialised(false),
      _num_channels(0), _period(), _last_sent(), _max_channel(0), _en_mask(0),
      _fast_channel_mask(0), _corked(false), _safety_state(SAFETY_ON), _safety_mask(0),
      _safety_press_count(0), _led_counter(0), _last_safety_update_ms(0), _trigger_groupmask(0),
      _trigger_widest_pulse_us(0), _min_pulse_trigger_us(0), _trigger_mutex(),
      _rcout_thread(nullptr), _dshot_period_us(400), _dshot_rate(0), _dshot_cycle(0),
      _dshot_cycle_start_us(0), _dshot_rate_timer(), _telem_request_mask(0), _reversible_mask(0),
      _reversed_mask(0), _dshot_esc_type(DSHOT_ESC_NONE), _channel_mask_updates_suspended(false),
      _dshot_command_queue(DSHOT_QUEUE_LENGTH), _dshot_current_command(),
      _serial_led_pending(false), _led_thread(nullptr), _serial_group(nullptr), _serial_pos(0),
      _serial_chan(0), _serial_bit_time_us(0), _serial_thread(nullptr), _serial_prev_prio(0), _irq()
{
    for (uint8_t i = 0; i < NUM_GROUPS; i++) {
        pwm_group &g = _groups[i];
        const BoardGroup &b = BOARD_GROUPS[i];
        g.board = &b;
        g.owner = this;
        g.pwm_drv.timer = b.timer;
        g.pwm_cfg.frequency = COUNTER_CLOCK_1MHZ;
        g.pwm_cfg.period = 20000;
        g.current_mode = MODE_PWM_NORMAL;
        g.frequency_hz = 50;
        g.event_mask = EVENT_MASK(i);
        for (uint8_t j = 0; j < 4; j++) {
            g.chan[j] = b.outputs[j].chan;
            if (g.chan[j] == NO_OUTPUT) {
                g.pwm_cfg.channels[j].mode = stm32::PWM_OUTPUT_DISABLED;
            } else {
                g.pwm_cfg.channels[j].mode = b.outputs[j].complementary
                                                 ? stm32::PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH
                                                 : stm32::PWM_OUTPUT_ACTIVE_HIGH;
            }
        }
        chMtxObjectInit(&g.led_mutex);
        chVTObjectInit(&g.dma_timeout);
    }
    chMtxObjectInit(&_trigger_mutex);
    chVTObjectInit(&_dshot_rate_timer);
    chVTObjectInit(&_irq.timer);
}

RCOutput::~RCOutput()
{
    // The driver lives for the whole run on the board; tests and restarts
    // of the simulator build it anew. Its DMA and LED buffers come from
    // the kernel heap, which goes with the run.
    for (pwm_group &g : _groups) {
        delete g.dma_handle;
    }
}

// The time stamp must be read under the system lock. The status-saving form of the lock works from
// threads and interrupts, whether or not the lock is already held.
uint64_t RCOutput::now_us()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

uint32_t RCOutput::dshot_bit_rate(output_mode mode)
{
    // Bits per second of DShot150, 300, 600 and 1200.
    static const uint32_t BIT_RATES[] = {150000, 300000, 600000, 1200000};
    // Indexing relies on the four DShot modes standing next to each other in the enum. Other modes
    // give 0, so a caller that divides by the rate must know it has a DShot mode.
    return is_dshot_protocol(mode) ? BIT_RATES[mode - MODE_PWM_DSHOT150] : 0;
}

bool RCOutput::mode_uses_dma(output_mode mode)
{
    // A range over the enum: a mode placed between these two counts as DMA-driven, so the enum's
    // order matters here.
    return mode >= MODE_PWM_DSHOT150 && mode <= MODE_NEOPIXELRGB;
}

bool RCOutput::is_led_mode(output_mode mode)
{
    return mode == MODE_NEOPIXEL || mode == MODE_NEOPIXELRGB || mode == MODE_PROFILED;
}

bool RCOutput::is_oneshot(output_mode mode)
{
    return mode == MODE_PWM_ONESHOT || mode == MODE_PWM_ONESHOT125;
}

// Finds the timer group and the position within it that drive a channel. pos is written only when
// a group is found, so callers test the pointer before using it.
RCOutput::pwm_group *RCOutput::find_group(uint8_t chan, uint8_t &pos)
{
    if (chan >= MAX_CHANNELS) {
        return nullptr;
    }
    for (pwm_group &g : _groups) {
        for (uint8_t j = 0; j < 4; j++) {
            if (g.chan[j] == chan) {
                pos = j;
                return &g;
            }
        }
    }
    return nullptr;
}

// Takes out the outputs that belong to GPIO or the tone alarm, then starts each timer that still
// has a channel. A second call does nothing.
void RCOutput::init()
{
    if (_initialised) {
        return;
    }
    // The queue's storage is taken here, once the heaps exist: a static
    // construction may run before them.
    if (_dshot_command_queue.get_size() != DSHOT_QUEUE_LENGTH) {
        (void)_dshot_command_queue.set_size(DSHOT_QUEUE_LENGTH);
    }
    for (pwm_group &g : _groups) {
        for (uint8_t j = 0; j < 4; j++) {
            const uint8_t chan = g.chan[j];
            if (chan == NO_OUTPUT) {
                continue;
            }
            if (_services->channel_is_gpio(chan)) {
                g.chan[j] = NO_OUTPUT;
                g.pwm_cfg.channels[j].mode = stm32::PWM_OUTPUT_DISABLED;
                continue;
            }
            const uint16_t fn = _services->channel_function(chan);
            if (fn == RCOutputServices::FUNCTION_ALARM ||
                fn == RCOutputServices::FUNCTION_ALARM_INVERTED) {
                // The whole timer goes to the tone alarm.
                (void)_services->tone_alarm_init(g.pwm_cfg, &g.pwm_drv, j,
                                                 fn == RCOutputServices::FUNCTION_ALARM);
                // All four channels leave the group, because they share one timer and the alarm
                // now has it. The mask built below is then 0, so this loop does not start the
                // timer for PWM.
                memset(g.chan, NO_OUTPUT, sizeof(g.chan));
                g.current_mode = MODE_PWM_NONE;
                break;
            }
        }
        // Built after the removals above, so the mask holds only channels this driver still
        // drives. _num_channels is the highest channel plus one, not a count: channels 0 and 5
        // alone give 6.
        g.ch_mask = 0;
        for (uint8_t j = 0; j < 4; j++) {
            if (g.chan[j] != NO_OUTPUT) {
                g.ch_mask |= uint16_t(1U << g.chan[j]);
                if (g.chan[j] + 1 > _num_channels) {
                    _num_channels = uint8_t(g.chan[j] + 1);
                }
            }
        }
        if (g.ch_mask != 0) {
            stm32::pwmStart(&g.pwm_drv, &g.pwm_cfg);
            g.started = true;
        }
    }
    // Must come before set_freq(), which returns at once while this flag is false.
    _initialised = true;
    set_freq(0xFFFF, 50);
    set_safety_state(SAFETY_ON);
    _services->register_timer_process(
        Functor<void>::bind<RCOutput, &RCOutput::safety_update>(this));
}

// Names the lowest and highest channel of the group, counted from 1: channels 4 to 7 read "Chan 5
// to 8". A group without channels sends nothing.
void RCOutput::group_error(const pwm_group &g, const char *what)
{
    uint8_t first = NO_OUTPUT;
    uint8_t last = 0;
    for (uint8_t j = 0; j < 4; j++) {
        if (g.chan[j] != NO_OUTPUT) {
            first = g.chan[j] < first ? g.chan[j] : first;
            last = g.chan[j] > last ? g.chan[j] : last;
        }
    }
    if (first == NO_OUTPUT) {
        return;
    }
    char text[60];
    const char *mode = get_output_mode_string(g.current_mode);
    if (first == last) {
        HK_HAL::Util::snprintf(text, sizeof(text), "Chan %i, %s: %s", first + 1, mode, what);
    } else {
        HK_HAL::Util::snprintf(text, sizeof(text), "Chan %i to %i, %s: %s", first + 1, last + 1,
                               mode, what);
    }
    _services->send_text(3, text);
}

// Starts the timer and holds enabled channels at width 0 until the next push writes their real
// pulses.
void RCOutput::start_group(pwm_group &g)
{
    stm32::pwmStart(&g.pwm_drv, &g.pwm_cfg);
    g.started = true;
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t chan = g.chan[j];
        if (chan == NO_OUTPUT) {
            continue;
        }
        // A two-way brushed output starts at its stop, half duty, enabled
        // yet or not: the timer drives its pin from the start.
        if (g.current_mode == MODE_PWM_BRUSHED && (_reversible_mask & (1U << chan)) != 0) {
            stm32::pwmEnableChannel(&g.pwm_drv, j, g.pwm_drv.period / 2U);
        } else if (_en_mask & (1U << chan)) {
            stm32::pwmEnableChannel(&g.pwm_drv, j, 0);
        }
    }
}

// Works out the counter clock and period for the group's rate and applies them. For 50 Hz that is
// 1 MHz and 20000 ticks; for a brushed group at 1000 Hz it is 8 MHz and 8000 ticks, if the input
// clock divides evenly. Groups in a DMA mode are left alone.
void RCOutput::set_freq_group(pwm_group &g)
{
    if (mode_uses_dma(g.current_mode) || g.ch_mask == 0) {
        return;
    }
    const uint32_t input_hz = stm32::tim_input_clock_hz(g.board->timer);
    // The faster clock keeps the resolution where periods or pulses are short: a OneShot125 pulse
    // lasts an eighth of the width asked for, so 1000 µs becomes 125 µs but still spans 1000
    // ticks.
    uint32_t clock_hz = (g.frequency_hz > PWM_MAX_FREQ_HZ || g.current_mode == MODE_PWM_ONESHOT125)
                            ? COUNTER_CLOCK_8MHZ
                            : COUNTER_CLOCK_1MHZ;
    // The prescaler must fit 16 bits and divide the input clock exactly.
    while (clock_hz > COUNTER_CLOCK_1MHZ &&
           (input_hz / clock_hz - 1 > 0xFFFF || input_hz % clock_hz != 0)) {
        clock_hz /= 2;
    }
    // A rate of 0 counts as 1 Hz, which avoids a division by zero.
    const uint32_t freq_hz = g.frequency_hz == 0 ? 1 : g.frequency_hz;
    // A 16-bit timer at 1 MHz cannot count a period below 15.3 Hz: halve
    // its clock until the period fits (62.5 kHz still divides both input
    // clocks and reaches 1 Hz). Pulse widths scale with the clock.
    const uint32_t counter_max = stm32::tim_counter_max(g.board->timer);
    // At 10 Hz, 1 MHz would need 100000 ticks, too many for 16 bits; one halving to 500 kHz gives
    // 50000, which fits.
    while (!is_oneshot(g.current_mode) && clock_hz / freq_hz - 1U > counter_max &&
           clock_hz % 2U == 0 && input_hz % (clock_hz / 2U) == 0) {
        clock_hz /= 2;
    }
    // One-shot groups get period 0, since trigger_groups() starts each of their pulses and no
    // repeat rate applies.
    const uint32_t period = is_oneshot(g.current_mode) ? 0 : clock_hz / freq_hz;

    // Active-low channels (left by the serial port) go back to active-high.
    bool force_restart = false;
    for (stm32::PWMChannelConfig &c : g.pwm_cfg.channels) {
        if (c.mode == stm32::PWM_OUTPUT_ACTIVE_LOW) {
            c.mode = stm32::PWM_OUTPUT_ACTIVE_HIGH;
            force_restart = true;
        } else if (c.mode == stm32::PWM_COMPLEMENTARY_OUTPUT_ACTIVE_LOW) {
            c.mode = stm32::PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH;
            force_restart = true;
        }
    }
    // DIER holds the timer's interrupt and DMA request enables. Those left by an earlier use are
    // cleared here, and the restart puts the change into the timer.
    if (g.pwm_cfg.dier != 0) {
        g.pwm_cfg.dier = 0;
        force_restart = true;
    }
    // The running timer is kept only if clock, period, polarity and DIER all stay as they were; a
    // new period alone already takes the restart below.
    if (clock_hz == g.pwm_cfg.frequency && period == g.pwm_cfg.period && g.started &&
        !force_restart) {
        stm32::pwmChangePeriod(&g.pwm_drv, period);
        return;
    }
    if (g.started) {
        stm32::pwmStop(&g.pwm_drv);
    }
    g.pwm_cfg.frequency = clock_hz;
    g.pwm_cfg.period = period;
    start_group(g);
    stm32::pwmChangePeriod(&g.pwm_drv, period);
}

// The rate belongs to the timer, so naming one channel changes its whole group. Rates above 400 Hz
// are cut to 400 unless the group is brushed.
void RCOutput::set_freq(uint32_t chmask, uint16_t freq_hz)
{
    if (!_initialised) {
        return;
    }
    for (pwm_group &g : _groups) {
        if ((g.ch_mask & chmask) == 0) {
            continue;
        }
        uint16_t hz = freq_hz;
        if (hz > PWM_MAX_FREQ_HZ && g.current_mode != MODE_PWM_BRUSHED) {
            hz = PWM_MAX_FREQ_HZ;
        }
        g.frequency_hz = hz;
        set_freq_group(g);
        if (hz > 50) {
            // Marks the whole group as fast, which makes set_default_rate() pass it by. A later
            // call with a low rate does not take the mark away.
            _fast_channel_mask |= g.ch_mask;
        }
    }
}

uint16_t RCOutput::get_freq(uint8_t chan)
{
    uint8_t pos;
    const pwm_group *g = _initialised ? find_group(chan, pos) : nullptr;
    // One-shot groups have period 0; they report 50, as an unknown channel does, instead of
    // dividing by zero.
    if (g == nullptr || g->pwm_drv.period == 0) {
        return 50;
    }
    return uint16_t(g->pwm_cfg.frequency / g->pwm_drv.period);
}

void RCOutput::set_default_rate(uint16_t rate_hz)
{
    if (!_initialised || rate_hz == 0) {
        return;
    }
    for (pwm_group &g : _groups) {
        // Groups marked fast, one-shot groups and DMA groups keep their own timing; the default
        // reaches only the remaining ones.
        if (g.ch_mask == 0 || (g.ch_mask & _fast_channel_mask) != 0 ||
            mode_uses_dma(g.current_mode) || is_oneshot(g.current_mode)) {
            continue;
        }
        g.frequency_hz = rate_hz;
        if (g.started) {
            // The counter clock may have to change with the rate.
            set_freq_group(g);
        } else {
            // Without a running timer only the configuration changes, for a later start to use: 50
            // Hz at 1 MHz gives 20000 ticks.
            g.pwm_cfg.period = g.pwm_cfg.frequency / rate_hz;
        }
    }
}

void RCOutput::enable_ch(uint8_t chan)
{
    uint8_t pos;
    pwm_group *g = find_group(chan, pos);
    if (g == nullptr) {
        return;
    }
    // Only the masks change here; the pin gets its pulse at the next push. disable_ch() in
    // contrast acts on a running timer at once.
    _en_mask |= uint16_t(1U << chan);
    g->en_mask |= uint16_t(1U << chan);
}

void RCOutput::disable_ch(uint8_t chan)
{
    uint8_t pos;
    pwm_group *g = find_group(chan, pos);
    if (g == nullptr) {
        return;
    }
    _en_mask &= uint16_t(~(1U << chan));
    g->en_mask &= uint16_t(~(1U << chan));
    if (g->started) {
        stm32::pwmDisableChannel(&g->pwm_drv, pos);
    }
}

// With safety on, a channel outside _safety_mask gets width 0. Both write() and push_local() apply
// this, so a width stored before safety went on is still held back when it is pushed.
uint16_t RCOutput::safe_width(uint8_t chan, uint16_t width) const
{
    if (safety_on() && (_safety_mask & (1U << chan)) == 0) {
        return 0;
    }
    return width;
}

void RCOutput::write(uint8_t chan, uint16_t period_us)
{
    if (chan >= MAX_CHANNELS) {
        return;
    }
    // _last_sent keeps what was asked for, _period what the safety state let through; the two
    // families of read calls return one or the other.
    _last_sent[chan] = period_us;
    _period[chan] = safe_width(chan, period_us);
    if (chan < _num_channels) {
        // _max_channel follows the highest channel written so far, and push_local() skips channels
        // at or above it. After a first write to channel 3 it is 4, so channels 4 and up stay
        // untouched.
        if (chan + 1 > _max_channel) {
            _max_channel = uint8_t(chan + 1);
        }
        // While corked, writes are only stored; push() then sends them together, so groups do not
        // get half of a new set of values.
        if (!_corked) {
            push_local();
        }
    }
}

void RCOutput::push()
{
    _corked = false;
    push_local();
}

uint16_t RCOutput::read(uint8_t chan)
{
    return chan < MAX_CHANNELS ? _period[chan] : 0;
}

void RCOutput::read(uint16_t *period_us, uint8_t len)
{
    // Stops at MAX_CHANNELS, so further entries of a longer array keep whatever the caller had in
    // them.
    for (uint8_t i = 0; i < len && i < MAX_CHANNELS; i++) {
        period_us[i] = _period[i];
    }
}

uint16_t RCOutput::read_last_sent(uint8_t chan)
{
    return chan < MAX_CHANNELS ? _last_sent[chan] : 0;
}

void RCOutput::read_last_sent(uint16_t *period_us, uint8_t len)
{
    for (uint8_t i = 0; i < len && i < MAX_CHANNELS; i++) {
        period_us[i] = _last_sent[i];
    }
}

// Turns the ESC range into a duty: unity -1 is off, 0 is half and 1 is the full period. With
// period 500, unity 0.5 gives 500 x 1.5 x 0.5 = 375 ticks.
uint32_t RCOutput::brushed_duty(uint16_t width_us, uint32_t period)
{
    // The ESC range is kept by the interface; an unset range reads 0 for
    // every width, and then the motor stays off.
    const float unity = scale_esc_to_unity(width_us);
    const bool range_set = scale_esc_to_unity(0) != 0.0f;
    if (!range_set || unity <= -1.0f) {
        return 0;
    }
    if (unity >= 1.0f) {
        return period;
    }
    return uint32_t(float(period) * (unity + 1.0f) * 0.5f);
}

// Writes the stored widths into the timers and works out which groups need a trigger. Plain PWM
// and brushed outputs repeat by themselves, while one-shot and DMA groups go through
// trigger_groups() for their next pulse or frame. Nothing is written while the serial port holds a
// group.
void RCOutput::push_local()
{
    if (!_initialised || _serial_group != nullptr) {
        return;
    }
    uint16_t widest_us = 0;
    uint8_t need_trigger = 0;
    for (uint8_t gi = 0; gi < NUM_GROUPS; gi++) {
        pwm_group &g = _groups[gi];
        if (!g.started) {
            continue;
        }
        for (uint8_t j = 0; j < 4; j++) {
            const uint8_t chan = g.chan[j];
            if (chan == NO_OUTPUT || chan >= _max_channel || (_en_mask & (1U << chan)) == 0) {
                continue;
            }
            const uint16_t w = safe_width(chan, _period[chan]);
            // Below 15.3 Hz a 16-bit timer counts slower than 1 MHz.
            const uint64_t clock_hz = g.pwm_cfg.frequency;
            uint32_t pulse_us = w;
            switch (g.current_mode) {
            case MODE_PWM_BRUSHED:
                // No pulse (safety on, a zero limit) is a stop: no drive on
                // a one-way motor, half duty on a two-way (bipolar) one,
                // where no duty at all would be full reverse.
                stm32::pwmEnableChannel(&g.pwm_drv, j,
                                        (w == 0 && (_reversible_mask & (1U << chan)) != 0)
                                            ? g.pwm_drv.period / 2U
                                            : brushed_duty(w, g.pwm_drv.period));
                break;
            case MODE_PWM_ONESHOT125:
                // The divisor contains the eighth: a width of 2000 µs at 8 MHz gives 2000 ticks,
                // which is 250 µs on the pin.
                stm32::pwmEnableChannel(&g.pwm_drv, j, uint32_t(w * clock_hz / 8000000U));
                pulse_us = w / 8U;
                break;
            case MODE_PWM_NORMAL:
            case MODE_PWM_ONESHOT:
                // The product is formed in 64 bits: 2000 µs at 8 MHz is 16000000000 before the
                // division, beyond 32 bits, and ends as 16000 ticks.
                stm32::pwmEnableChannel(&g.pwm_drv, j, uint32_t(w * clock_hz / 1000000U));
                break;
            case MODE_PWM_NONE:
                break;
            default:
                // DShot and LED frames go out from their threads.
                pulse_us = g.dshot_pulse_time_us;
                break;
            }
            if (is_oneshot(g.current_mode) || mode_uses_dma(g.current_mode)) {
                need_trigger |= uint8_t(1U << gi);
                // All groups share one earliest time for the next trigger, so the widest pulse
                // among them decides it.
                if (pulse_us > widest_us) {
                    widest_us = uint16_t(pulse_us);
                }
            }
        }
    }
    if (widest_us > ONESHOT_WIDEST_PULSE_US) {
        // The cap keeps an oversized width from stretching the wait: with the 50 µs gap, triggers
        // are held apart by at most 2350 µs.
        widest_us = ONESHOT_WIDEST_PULSE_US;
    }
    _trigger_widest_pulse_us = widest_us;
    // Stored even when it is 0, because timer_tick() reads it to see whether anything has to be
    // repeated.
    _trigger_groupmask = need_trigger;
    if (need_trigger != 0) {
        trigger_groups();
    }
}

// Starts the one-shot pulses and wakes the output thread for the DMA modes. A caller that finds
// the mutex taken returns without a trigger rather than queue up behind the one at work.
void RCOutput::trigger_groups()
{
    if (!chMtxTryLock(&_trigger_mutex)) {
        return;
    }
    uint64_t now = now_us();
    // Sleeps until the previous pulses and the gap are over, since a new update event restarts the
    // counter and would disturb a pulse still running. With 2000 µs pulses that is 2050 µs after
    // the last trigger.
    if (now < _min_pulse_trigger_us) {
        chThdSleepMicroseconds(uint32_t(_min_pulse_trigger_us - now));
        now = now_us();
    }
    chSysLock();
    // Tested again after the possible sleep, in which the serial port may have taken a group. The
    // lock keeps other threads out until every group is triggered, so the pulses begin close
    // together.
    if (_serial_group == nullptr) {
        for (uint8_t gi = 0; gi < NUM_GROUPS; gi++) {
            const pwm_group &g = _groups[gi];
            if ((_trigger_groupmask & (1U << gi)) && is_oneshot(g.current_mode)) {
                // An update event starts one pulse on each channel.
                stm32::tim_reg_write(g.board->timer, stm32::TimReg::EGR, stm32::TIM_EGR_UG);
            }
        }
    }
    chSysUnlock();
    // Only a push from the main thread wakes the output thread. The repeats from timer_tick()
    // already run on that thread and just restart one-shot pulses.
    if (_serial_group == nullptr && _rcout_thread != nullptr && _services->in_main_thread()) {
        chEvtSignal(_rcout_thread, EVT_PWM_SEND);
    }
    _min_pulse_trigger_us = now + _trigger_widest_pulse_us + ONESHOT_GAP_US;
    chMtxUnlock(&_trigger_mutex);
}

void RCOutput::timer_tick(uint64_t now)
{
    if (_serial_group != nullptr || _trigger_groupmask == 0) {
        return;
    }
    // Repeats the last one-shot widths if pushes stop coming: with 2000 µs pulses this happens
    // once more than 6050 µs have passed since the last trigger.
    if (now > _min_pulse_trigger_us + ONESHOT_RETRIGGER_US) {
        trigger_groups();
    }
}

// Modes belong to whole groups, so a mask with one channel switches every channel on its timer.
// Groups outside the mask keep their mode.
void RCOutput::set_output_mode(uint32_t mask, enum output_mode mode)
{
    if (!_initialised) {
        return;
    }
    for (pwm_group &g : _groups) {
        if ((g.ch_mask & mask) == 0) {
            continue;
        }
        output_mode m = mode;
        if (mode_uses_dma(m) && !g.board->has_update_dma) {
            const output_mode asked = g.current_mode;
            // Set for a moment so that the error text names the mode that was asked for, then put
            // back so that the comparison below still sees the old mode.
            g.current_mode = m;
            group_error(g, "failed, no DMA");
            g.current_mode = asked;
            m = MODE_PWM_NORMAL;
        }
        // Relies on the enum placing the special modes after MODE_PWM_NORMAL. The mark keeps
        // set_default_rate() off these groups.
        if (m > MODE_PWM_NORMAL) {
            _fast_channel_mask |= g.ch_mask;
        }
        // Asking for the mode already in use changes nothing, so the timer runs on without a
        // break.
        if (g.current_mode != m) {
            g.current_mode = m;
            set_group_mode(g);
        }
    }
}

// Stops the timer, prepares the timing and buffers of the new mode and starts it again.
// current_mode must already hold the new mode; it is replaced here if the DMA setup fails.
void RCOutput::set_group_mode(pwm_group &g)
{
    if (g.started) {
        stm32::pwmStop(&g.pwm_drv);
        g.started = false;
    }
    switch (g.current_mode) {
    case MODE_PWM_ONESHOT:
    case MODE_PWM_ONESHOT125:
        g.frequency_hz = 1;
        g.pwm_cfg.period = 0;
        break;
    case MODE_PWM_BRUSHED:
        for (uint8_t j = 0; j < 4; j++) {
            if (g.chan[j] != NO_OUTPUT) {
                // Clears the widths of the earlier mode, so that a servo position is not taken as
                // a motor speed at the next push.
                _period[g.chan[j]] = 0;
            }
        }
        break;
    case MODE_PWM_DSHOT150:
    case MODE_PWM_DSHOT300:
    case MODE_PWM_DSHOT600:
    case MODE_PWM_DSHOT1200: {
        const uint32_t bitrate = dshot_bit_rate(g.current_mode);
        const bool slow = _dshot_esc_type == DSHOT_ESC_SLOW_BIT ||
                          _dshot_esc_type == DSHOT_ESC_SLOW_BIT_EXT_TELEM;
        // The frame time passed on is 19 bit times in whole µs: 126 for DShot150 and 31 for
        // DShot600. If the setup fails, the group goes on as plain PWM.
        if (!setup_group_DMA(g, bitrate, bit_ticks_total(), true, DSHOT_BUFFER_BYTES,
                             19000000U / bitrate, slow)) {
            g.current_mode = MODE_PWM_NORMAL;
        }
        break;
    }
    case MODE_NEOPIXEL:
    case MODE_NEOPIXELRGB:
    case MODE_PROFILED: {
        const bool profiled = g.current_mode == MODE_PROFILED;
        const uint32_t bitrate = profiled ? 1500000U : 800000U;
        const uint32_t bits_per_led = profiled ? 25U : 24U;
        // In 32 bits: 171 NeoPixels already need more than 64 KB.
        const uint32_t slots = bits_per_led * g.serial_nleds + 9U;
        // Eight NeoPixels need 24 x 8 + 9 = 201 slots, 3216 bytes and 251 µs. The time is computed
        // in 64 bits because from 179 NeoPixels on, slots x 1000000 no longer fits 32 bits.
        if (!setup_group_DMA(g, bitrate, profiled ? 20U : 8U, !profiled, slots * 16U,
                             uint32_t(uint64_t(slots) * 1000000U / bitrate), false)) {
            // A failed LED group does not fall back to servo pulses: push_local() writes no widths
            // to a group in this mode.
            g.current_mode = MODE_PWM_NONE;
        }
        break;
    }
    default:
        break;
    }
    set_freq_group(g);
    // set_freq_group() starts the non-DMA groups itself but returns early for DMA modes, which are
    // started here.
    if (g.current_mode != MODE_PWM_NONE && !g.started) {
        start_group(g);
    }
}

// Adds the enabled channels of each special-mode group to mask without clearing it first, so the
// caller sets the starting value. If groups differ, the mode of the last one is returned.
enum HK_HAL::RCOutput::output_mode RCOutput::get_output_mode(uint32_t &mask)
{
    output_mode mode = MODE_PWM_NONE;
    for (const pwm_group &g : _groups) {
        if (g.current_mode > MODE_PWM_NORMAL) {
            mask |= g.en_mask;
            mode = g.current_mode;
        }
    }
    return mode;
}

// Finds the channels that lose plain PWM because they share a timer with a digital one: if
// channels 0 to 3 form a group and the mask is 0x3, the result is 0xC.
uint32_t RCOutput::get_disabled_channels(uint32_t digital_mask)
{
    uint32_t disabled = 0;
    for (const pwm_group &g : _groups) {
        if (g.ch_mask & digital_mask) {
            disabled |= g.ch_mask & ~digital_mask;
        }
    }
    return disabled;
}

bool RCOutput::get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const
{
    if (banner_msg == nullptr || banner_msg_len == 0) {
        return true;
    }
    if (!_services->system_initialised()) {
        HK_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut: Initialising");
        return true;
    }
    // The mode of each of the first 12 channels (None without a group).
    constexpr uint8_t BANNER_CHANNELS = 12;
    output_mode modes[BANNER_CHANNELS] = {};
    bool any = false;
    for (const pwm_group &g : _groups) {
        for (uint8_t j = 0; j < 4; j++) {
            if (g.chan[j] < BANNER_CHANNELS && g.current_mode != MODE_PWM_NONE) {
                modes[g.chan[j]] = g.current_mode;
                any = true;
            }
        }
    }
    if (!any) {
        HK_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut: None");
        return true;
    }
    HK_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut:");
    uint8_t run_start = 0;
    // Goes one step past the last channel to close the final run, with the range test first so
    // that modes[12] is not read. Four DShot channels followed by eight PWM ones give the entries
    // 1 to 4 and 5 to 12.
    for (uint8_t ch = 1; ch <= BANNER_CHANNELS; ch++) {
        if (ch < BANNER_CHANNELS && modes[ch] == modes[run_start]) {
            continue;
        }
        if (modes[run_start] != MODE_PWM_NONE) {
            append_to_banner(banner_msg, banner_msg_len, modes[run_start], uint8_t(run_start + 1),
                             ch);
        }
        run_start = ch;
    }
    return true;
}

// Lists, for each timer, the clock that the bit-rate prescaler would give for its mode. The
// figures are computed afresh here, not read from the timer: FREQ is the input clock divided by
// prescaler + 1.
void RCOutput::timer_info(ExpandingString &str)
{
    str.printf("TIMERV1\n");
    for (const pwm_group &g : _groups) {
        const uint32_t input_hz = stm32::tim_input_clock_hz(g.board->timer);
        uint32_t target;
        if (&g == _serial_group) {
            target = 192000;
        } else if (is_dshot_protocol(g.current_mode)) {
            target = dshot_bit_rate(g.current_mode) * bit_ticks_total();
        } else if (g.current_mode == MODE_NEOPIXEL || g.current_mode == MODE_NEOPIXELRGB) {
            target = 8U * 800000U;
        } else if (g.current_mode == MODE_PROFILED) {
            target = 8U * 1500000U;
        } else {
            target = 8;
        }
        const uint32_t prescaler = calculate_bitrate_prescaler(input_hz, target, false);
        str.printf("TIM%-2u CLK=%4uMhz MODE=%5s FREQ=%8u TGT=%8u\n", unsigned(g.board->timer),
                   unsigned(input_hz / 1000000U), get_output_mode_string(g.current_mode),
                   unsigned(input_hz / (prescaler + 1U)), unsigned(target));
    }
}

// Safety

void RCOutput::set_safety_state(uint8_t state)
{
    _safety_state = state;
    // After a watchdog reset the state is not saved, so the SAFETY_ON set by init() does not
    // overwrite what was saved before the reset.
    if (!_services->was_watchdog_reset()) {
        _services->save_safety_state(state);
    }
}

bool RCOutput::force_safety_on()
{
    set_safety_state(SAFETY_ON);
    // Pushes at once, so that the outputs stop now and not at the next write.
    push_local();
    return true;
}

void RCOutput::force_safety_off()
{
    set_safety_state(SAFETY_OFF);
    // Sends what _period holds; widths written while safety was on were stored as 0, so those
    // channels wait for their next write().
    push_local();
}

void RCOutput::safety_update()
{
    const uint32_t now_ms = uint32_t(now_us() / 1000U);
    // Lets the work through once per 100 ms however often the timer process runs. The unsigned
    // difference stays right when the millisecond count wraps.
    if (now_ms - _last_safety_update_ms < SAFETY_UPDATE_MS) {
        return;
    }
    _last_safety_update_ms = now_ms;
    _safety_mask = _services->safety_mask();

    const bool pressed = _pads != nullptr && _pads->read_line(SAFETY_BUTTON_LINE) != 0;
    if (pressed) {
        // Stops at 255 instead of wrapping to 0, so a button held for more than 25 s is not
        // counted as a new press.
        if (_safety_press_count < 255) {
            _safety_press_count++;
        }
        // The count is in steps of about 100 ms, so 10 means the button has been held for roughly
        // a second; the services decide which count switches the state.
        if (_services->safety_button_handle_pressed(_safety_press_count)) {
            set_safety_state(safety_on() ? SAFETY_OFF : SAFETY_ON);
        }
    } else {
        _safety_press_count = 0;
    }

    // Steps through the 16 bits of the pattern, one per update, so a full cycle takes about 1.6 s.
    _led_counter = uint8_t((_led_counter + 1) & 15);
    const uint16_t pattern = safety_on() ? SAFETY_LED_PATTERN_ON : SAFETY_LED_PATTERN_OFF;
    if (_pads != nullptr) {
        // A 1 in the pattern lights the LED (drives the pin low).
        _pads->write_line(SAFETY_LED_LINE, (pattern & (1U << _led_counter)) ? 0 : 1);
    }
}

void RCOutput::rcout_thread()
{
    // Stored before the wait below, because trigger_groups() signals the thread only once this is
    // set. An event that arrives during the wait stays pending for the loop.
    _rcout_thread = chThdGetSelfX();
    while (!_services->system_initialised()) {
        chThdSleepMicroseconds(1000);
    }
    while (true) {
        // Wakes on a signal or after one DShot period, when events is 0. The timeout keeps
        // dshot_cycle() and the one-shot repeat in timer_tick() running even if the main thread
        // stops pushing.
        const eventmask_t events =
            chEvtWaitAnyTimeout(EVT_PWM_SEND | EVT_PWM_SEND_NEXT, sysinterval_t(_dshot_period_us));
        dshot_cycle(events);
        timer_tick(now_us());
    }
}

} // namespace ChibiOS
