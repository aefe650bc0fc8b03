// ChibiOS::SerialPortSet: the board's ten serial-port slots as the HAL
// object holds them: ports 0-3 are ChibiOS::UARTDriver (USB, USART6,
// USART3, USART1) and 4-9 Empty::UARTDriver. HAL_ChibiOS derives from it
// ahead of HK_HAL::HAL, so the ports exist before the HAL object takes
// their addresses.
//
// Building a set starts the serial ports' shared state afresh (the receive
// thread and the port list), as the static constructors do after a reset.
#pragma once

#include "board_port/UARTDriver.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HAL.hpp"

namespace ChibiOS {

class SerialPortSet {
public:
    SerialPortSet();
    SerialPortSet(const SerialPortSet &) = delete;
    SerialPortSet &operator=(const SerialPortSet &) = delete;

    // The ten slots in port order, for the HAL object.
    HK_HAL::UARTDriver *const (&slots() const)[HK_HAL::HAL::NUM_SERIAL_PORTS] { return _slots; }
    ChibiOS::UARTDriver &port(uint8_t n) { return *_board_ports[n < 4 ? n : 0]; }

private:
    struct Restart {
        Restart() { ChibiOS::UARTDriver::restart_all(); }
    } _restart;
    ChibiOS::UARTDriver _usb{0};
    ChibiOS::UARTDriver _usart6{1};
    ChibiOS::UARTDriver _usart3{2};
    ChibiOS::UARTDriver _usart1{3};
    Empty::UARTDriver _empty[HK_HAL::HAL::NUM_SERIAL_PORTS - 4];
    ChibiOS::UARTDriver *const _board_ports[4] = {&_usb, &_usart6, &_usart3, &_usart1};
    HK_HAL::UARTDriver *const _slots[HK_HAL::HAL::NUM_SERIAL_PORTS] = {
        &_usb,      &_usart6,   &_usart3,   &_usart1,   &_empty[0],
        &_empty[1], &_empty[2], &_empty[3], &_empty[4], &_empty[5],
    };
};

} // namespace ChibiOS
