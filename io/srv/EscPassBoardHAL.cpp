/*
 * Connects the ESC passthrough to the output driver, serial port, scheduler and status text of the
 * board. The serial line and pulse calls go straight to the driver behind SRV_Channels, while the
 * disabled mask is kept by SRV_Channels itself. The driver pointer is fetched and tested on each
 * call: without one, setup and write report false, reads give 0 and the other calls do nothing.
 * The scheduler is tested in the same way, so without it the waits return at once.
 */
#include "io/srv/EscPassBoardHAL.hpp"

#include <cstring>

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"
#include "io/srv/SRV_Channels.hpp"

namespace {
constexpr uint8_t SEVERITY_DEBUG = 7;
}

bool EscPassBoardHAL::line_setup(uint8_t chan, uint32_t baud, uint32_t motor_mask)
{
    return _srv.rcout() != nullptr && _srv.rcout()->serial_setup_output(chan, baud, motor_mask);
}

bool EscPassBoardHAL::line_write(const uint8_t *bytes, uint16_t len)
{
    return _srv.rcout() != nullptr && _srv.rcout()->serial_write_bytes(bytes, len);
}

uint16_t EscPassBoardHAL::line_read(uint8_t *buf, uint16_t len)
{
    return _srv.rcout() != nullptr ? _srv.rcout()->serial_read_bytes(buf, len) : 0;
}

void EscPassBoardHAL::line_end()
{
    if (_srv.rcout() != nullptr) {
        _srv.rcout()->serial_end();
    }
}

uint32_t EscPassBoardHAL::disabled_mask()
{
    return _srv.get_disabled_mask();
}

void EscPassBoardHAL::set_disabled_mask(uint32_t mask)
{
    _srv.set_disabled_mask(mask);
}

void EscPassBoardHAL::cork()
{
    if (_srv.rcout() != nullptr) {
        _srv.rcout()->cork();
    }
}

void EscPassBoardHAL::write(uint8_t chan, uint16_t pulse_us)
{
    if (_srv.rcout() != nullptr) {
        _srv.rcout()->write(chan, pulse_us);
    }
}

void EscPassBoardHAL::push()
{
    if (_srv.rcout() != nullptr) {
        _srv.rcout()->push();
    }
}

uint16_t EscPassBoardHAL::output_us(uint8_t chan)
{
    return _srv.rcout() != nullptr ? _srv.rcout()->read(chan) : 0;
}

void EscPassBoardHAL::lock_port(void *uart, uint32_t key)
{
    // The interface carries the port as an untyped pointer, so the caller must pass the address of
    // an HK_HAL::UARTDriver; the cast cannot check it.
    if (uart != nullptr) {
        (void)static_cast<HK_HAL::UARTDriver *>(uart)->lock_port(key, 0);
    }
}

void EscPassBoardHAL::write_port(void *uart, const uint8_t *bytes, uint16_t len, uint32_t key)
{
    if (uart != nullptr) {
        (void)static_cast<HK_HAL::UARTDriver *>(uart)->write_locked(bytes, len, key);
    }
}

uint32_t EscPassBoardHAL::millis()
{
    return HK_HAL::millis();
}

void EscPassBoardHAL::delay_ms(uint32_t ms)
{
    if (hal.scheduler != nullptr) {
        // The scheduler takes 16 bits. Longer waits are cut to 65535 ms, where a plain cast would
        // turn 65536 into no wait.
        hal.scheduler->delay(uint16_t(ms > 0xFFFF ? 0xFFFF : ms));
    }
}

void EscPassBoardHAL::delay_us(uint32_t us)
{
    if (hal.scheduler != nullptr) {
        // The same limit in microseconds: waits above 65535 µs are shortened to it.
        hal.scheduler->delay_microseconds(uint16_t(us > 0xFFFF ? 0xFFFF : us));
    }
}

void EscPassBoardHAL::expect_delay_ms(uint32_t ms)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(ms);
    }
}

void EscPassBoardHAL::unique_id(uint8_t id[12])
{
    uint8_t buf[50] = {};
    uint8_t len = sizeof(buf);
    // len goes in as the size of the buffer and comes back as the length of the id; on failure it
    // is set to 0, which leaves an id of twelve zeros.
    if (hal.util == nullptr || !hal.util->get_system_id_unformatted(buf, len)) {
        len = 0;
    }
    // Cleared first because the id may be shorter than twelve bytes: one of 8 leaves four zeros at
    // the end, and one of 16 loses its last four.
    memset(id, 0, 12);
    memcpy(id, buf, len < 12 ? len : 12);
}

void EscPassBoardHAL::vtext(bool console, const char *fmt, va_list ap)
{
    // The argument list can be walked only once, so the text is formatted here and both outputs
    // print the result. It goes out through "%s" so that a percent sign in it is not read as a
    // format.
    char text[HK_HAL::StatusTextSink::MAX_TEXT_LEN + 1];
    (void)HK_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    if (console && _srv.console() != nullptr) {
        _srv.console()->printf("%s\n", text);
    }
    HK_HAL::StatusTextSink::send(SEVERITY_DEBUG, "%s", text);
}
