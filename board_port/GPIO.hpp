// ChibiOS::GPIO: the board's numbered digital pins (HK_HAL::GPIO): levels
// and modes, edge interrupts with a µs time stamp, the interrupt flood
// guard, and the board's alternative pin configuration.
//
// Ten pins: GPIO 0 (PB3, blue LED) and 58 (PA0, alarm) are always usable;
// GPIO 50-57 are the pins of servo outputs 1-8 and usable only when that
// output's function is GPIO (init()).
//
// Flood guard: a pin may take at most 10,000 interrupts per 100 ms
// (timer_tick() refills the quota). A pin that uses it up has its interrupt
// masked in hardware and is reported once ("ISR flood on pin %u", and
// internal error gpio_isr when armed). While armed it stays off and the
// arming check fails; disarmed, about 10 s later it is attached again.
//
// Interrupt lines: the chip has one per pad number, shared by all ports, so
// pins of the same number on different ports (here GPIO 0/53, 50/55, 51/58,
// 52/57) cannot both take edges. The first to attach (or wait) holds the
// line; attach_interrupt() and wait_pin() of the other pin return false
// (line_owner() names the holder), and detaching a pin that does not hold
// the line leaves it alone.
//
// Contexts: the edge callbacks run in interrupt context with the time taken
// at interrupt entry; timer_tick() runs on the monitor thread; the rest on
// any thread.
#pragma once

#include "board_port/PortServices.hpp"
#include "hal/GPIO.hpp"
#include "platform/stm32/Pal.hpp"

namespace ChibiOS {

class GPIO : public HK_HAL::GPIO {
public:
    static constexpr uint8_t NUM_PINS = 10;
    static constexpr uint16_t ISR_QUOTA = 10000;      // interrupts per 100 ms
    static constexpr uint8_t FLOOD_RETRY_TICKS = 100; // ticks of 100 ms
    // Peripheral kinds of the alternative configuration rows.
    enum PeripheralKind : uint8_t { KIND_I2C_SDA = 2, KIND_I2C_SCL = 3, KIND_GPIO = 5 };

    // services borrowed; outlives the driver.
    explicit GPIO(PortServices &services);

    void init() override;
    void pinMode(uint8_t pin, uint8_t output) override;
    using HK_HAL::GPIO::pinMode;
    uint8_t read(uint8_t pin) override;
    void write(uint8_t pin, uint8_t value) override;
    void toggle(uint8_t pin) override;
    bool valid_pin(uint8_t pin) const override;
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override;
    bool get_mode(uint8_t pin, uint32_t &mode) override;
    void set_mode(uint8_t pin, uint32_t mode) override;
    HK_HAL::DigitalSource *channel(uint16_t pin) override;
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override;
    bool attach_interrupt(uint8_t pin, HK_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) override;
    bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) override;
    // The GPIO number of the pin whose edge handler or waiting thread holds
    // the interrupt line pin uses (pin itself when it holds it), NO_PIN when
    // none does or pin is not usable. Tells a caller why attach_interrupt()
    // or wait_pin() refused. Any thread.
    static constexpr uint8_t NO_PIN = 0xFF;
    uint8_t line_owner(uint8_t pin) const;
    bool usb_connected() override { return _services.usb_connected(); }
    void timer_tick() override;
    bool arming_checks(size_t buflen, char *buffer) const override;

    // The line a peripheral signal uses under the board's pin configuration:
    // unchanged under configuration 0; under 1, PB10 and PB11 are taken by
    // I2C2 (PAL_NOLINE for anyone else) and I2C2's clock and data resolve
    // to them.
    stm32::ioline_t resolve_alt_config(stm32::ioline_t line, PeripheralKind kind,
                                       uint8_t instance) const;

private:
    struct Entry {
        uint8_t gpio_num;
        bool enabled;
        uint8_t pwm_num; // servo output, 1-based; 0 none
        stm32::ioline_t line;
        irq_handler_fn_t fn;
        HK_HAL::Proc proc;
        thread_reference_t thd_wait;
        bool is_input;
        stm32::iomode_t mode;
        uint16_t isr_quota;
        uint8_t isr_disabled_ticks;
        INTERRUPT_TRIGGER_TYPE evt_mode;
        GPIO *owner;
    };

    Entry *entry(uint8_t pin);
    const Entry *entry(uint8_t pin) const;
    void setup_alt_config();
    static bool holds_line(const Entry &e);
    const Entry *line_holder(const Entry &e) const;
    bool attach(Entry &e, irq_handler_fn_t fn, HK_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode);
    void detach(Entry &e);
    void flood_tick(Entry &e);
    static void pal_interrupt(void *arg);
    static void wait_wakeup(void *arg);

    PortServices &_services;
    Entry _pins[NUM_PINS];
};

} // namespace ChibiOS
