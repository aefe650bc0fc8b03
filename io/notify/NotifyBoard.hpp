#pragma once
// NotifyBoard: what the notify devices need of the board, in one narrow
// interface: the clock, the USB and safety-switch state, the tone
// generator, GPIO pins, the 1 kHz timer thread, a lock, the file system's
// "does this directory exist", I2C devices and the serial LED strings of
// the output driver. NotifyBoardHAL gives the real board's; tests give a
// fake that records what the devices did.
//
// Context: main thread, except where a method says otherwise.
#include <cstdint>

#include "hal/Device.hpp"
#include "hal/Functor.hpp"
#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Semaphore.hpp"

class NotifyBoard {
public:
    virtual uint32_t millis() = 0;
    // Any thread.
    virtual uint32_t micros() = 0;
    virtual bool usb_connected() = 0;
    // True while the board's safety switch holds the outputs safe.
    virtual bool safety_safe() = 0;

    // The tone generator: init with the NTF_BUZZ_TYPES bits (false when the
    // board has none); a tone of frequency_hz at volume 0..1 (0 Hz or 0
    // volume silences it). set_tone runs in the timer thread.
    virtual bool tone_init(uint8_t types) = 0;
    virtual void set_tone(float frequency_hz, float volume, uint32_t duration_ms) = 0;

    // GPIO: false when the pin does not exist.
    virtual bool pin_valid(uint8_t pin) = 0;
    virtual void pin_output(uint8_t pin) = 0;
    virtual void pin_write(uint8_t pin, uint8_t level) = 0;

    // Waits us microseconds (chip set-up delays).
    virtual void delay_us(uint16_t us) = 0;
    // Runs proc every millisecond in the timer thread (start-up only).
    virtual void register_timer(Functor<void> proc) = 0;
    // A new lock, owned by the caller; null when none can be made.
    virtual HK_HAL::Semaphore *new_semaphore() = 0;
    // True when path names an existing directory.
    virtual bool directory_exists(const char *path) = 0;

    // I2C: a device on bus at address (empty when the bus does not
    // exist), and the masks of the external and internal buses.
    virtual HK_HAL::OwnPtr<HK_HAL::I2CDevice> i2c_device(uint8_t bus, uint8_t address) = 0;
    virtual uint32_t i2c_bus_mask_external() = 0;
    virtual uint32_t i2c_bus_mask_internal() = 0;

    // Serial LED strings of the output driver (output chan from 0): the
    // string's LED count, mode and clock outputs (false when refused), all
    // its LEDs' colour, and sending it. Nothing without an output driver.
    virtual bool serial_led_setup(uint16_t chan, uint8_t num_leds,
                                  HK_HAL::RCOutput::output_mode mode, uint32_t clock_mask) = 0;
    virtual void serial_led_set_all(uint16_t chan, uint8_t r, uint8_t g, uint8_t b) = 0;
    virtual void serial_led_send(uint16_t chan) = 0;
    // SERVO_DSHOT_ESC (0 none); a DShot command to every ESC, repeated.
    virtual uint8_t dshot_esc_type() = 0;
    virtual void dshot_command_all(uint8_t command, uint16_t repeats) = 0;
    // Outputs (bit 0 = output 1) carrying the servo function; 0 when none.
    virtual uint32_t outputs_with_function(int16_t function) = 0;

protected:
    ~NotifyBoard() = default;
};
