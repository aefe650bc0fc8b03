/*
 * Stores the borrowed driver pointers in the HAL object and binds the global `hal` reference to
 * the object that get_HAL() returns.
 */
#include "hal/HAL.hpp"

namespace HK_HAL {

HAL::HAL(I2CDeviceManager *i2c_mgr_in, SPIDeviceManager *spi_in, AnalogIn *analogin_in,
         Storage *storage_in, UARTDriver *console_in, GPIO *gpio_in, RCInput *rcin_in,
         RCOutput *rcout_in, Scheduler *scheduler_in, Util *util_in, OpticalFlow *opticalflow_in,
         Flash *flash_in, UARTDriver *const (&serial_ports)[NUM_SERIAL_PORTS])
    : i2c_mgr(i2c_mgr_in), spi(spi_in), reserved(nullptr), analogin(analogin_in),
      storage(storage_in), console(console_in), gpio(gpio_in), rcin(rcin_in), rcout(rcout_in),
      scheduler(scheduler_in), util(util_in), opticalflow(opticalflow_in),
      flash(flash_in), can{}, serial_array{}
{
    // An array member cannot be initialised from another array, so the pointers are copied singly;
    // the parameter's reference type fixes the length at NUM_SERIAL_PORTS.
    for (uint8_t i = 0; i < NUM_SERIAL_PORTS; i++) {
        serial_array[i] = serial_ports[i];
    }
}

} // namespace HK_HAL

const HK_HAL::HAL &hal = HK_HAL::get_HAL();
