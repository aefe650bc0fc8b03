// HK_HAL::panic for the board: the message goes to the console twice, then
// every 500 ms for ever. Kept in a file of its own so a test program that
// brings its own panic does not pull in this one.
#include "board_port/console_print.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/HK_HAL_System.hpp"
#include "platform/kernel/HK_Kernel.hpp"

#include <cstdarg>

namespace {

constexpr uint32_t FIRST_REPEAT_US = 10000;
constexpr uint32_t REPEAT_MS = 500;

void print_message(const char *errormsg, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    (void)hk_console_vprintf(errormsg, copy);
    va_end(copy);
}

} // namespace

void HK_HAL::panic(const char *errormsg, ...)
{
    HK_HAL_INTERNAL_ERROR(panic);
    va_list ap;
    va_start(ap, errormsg);
    print_message(errormsg, ap);
    chThdSleepMicroseconds(FIRST_REPEAT_US);
    print_message(errormsg, ap);
    for (;;) {
        chThdSleepMilliseconds(REPEAT_MS);
        print_message(errormsg, ap);
    }
}
