/*
 * Connects two GPIO pins to a quadrature decoder and publishes its counts. update() runs on the
 * main thread: it follows changes of the pin parameters, gives the decoder the levels of newly
 * attached pins and copies the counts to the front end. Between those calls irq_handler() feeds
 * the decoder one edge at a time. The two sides share the decoder and the remembered pin numbers,
 * where 255 stands for no pin.
 */
#include "sensors/wheelencoder/HK_WheelEncoder_Quadrature.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"

HK_WheelEncoder_Quadrature::HK_WheelEncoder_Quadrature(HK_WheelEncoder &frontend, uint8_t instance,
                                                       HK_WheelEncoder::WheelEncoder_State &state)
    : HK_WheelEncoder_Backend(frontend, instance, state)
{
}

HK_WheelEncoder_Quadrature::~HK_WheelEncoder_Quadrature()
{
    // The attached handlers are bound to this object, so they are removed before it goes; an edge
    // arriving later would otherwise call into a destroyed instance.
    if (hal.gpio == nullptr) {
        return;
    }
    if (_last_pin_a != 255) {
        (void)hal.gpio->attach_interrupt(_last_pin_a, HK_HAL::GPIO::irq_handler_fn_t(),
                                         HK_HAL::GPIO::INTERRUPT_NONE);
    }
    if (_last_pin_b != 255) {
        (void)hal.gpio->attach_interrupt(_last_pin_b, HK_HAL::GPIO::irq_handler_fn_t(),
                                         HK_HAL::GPIO::INTERRUPT_NONE);
    }
}

void HK_WheelEncoder_Quadrature::irq_handler(uint8_t pin, bool pin_value, uint32_t timestamp_us)
{
    // GPIO 0 is never an encoder input (it drives an LED on this board).
    if (_last_pin_a == 0 || _last_pin_b == 0) {
        return;
    }
    // An edge from a pin that is neither of the two is dropped. With the same number on both
    // channels, each edge counts as channel A.
    if (pin == _last_pin_a) {
        _decoder.edge(true, pin_value, timestamp_us);
    } else if (pin == _last_pin_b) {
        _decoder.edge(false, pin_value, timestamp_us);
    }
}

bool HK_WheelEncoder_Quadrature::update_pin(uint8_t &pin, int8_t new_pin_signed, bool &level)
{
    HK_HAL::GPIO *gpio = hal.gpio;
    // A parameter of -1 becomes 255, the mark for no pin, so an unset channel compares equal to
    // the initial value and nothing is attached.
    const uint8_t new_pin = uint8_t(new_pin_signed);
    if (gpio == nullptr || new_pin == pin) {
        return false;
    }
    if (pin != 255) {
        // The second form of detach is tried only if the first fails, and the warning needs both
        // to fail.
        if (!gpio->attach_interrupt(pin, HK_HAL::GPIO::irq_handler_fn_t(),
                                    HK_HAL::GPIO::INTERRUPT_NONE) &&
            !gpio->attach_interrupt(pin, HK_HAL::Proc(nullptr), HK_HAL::GPIO::INTERRUPT_NONE)) {
            HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                         "WEnc: Failed to detach from pin %u", unsigned(pin));
        }
    }
    // Stored before the attach, because irq_handler() recognises its edges by comparing with this
    // value.
    pin = new_pin;
    if (pin == 255) {
        return false;
    }
    gpio->pinMode(pin, 0);
    if (!gpio->attach_interrupt(
            pin,
            HK_HAL::GPIO::irq_handler_fn_t::bind<HK_WheelEncoder_Quadrature,
                                                 &HK_WheelEncoder_Quadrature::irq_handler>(this),
            HK_HAL::GPIO::INTERRUPT_BOTH)) {
        // A failed attach only warns. The number is already remembered, so the next update() sees
        // no change and does not try again.
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "WEnc: Failed to attach to pin %u", unsigned(pin));
    }
    level = gpio->read(pin) != 0;
    return true;
}

void HK_WheelEncoder_Quadrature::update()
{
    bool a = false;
    bool b = false;
    const bool a_changed = update_pin(_last_pin_a, get_pin_a(), a);
    const bool b_changed = update_pin(_last_pin_b, get_pin_b(), b);
    // The edge handler changes the decoder, so interrupts stay off from setting the levels to the
    // end of the copy. The four published values then belong to the same moment.
    void *irq = hal.scheduler->disable_interrupts_save();
    if (a_changed || b_changed) {
        // A channel that did not change keeps the decoder's own level, since its local variable
        // still holds the initial false.
        _decoder.set_levels(a_changed ? a : _decoder.level_a(), b_changed ? b : _decoder.level_b());
    }
    copy_state_to_frontend(_decoder.distance_count, _decoder.total_count, _decoder.error_count,
                           _decoder.last_reading_ms);
    hal.scheduler->restore_interrupts(irq);
}
