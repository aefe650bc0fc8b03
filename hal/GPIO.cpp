/*
 * Detaches by attaching an empty handler with INTERRUPT_NONE, trying the Proc overload only when
 * the Functor one fails.
 */
#include "hal/GPIO.hpp"

namespace HK_HAL {

bool GPIO::detach_interrupt(uint8_t pin)
{
    if (attach_interrupt(pin, irq_handler_fn_t(), INTERRUPT_NONE)) {
        return true;
    }
    return attach_interrupt(pin, static_cast<Proc>(nullptr), INTERRUPT_NONE);
}

} // namespace HK_HAL
