/*
 * Checks reads, writes, opening and closing against the port's two lock keys, then passes them to
 * the driver's underscore operations. The convenience overloads funnel into one buffer read and
 * one buffer write, which carry the check for them. Plain calls work only while the lock they test
 * is free, so a holder must use the _locked variants with its key. The remaining methods are
 * defaults for drivers without the feature.
 */
#include "hal/UARTDriver.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstring>

namespace HK_HAL {

size_t UARTDriver::write(uint8_t c)
{
    return write(&c, 1);
}

size_t UARTDriver::write(const uint8_t *buffer, size_t size)
{
    if (_lock_write_key != 0 || buffer == nullptr) {
        return 0;
    }
    return _write(buffer, size);
}

size_t UARTDriver::write(const char *str)
{
    if (str == nullptr) {
        return 0;
    }
    // strlen leaves out the terminator, so no NUL byte is sent.
    return write(reinterpret_cast<const uint8_t *>(str), strlen(str));
}

uint32_t UARTDriver::available()
{
    if (_lock_read_key != 0) {
        return 0;
    }
    return _available();
}

int16_t UARTDriver::read()
{
    uint8_t b;
    if (!read(b)) {
        return -1;
    }
    // Data comes back as 0 to 255, so -1 stays distinct; it stands for a locked port, no data or
    // an error alike.
    return b;
}

bool UARTDriver::read(uint8_t &b)
{
    return read(&b, 1) == 1;
}

bool UARTDriver::discard_input()
{
    if (_lock_read_key != 0) {
        return false;
    }
    return _discard_input();
}

ssize_t UARTDriver::read(uint8_t *buffer, uint16_t n)
{
    // Key 0 never equals a held key, so this passes only when the read lock is free.
    return read_locked(buffer, n, 0);
}

bool UARTDriver::set_options(uint16_t options)
{
    // The bits are stored even when the result is false, so get_options returns them either way.
    _options = options;
    return options == 0;
}

uint16_t UARTDriver::get_options() const
{
    return _options;
}
void UARTDriver::set_flow_control(enum flow_control) {}
enum UARTDriver::flow_control UARTDriver::get_flow_control()
{
    return FLOW_CONTROL_DISABLE;
}
void UARTDriver::configure_parity(uint8_t) {}
void UARTDriver::set_stop_bits(int) {}
bool UARTDriver::set_unbuffered_writes(bool)
{
    return false;
}
bool UARTDriver::wait_timeout(uint16_t, uint32_t)
{
    return false;
}
void UARTDriver::_timer_tick() {}
uint64_t UARTDriver::receive_time_constraint_us(uint16_t)
{
    return micros64();
}
uint32_t UARTDriver::bw_in_bytes_per_second() const
{
    return 5760;
}
uint32_t UARTDriver::get_baud_rate() const
{
    return 0;
}
bool UARTDriver::is_dma_enabled() const
{
    return false;
}
bool UARTDriver::set_RTS_pin(bool)
{
    return false;
}
bool UARTDriver::set_CTS_pin(bool)
{
    return false;
}
uint32_t UARTDriver::get_usb_baud() const
{
    return 0;
}
void UARTDriver::disable_rxtx() const {}

void UARTDriver::begin(uint32_t baud)
{
    begin(baud, 0, 0);
}

void UARTDriver::begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space)
{
    // Only the write key counts here; a read lock alone does not stop a re-open.
    if (_lock_write_key != 0) {
        return;
    }
    _begin(baud, rx_space, tx_space);
}

void UARTDriver::begin_locked(uint32_t baud, uint16_t rx_space, uint16_t tx_space, uint32_t key)
{
    if (_lock_write_key != 0 && _lock_write_key != key) {
        return;
    }
    _begin(baud, rx_space, tx_space);
}

bool UARTDriver::lock_port(uint32_t write_key, uint32_t read_key)
{
    // Both tests come before either store, so a refusal leaves both keys unchanged. With write key
    // 5 held, asking for 7 is refused, while 5 or 0 passes; 0 releases without the key being
    // shown.
    if (_lock_write_key != 0 && write_key != 0 && _lock_write_key != write_key) {
        return false;
    }
    if (_lock_read_key != 0 && read_key != 0 && _lock_read_key != read_key) {
        return false;
    }
    _lock_write_key = write_key;
    _lock_read_key = read_key;
    return true;
}

size_t UARTDriver::write_locked(const uint8_t *buffer, size_t size, uint32_t key)
{
    if ((_lock_write_key != 0 && _lock_write_key != key) || buffer == nullptr) {
        return 0;
    }
    return _write(buffer, size);
}

ssize_t UARTDriver::read_locked(uint8_t *buf, uint16_t count, uint32_t key)
{
    // Tested before the buffer, so a locked port gives 0 even for a null buffer.
    if (_lock_read_key != 0 && _lock_read_key != key) {
        return 0;
    }
    if (buf == nullptr) {
        return -1;
    }
    return _read(buf, count);
}

void UARTDriver::end()
{
    // Closing affects both directions, so both locks must be free; even the holder has to unlock
    // first.
    if (_lock_read_key != 0 || _lock_write_key != 0) {
        return;
    }
    _end();
}

void UARTDriver::flush()
{
    if (_lock_read_key != 0 || _lock_write_key != 0) {
        return;
    }
    _flush();
}

} // namespace HK_HAL
