/*
 * Forwards the drivers' requests to the HAL object, the scheduler, the CAN log sink and the board
 * settings. Targets are looked up at each call, so a console, sink or settings object installed
 * later is picked up.
 */
#include "board_port/BoardPortServices.hpp"

#include "board_port/BoardSettings.hpp"
#include "board_port/CANLogSink.hpp"
#include "board_port/Scheduler.hpp"
#include "board_port/usbcfg.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

namespace ChibiOS {

void BoardPortServices::console(const char *text)
{
    if (hal.console != nullptr) {
        hal.console->write(text);
    }
}

void BoardPortServices::send_text(uint8_t severity, const char *text)
{
    _scheduler.services().send_text(severity, text);
}

void BoardPortServices::can_log(const char *text)
{
    CANLogSink *sink = CANLogSink::get();
    if (sink != nullptr) {
        sink->interface_line(text);
    }
}

uint8_t BoardPortServices::alt_config()
{
    const BoardSettings *board = BoardSettings::installed();
    return board == nullptr ? 0 : board->alt_config();
}

bool BoardPortServices::output_is_gpio(uint8_t output)
{
    // Drivers count outputs from 1, the vehicle's services from 0: output 1 asks for channel 0.
    // Output 0 is refused before the subtraction could wrap to 255.
    return output >= 1 && _scheduler.services().output_is_gpio(uint8_t(output - 1));
}

bool BoardPortServices::in_expected_delay()
{
    return _scheduler.in_expected_delay();
}

bool BoardPortServices::usb_connected()
{
    // The qualified name picks the free function; unqualified, this method would call itself.
    return ChibiOS::usb_connected();
}

void BoardPortServices::panic(const char *text)
{
    HK_HAL::panic("%s", text);
}

} // namespace ChibiOS
