#pragma once
// HK_HAL::UARTDriver: one serial port (USB console, a USART, or an empty
// slot). Callers use the public reads and writes; these are checked
// against the port's two lock keys and then reach the driver's protected
// operations _begin to _discard_input. A protocol that needs a port to
// itself for a while (a GPS tunnelled to a ground station, ESC passthrough)
// locks it with a key of its own choosing: others then read and write
// nothing until it unlocks.
//
// Lock keys are any non-zero 32-bit numbers; 0 means unlocked. They are
// plain fields written by lock_port and read by every public operation.

#include "hal/BetterStream.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

namespace HK_HAL {

class UARTDriver : public BetterStream {
public:
    // Hardware flow control setting.
    enum flow_control {
        FLOW_CONTROL_DISABLE = 0,
        FLOW_CONTROL_ENABLE = 1,
        FLOW_CONTROL_AUTO = 2,
    };

    // Writes one byte through write(const uint8_t*, size_t).
    size_t write(uint8_t c) override;
    // 0 when the port is write-locked (by any key); else _write.
    size_t write(const uint8_t *buffer, size_t size) override;
    // A string through write(const uint8_t*, size_t).
    size_t write(const char *str) override;
    // 0 when read-locked; else _available.
    uint32_t available() override;
    // One byte or -1.
    int16_t read() override;
    // Through read(uint8_t*, uint16_t) with n = 1; true when a byte was read.
    bool read(uint8_t &b) override;
    // Nothing when read-locked (returns false); else _discard_input.
    bool discard_input() override;
    // read_locked(buffer, n, 0): bytes read, 0 when locked, -1 on error.
    ssize_t read(uint8_t *buffer, uint16_t n) override;
    uint32_t txspace() override = 0;

    // True once the port has buffers.
    virtual bool is_initialized() = 0;
    // True while bytes wait to be sent.
    virtual bool tx_pending() = 0;
    // Stores the option bits; the default supports none, so it returns
    // true only when no option was asked for.
    virtual bool set_options(uint16_t options);
    // The stored option bits.
    virtual uint16_t get_options() const;
    // Default: ignored.
    virtual void set_flow_control(enum flow_control flow_control_setting);
    // Default: FLOW_CONTROL_DISABLE.
    virtual enum flow_control get_flow_control();
    // 0 none, 1 odd, 2 even. Default: ignored.
    virtual void configure_parity(uint8_t v);
    // 1 or 2. Default: ignored.
    virtual void set_stop_bits(int n);
    // Default: not supported, returns false.
    virtual bool set_unbuffered_writes(bool on);
    // Waits until n bytes are available or timeout_ms passes; true when they
    // are. Default: false at once.
    virtual bool wait_timeout(uint16_t n, uint32_t timeout_ms);
    // Default: nothing.
    virtual void _timer_tick();
    // 64-bit µs time at which a packet of n bytes, ending with the last
    // byte received, began. Default: the current time.
    virtual uint64_t receive_time_constraint_us(uint16_t nbytes);
    // Default: 5760 (57600 baud at 10 bits a byte).
    virtual uint32_t bw_in_bytes_per_second() const;
    // Default: 0.
    virtual uint32_t get_baud_rate() const;
    // Default: false.
    virtual bool is_dma_enabled() const;
    // Appends one statistics line for the port to str.
    virtual void uart_info(ExpandingString &str) = 0;
    // Drives the RTS or CTS pin directly; default false (not supported).
    virtual bool set_RTS_pin(bool high);
    virtual bool set_CTS_pin(bool high);
    // Baud rate set by the USB host, 0 when not USB. Default 0.
    virtual uint32_t get_usb_baud() const;
    // Turns the port's pins into inputs. Default: nothing.
    virtual void disable_rxtx() const;

    // begin(baud, 0, 0): sizes of 0 ask for the driver's defaults.
    void begin(uint32_t baud);
    // Opens or re-opens the port; nothing while a write lock is held.
    void begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space);
    // Opens the port when the write lock is free or held by key.
    void begin_locked(uint32_t baud, uint16_t rx_space, uint16_t tx_space, uint32_t key);
    // Sets both lock keys (0 releases). Refused (false, nothing changed)
    // when a lock is held by another key and a non-zero key is asked for
    // that lock.
    bool lock_port(uint32_t write_key, uint32_t read_key);
    // _write when the write lock is free or held by key; else 0.
    size_t write_locked(const uint8_t *buffer, size_t size, uint32_t key);
    // _read when the read lock is free or held by key; else 0.
    ssize_t read_locked(uint8_t *buf, uint16_t count, uint32_t key);
    // _end, only when neither lock is held.
    void end();
    // _flush, only when neither lock is held.
    void flush();

protected:
    virtual void _begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space) = 0;
    virtual size_t _write(const uint8_t *buffer, size_t size) = 0;
    // Bytes read, or -1 on error.
    virtual ssize_t _read(uint8_t *buffer, uint16_t count) = 0;
    virtual void _end() = 0;
    virtual void _flush() = 0;
    virtual uint32_t _available() = 0;
    virtual bool _discard_input() = 0;

    uint32_t lock_write_key() const { return _lock_write_key; }
    uint32_t lock_read_key() const { return _lock_read_key; }

private:
    uint32_t _lock_write_key = 0;
    uint32_t _lock_read_key = 0;
    uint16_t _options = 0;
};

} // namespace HK_HAL
