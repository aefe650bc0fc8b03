/*
 * Runs the board's pins from one array of entries, _pins, which the constructor builds from
 * PIN_TABLE and entry() searches by GPIO number. init() decides which servo pins are usable, then
 * applies the alternative configuration. Handlers claim a pad's interrupt line in attach() and
 * waiting threads in wait_pin(), both under the kernel lock. pal_interrupt() counts isr_quota down
 * and masks the line when it is used up; timer_tick() refills it, reports a flood and later
 * re-attaches the handler.
 */
#include "board_port/GPIO.hpp"

#include "board_port/DigitalSource.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/Util.hpp"

#include <new>

namespace ChibiOS {

using stm32::PAL_LINE;
using stm32::PORT_A;
using stm32::PORT_B;
using stm32::PORT_C;

namespace {

// GPIO numbers must be unique, as entry() returns the first match. A new row needs NUM_PINS raised
// with it; with too few rows the rest would be zero-filled and look like further copies of GPIO 0.
struct PinRow {
    uint8_t gpio_num;
    uint8_t pwm_num;
    stm32::ioline_t line;
};

// GPIO number, servo output (0 none), pin.
const PinRow PIN_TABLE[GPIO::NUM_PINS] = {
    {0, 0, PAL_LINE(PORT_B, 3)}, // blue LED
    {50, 1, PAL_LINE(PORT_B, 1)}, {51, 2, PAL_LINE(PORT_B, 0)},
    {52, 3, PAL_LINE(PORT_A, 8)}, {53, 4, PAL_LINE(PORT_A, 3)},
    {54, 5, PAL_LINE(PORT_A, 2)}, {55, 6, PAL_LINE(PORT_A, 1)},
    {56, 7, PAL_LINE(PORT_C, 9)}, {57, 8, PAL_LINE(PORT_C, 8)},
    {58, 0, PAL_LINE(PORT_A, 0)}, // alarm
};

// One pad's setting under one alternative configuration. For KIND_GPIO rows only config and line
// are used; other rows also have their mode and level applied to the pad.
struct AltRow {
    uint8_t config;
    uint16_t mode; // pad mode, initial level in bit 15
    stm32::ioline_t line;
    uint8_t kind; // GPIO::PeripheralKind
    uint8_t instance;
};

// Open drain with a pull-up, because devices on an I2C bus only pull the lines low and rely on the
// pull for the high level.
constexpr uint16_t I2C_PAD_MODE =
    uint16_t(stm32::PAL_MODE_ALTERNATE(4) | stm32::PAL_STM32_OTYPE_OPENDRAIN |
             stm32::PAL_STM32_PUPDR_PULLUP);

// Configuration 1: USART3's pins become I2C2.
const AltRow ALT_TABLE[] = {
    {1, I2C_PAD_MODE, PAL_LINE(PORT_B, 10), GPIO::KIND_I2C_SCL, 2},
    {1, I2C_PAD_MODE, PAL_LINE(PORT_B, 11), GPIO::KIND_I2C_SDA, 2},
};

// Pad event mode per trigger (none, falling, rising, both).
const uint8_t EDGE[4] = {stm32::PAL_EVENT_MODE_DISABLED, stm32::PAL_EVENT_MODE_FALLING_EDGE,
                         stm32::PAL_EVENT_MODE_RISING_EDGE, stm32::PAL_EVENT_MODE_BOTH_EDGES};

} // namespace

GPIO::GPIO(PortServices &services) : _services(services)
{
    for (uint8_t i = 0; i < NUM_PINS; i++) {
        // The values are positional and must follow the order of Entry's fields. Pins without a
        // servo output are enabled at once, servo pins only by init(). is_input starts false, so a
        // write() before any pinMode() sets the output level rather than the pull.
        _pins[i] = Entry{PIN_TABLE[i].gpio_num,
                         PIN_TABLE[i].pwm_num == 0,
                         PIN_TABLE[i].pwm_num,
                         PIN_TABLE[i].line,
                         irq_handler_fn_t(),
                         nullptr,
                         nullptr,
                         false,
                         stm32::PAL_MODE_INPUT,
                         0,
                         0,
                         INTERRUPT_NONE,
                         this};
    }
}

// Finds disabled pins as well; callers that need a usable pin test enabled themselves. An unknown
// number gives null.
GPIO::Entry *GPIO::entry(uint8_t pin)
{
    for (Entry &e : _pins) {
        if (e.gpio_num == pin) {
            return &e;
        }
    }
    return nullptr;
}

const GPIO::Entry *GPIO::entry(uint8_t pin) const
{
    return const_cast<GPIO *>(this)->entry(pin);
}

void GPIO::init()
{
    for (Entry &e : _pins) {
        if (e.pwm_num != 0) {
            e.enabled = _services.output_is_gpio(e.pwm_num);
        }
    }
    // Must follow the loop, which assigns enabled for the servo pins and would undo what a
    // KIND_GPIO row switches on.
    setup_alt_config();
}

void GPIO::setup_alt_config()
{
    const uint8_t config = _services.alt_config();
    if (config == 0) {
        return;
    }
    for (const AltRow &row : ALT_TABLE) {
        if (row.config != config) {
            continue;
        }
        if (row.kind == KIND_GPIO) {
            for (Entry &e : _pins) {
                if (e.line == row.line) {
                    e.enabled = true;
                }
            }
            continue;
        }
        // Bit 15 is the initial level and not part of the pad mode, so it is stripped here and
        // written separately.
        stm32::palSetLineMode(row.line, row.mode & 0x7FFFu);
        stm32::palWriteLine(row.line, (row.mode >> 15) & 1u);
    }
}

stm32::ioline_t GPIO::resolve_alt_config(stm32::ioline_t line, PeripheralKind kind,
                                         uint8_t instance) const
{
    const uint8_t config = _services.alt_config();
    if (config == 0) {
        return line;
    }
    for (const AltRow &row : ALT_TABLE) {
        if (row.config != config) {
            continue;
        }
        // Tested before the line, so that I2C2's clock asking with PB10 gets PB10 back and not
        // PAL_NOLINE. Under configuration 1 another peripheral asking for PB10 falls through to
        // the next test and is refused.
        if (row.kind == kind && row.instance == instance) {
            return row.line;
        }
        if (row.line == line) {
            return stm32::PAL_NOLINE; // the alternative configuration owns it
        }
    }
    return line;
}

bool GPIO::valid_pin(uint8_t pin) const
{
    const Entry *e = entry(pin);
    return e && e->enabled;
}

bool GPIO::pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const
{
    const Entry *e = entry(pin);
    if (e == nullptr || e->pwm_num == 0) {
        return false;
    }
    // Outputs count from 1, channels from 0: GPIO 50 is output 1 and gives channel 0. The pin need
    // not be enabled as GPIO, and servo_ch is left untouched on failure.
    servo_ch = uint8_t(e->pwm_num - 1);
    return true;
}

void GPIO::pinMode(uint8_t pin, uint8_t output)
{
    Entry *e = entry(pin);
    if (e == nullptr || !e->enabled) {
        return;
    }
    // Read from the pad and not from e->mode, because set_mode() changes the pad without recording
    // it. An open-drain output stays open drain, and an input keeps its pull.
    const stm32::iomode_t current = stm32::palReadLineMode(e->line);
    if (output) {
        e->mode = (current & (stm32::PAL_MODE_MODER_MASK | stm32::PAL_MODE_OPENDRAIN_BIT)) ==
                          stm32::PAL_MODE_OUTPUT_OPENDRAIN
                      ? stm32::PAL_MODE_OUTPUT_OPENDRAIN
                      : stm32::PAL_MODE_OUTPUT_PUSHPULL;
        e->is_input = false;
    } else {
        const bool pulled = (current & stm32::PAL_MODE_MODER_MASK) == 0 &&
                            (current & stm32::PAL_MODE_PUPDR_MASK) != 0;
        e->mode = pulled ? (current & stm32::PAL_MODE_PUPDR_MASK) : stm32::PAL_MODE_INPUT;
        e->is_input = true;
    }
    stm32::palSetLineMode(e->line, e->mode);
}

uint8_t GPIO::read(uint8_t pin)
{
    const Entry *e = entry(pin);
    return (e && e->enabled) ? stm32::palReadLine(e->line) : 0;
}

void GPIO::write(uint8_t pin, uint8_t value)
{
    Entry *e = entry(pin);
    if (e == nullptr || !e->enabled) {
        return;
    }
    // On an input, writing selects the pull: 1 pulls up, 0 pulls down, and the pin stays an input.
    if (e->is_input) {
        e->mode = value ? stm32::PAL_MODE_INPUT_PULLUP : stm32::PAL_MODE_INPUT_PULLDOWN;
        stm32::palSetLineMode(e->line, e->mode);
        return;
    }
    stm32::palWriteLine(e->line, value ? 1 : 0);
}

void GPIO::toggle(uint8_t pin)
{
    Entry *e = entry(pin);
    if (e && e->enabled) {
        stm32::palToggleLine(e->line);
    }
}

bool GPIO::get_mode(uint8_t pin, uint32_t &mode)
{
    const Entry *e = entry(pin);
    if (e == nullptr || !e->enabled) {
        return false;
    }
    mode = stm32::palReadLineMode(e->line);
    return true;
}

void GPIO::set_mode(uint8_t pin, uint32_t mode)
{
    Entry *e = entry(pin);
    if (e && e->enabled) {
        stm32::palSetLineMode(e->line, mode);
    }
}

HK_HAL::DigitalSource *GPIO::channel(uint16_t pin)
{
    // The range test comes before the narrowing cast; without it pin 256 would become 0 and return
    // the blue LED.
    if (pin > 255 || !valid_pin(uint8_t(pin))) {
        return nullptr;
    }
    // A new object on each call, which the driver does not keep; null when memory runs out.
    return new (std::nothrow) DigitalSource(*this, uint8_t(pin));
}

void GPIO::pal_interrupt(void *arg)
{
    Entry *e = static_cast<Entry *>(arg);
    // Taken first, so that the quota work does not delay the stamp. The 32-bit value wraps after
    // about 71 minutes.
    const uint32_t now_us = uint32_t(port_micros64());
    // A quota of 0 means not counted, as just after attach(), so the countdown stops at 1. From
    // 10000 the 9,999th interrupt reaches 1, masks the line and is not delivered to the handler.
    if (e->isr_quota != 0 && --e->isr_quota == 1) {
        stm32::pal_line_irq_mask(e->line, true);
        return;
    }
    if (e->fn) {
        // The level is read now, not at the edge, so a very short pulse may already be over.
        e->fn(e->gpio_num, stm32::palReadLine(e->line) != 0, now_us);
    } else if (e->proc) {
        e->proc();
    }
}

// True while the entry holds its pad's interrupt line: an edge handler is
// attached or a thread waits on it.
bool GPIO::holds_line(const Entry &e)
{
    return bool(e.fn) || e.proc != nullptr || e.thd_wait != nullptr;
}

// Another pin holding the interrupt line e's pad number selects, or null.
// The chip has one line per pad number for all ports, so PA8 and PC8 share.
const GPIO::Entry *GPIO::line_holder(const Entry &e) const
{
    for (const Entry &other : _pins) {
        if (&other != &e && stm32::PAL_PAD(other.line) == stm32::PAL_PAD(e.line) &&
            holds_line(other)) {
            return &other;
        }
    }
    return nullptr;
}

uint8_t GPIO::line_owner(uint8_t pin) const
{
    const Entry *e = entry(pin);
    if (e == nullptr) {
        return NO_PIN;
    }
    // This form of the lock also works when the caller already holds it or is in an interrupt, and
    // restores the state it found.
    syssts_t sts = chSysGetStatusAndLockX();
    const Entry *holder = line_holder(*e);
    const uint8_t owner =
        holder != nullptr ? holder->gpio_num : (holds_line(*e) ? e->gpio_num : NO_PIN);
    chSysRestoreStatusX(sts);
    return owner;
}

// Claims the line for a handler (fn or proc, one of them set) unless
// another pin holds it; the check and the claim are one step with respect
// to other threads and interrupts.
bool GPIO::attach(Entry &e, irq_handler_fn_t fn, HK_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode)
{
    syssts_t sts = chSysGetStatusAndLockX();
    if (line_holder(e) != nullptr) {
        chSysRestoreStatusX(sts);
        return false;
    }
    // The entry is filled in before the event is enabled, so that the first edge finds its
    // handler. The quota stays 0, uncounted, until the next timer_tick() sets it.
    e.fn = fn;
    e.proc = proc;
    e.isr_quota = 0;
    e.isr_disabled_ticks = 0;
    e.evt_mode = mode;
    stm32::palSetLineCallback(e.line, &GPIO::pal_interrupt, &e);
    stm32::palEnableLineEvent(e.line, EDGE[mode & 3]);
    chSysRestoreStatusX(sts);
    return true;
}

// Ends the entry's handler; the line is only switched off when this entry
// held it (another pin's handler on the same line keeps running).
void GPIO::detach(Entry &e)
{
    syssts_t sts = chSysGetStatusAndLockX();
    // A waiting thread is not tested for here, so detaching does not cut a wait_pin() short.
    if (e.fn || e.proc != nullptr) {
        stm32::palDisableLineEvent(e.line);
        stm32::palSetLineCallback(e.line, nullptr, nullptr);
    }
    e.fn = irq_handler_fn_t();
    e.proc = nullptr;
    e.isr_quota = 0;
    e.isr_disabled_ticks = 0;
    chSysRestoreStatusX(sts);
}

// Refuses a pin that already has a handler or a waiter; to change handlers, detach first. An empty
// fn is refused too: detaching goes through the other overload with a null proc, which removes
// either kind.
bool GPIO::attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode)
{
    Entry *e = entry(pin);
    if (e == nullptr || mode < INTERRUPT_FALLING || mode > INTERRUPT_BOTH || e->fn || e->proc ||
        e->thd_wait != nullptr || !fn) {
        return false;
    }
    return attach(*e, fn, nullptr, mode);
}

bool GPIO::attach_interrupt(uint8_t pin, HK_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode)
{
    Entry *e = entry(pin);
    if (e == nullptr) {
        return false;
    }
    // Succeeds even when nothing was attached.
    if (proc == nullptr) {
        detach(*e);
        return true;
    }
    if (mode < INTERRUPT_FALLING || mode > INTERRUPT_BOTH || e->fn || e->proc ||
        e->thd_wait != nullptr) {
        return false;
    }
    return attach(*e, irq_handler_fn_t(), proc, mode);
}

void GPIO::wait_wakeup(void *arg)
{
    Entry *e = static_cast<Entry *>(arg);
    // MSG_OK is what lets wait_pin() tell an edge from a timeout.
    chThdResumeI(&e->thd_wait, MSG_OK);
}

bool GPIO::wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us)
{
    Entry *e = entry(pin);
    if (e == nullptr || e->thd_wait != nullptr || e->fn || e->proc || mode < INTERRUPT_FALLING ||
        mode > INTERRUPT_BOTH) {
        return false;
    }
    // Held to 10..30000 µs: 0 becomes 10, and a request for a second returns false after 30 ms
    // without an edge. The figure is later passed as system ticks unconverted, which relies on a 1
    // µs tick.
    const uint32_t wait_us = timeout_us < 10 ? 10 : (timeout_us > 30000 ? 30000 : timeout_us);
    // One lock covers the check, the enabling and the suspend, so an edge cannot arrive before the
    // thread is registered to be woken. The suspend lets go of the lock while the thread sleeps.
    chSysLock();
    if (line_holder(*e) != nullptr) {
        chSysUnlock();
        return false;
    }
    stm32::palSetLineCallback(e->line, &GPIO::wait_wakeup, e);
    stm32::palEnableLineEvent(e->line, EDGE[mode]);
    const msg_t msg = chThdSuspendTimeoutS(&e->thd_wait, sysinterval_t(wait_us));
    stm32::palDisableLineEvent(e->line);
    stm32::palSetLineCallback(e->line, nullptr, nullptr);
    e->thd_wait = nullptr;
    chSysUnlock();
    return msg == MSG_OK;
}

void GPIO::flood_tick(Entry &e)
{
    // The interrupt handler counts the quota down; reading it and refilling
    // it must be one step, or a handler that used it up between the two
    // would have its masked line refilled and never reported or retried.
    syssts_t sts = chSysGetStatusAndLockX();
    const bool used_up = e.isr_quota == 1;
    if (!used_up) {
        e.isr_quota = ISR_QUOTA;
    }
    chSysRestoreStatusX(sts);
    if (!used_up) {
        return;
    }
    char msg[48];
    // Zero only on the first tick after the quota ran out, which keeps the report to one per
    // flood.
    if (e.isr_disabled_ticks == 0) {
        HK_HAL::Util::snprintf(msg, sizeof(msg), "ISR flood on pin %u", unsigned(e.gpio_num));
        _services.send_text(3, msg);
        if (_services.soft_armed()) {
            HK_HAL_INTERNAL_ERROR(gpio_isr);
        }
    }
    if (_services.soft_armed()) {
        // Held at 1 while armed: not 0, so the report is not repeated, and the retry count starts
        // over. After disarming, 99 more ticks bring it to 100, about 9.9 s.
        e.isr_disabled_ticks = 1;
        return;
    }
    // Stops at 255, as a wrap to 0 would send the flood report again.
    if (e.isr_disabled_ticks < 255) {
        e.isr_disabled_ticks++;
    }
    if (e.isr_disabled_ticks >= FLOOD_RETRY_TICKS && e.fn) {
        HK_HAL::Util::snprintf(msg, sizeof(msg), "Retrying pin %d after ISR flood",
                               int(e.gpio_num));
        _services.send_text(5, msg);
        // Copied first because detach() clears fn, and detaching is needed because
        // attach_interrupt() refuses a pin that has a handler.
        const irq_handler_fn_t fn = e.fn;
        const INTERRUPT_TRIGGER_TYPE mode = e.evt_mode;
        detach(e);
        if (attach_interrupt(e.gpio_num, fn, mode)) {
            sts = chSysGetStatusAndLockX();
            // Counted from the start; attach() left the quota at 0, which would let a pin still
            // flooding run unlimited until the next tick.
            e.isr_quota = ISR_QUOTA;
            chSysRestoreStatusX(sts);
        } else {
            e.isr_disabled_ticks = 1;
        }
    }
}

// Must be called every 100 ms: both the quota and the retry delay are measured in its ticks.
void GPIO::timer_tick()
{
    for (Entry &e : _pins) {
        flood_tick(e);
    }
}

bool GPIO::arming_checks(size_t buflen, char *buffer) const
{
    for (const Entry &e : _pins) {
        // Quota 1 means masked, and a nonzero tick count that flood_tick() has seen it. Only the
        // first such pin is named, and buffer is left untouched when all pass.
        if (e.isr_quota == 1 && e.isr_disabled_ticks != 0) {
            HK_HAL::Util::snprintf(buffer, buflen, "Pin %u disabled (ISR flood)",
                                   unsigned(e.gpio_num));
            return false;
        }
    }
    return true;
}

} // namespace ChibiOS
