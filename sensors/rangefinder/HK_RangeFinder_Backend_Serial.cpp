/*
 * Connects a serial driver to its port and runs the update cycle around its parser. init_serial()
 * looks up the port and passes it to attach_uart(), which opens it. After that each update() calls
 * the driver's get_reading(), which can pull bytes through read_chunk() until the port is empty or
 * the budget is spent.
 */
#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

#include <cmath>

void HK_RangeFinder_Backend_Serial::init_serial(uint8_t serial_instance)
{
    HK_SerialManager *sm = HK::serialmanager();
    if (sm == nullptr) {
        return;
    }
    HK_HAL::UARTDriver *uart =
        sm->find_serial(HK_SerialManager::SerialProtocol_Rangefinder, serial_instance);
    if (uart == nullptr) {
        return;
    }
    // The baud comes from a virtual method, so a driver with a fixed rate can override it.
    attach_uart(uart, initial_baudrate(serial_instance));
}

void HK_RangeFinder_Backend_Serial::attach_uart(HK_HAL::UARTDriver *uart, uint32_t baud)
{
    _uart = uart;
    if (_uart != nullptr) {
        _uart->begin(baud, rx_bufsize(), tx_bufsize());
    }
}

uint32_t HK_RangeFinder_Backend_Serial::initial_baudrate(uint8_t serial_instance) const
{
    HK_SerialManager *sm = HK::serialmanager();
    return sm != nullptr
               ? sm->find_baudrate(HK_SerialManager::SerialProtocol_Rangefinder, serial_instance)
               : 0;
}

uint16_t HK_RangeFinder_Backend_Serial::read_chunk(uint8_t (&buf)[READ_CHUNK], uint16_t &budget)
{
    if (_uart == nullptr || budget == 0) {
        return 0;
    }
    // With a budget of 8192 and chunks of 32, full reads end after 256 calls.
    const uint16_t want = budget < READ_CHUNK ? budget : READ_CHUNK;
    const ssize_t n = _uart->read(buf, want);
    // The result is signed, so a negative value ends the parsing loop just as an empty port does.
    if (n <= 0) {
        return 0;
    }
    budget = uint16_t(budget - uint16_t(n));
    return uint16_t(n);
}

void HK_RangeFinder_Backend_Serial::update()
{
    float distance_m = 0.0f;
    const uint32_t now_ms = HK_HAL::millis();
    // A reading beyond any rangefinder's reach (a garbled number) is no
    // reading, as a non-finite one is.
    if (get_reading(distance_m) && std::isfinite(distance_m) && distance_m >= 0.0f &&
        distance_m <= MAX_PLAUSIBLE_M) {
        _state.distance_m = distance_m;
        // The quality is asked for after get_reading() has run, so a driver can report that of the
        // frames just parsed.
        _state.signal_quality_pct = get_signal_quality_pct();
        _state.last_reading_ms = now_ms;
        update_status();
    } else if (now_ms - _state.last_reading_ms > read_timeout_ms()) {
        set_status(RangeFinder::Status::NoData);
    }
}
