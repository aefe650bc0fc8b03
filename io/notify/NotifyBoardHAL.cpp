/*
 * Passes each request of the notify devices on to a HAL driver, the file system or the output
 * channels. The driver pointers are read afresh on each call, so no result is kept here. Queries
 * answer false, null or 0 when their driver is absent, and the serial LED and DShot sends then do
 * nothing. Tone output, pin access, the delay and the timer registration use their driver
 * directly, so callers go through tone_init() or pin_valid() first and carry on only after true.
 */
#include "io/notify/NotifyBoardHAL.hpp"

#include <sys/stat.h>

#include "filesystem/HK_Filesystem.hpp"
#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Util.hpp"
#include "io/srv/SRV_Channels.hpp"

namespace {
constexpr uint32_t I2C_CLOCK_HZ = 400000;
constexpr uint8_t DSHOT_ALL_CHANNELS = 255;
} // namespace

uint32_t NotifyBoardHAL::millis()
{
    return HK_HAL::millis();
}

uint32_t NotifyBoardHAL::micros()
{
    return HK_HAL::micros();
}

bool NotifyBoardHAL::usb_connected()
{
    return hal.gpio != nullptr && hal.gpio->usb_connected();
}

bool NotifyBoardHAL::safety_safe()
{
    // No util driver, or a switch state other than SAFETY_DISARMED, gives false, so false does not
    // prove that a switch was pressed.
    return hal.util != nullptr && hal.util->safety_switch_state() == HK_HAL::Util::SAFETY_DISARMED;
}

bool NotifyBoardHAL::tone_init(uint8_t types)
{
    return hal.util != nullptr && hal.util->toneAlarm_init(types);
}

void NotifyBoardHAL::set_tone(float frequency_hz, float volume, uint32_t duration_ms)
{
    hal.util->toneAlarm_set_buzzer_tone(frequency_hz, volume, duration_ms);
}

bool NotifyBoardHAL::pin_valid(uint8_t pin)
{
    return hal.gpio != nullptr && hal.gpio->valid_pin(pin);
}

void NotifyBoardHAL::pin_output(uint8_t pin)
{
    hal.gpio->pinMode(pin, 1);
}

void NotifyBoardHAL::pin_write(uint8_t pin, uint8_t level)
{
    hal.gpio->write(pin, level);
}

void NotifyBoardHAL::delay_us(uint16_t us)
{
    hal.scheduler->delay_microseconds(us);
}

void NotifyBoardHAL::register_timer(Functor<void> proc)
{
    hal.scheduler->register_timer_process(proc);
}

HK_HAL::Semaphore *NotifyBoardHAL::new_semaphore()
{
    // Null when there is no util driver, so test the result before taking the lock.
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

bool NotifyBoardHAL::directory_exists(const char *path)
{
    struct stat st;
    // st is filled only by a successful stat, so the return value has to be tested before the
    // mode. A missing path and a plain file both give false.
    return HK::FS().stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

HK_HAL::OwnPtr<HK_HAL::I2CDevice> NotifyBoardHAL::i2c_device(uint8_t bus, uint8_t address)
{
    if (hal.i2c_mgr == nullptr) {
        return nullptr;
    }
    return hal.i2c_mgr->get_device(bus, address, I2C_CLOCK_HZ);
}

uint32_t NotifyBoardHAL::i2c_bus_mask_external()
{
    // A mask of 0 makes a scan over the buses find none, so callers need no separate test for a
    // missing manager.
    return hal.i2c_mgr != nullptr ? hal.i2c_mgr->get_bus_mask_external() : 0;
}

uint32_t NotifyBoardHAL::i2c_bus_mask_internal()
{
    return hal.i2c_mgr != nullptr ? hal.i2c_mgr->get_bus_mask_internal() : 0;
}

bool NotifyBoardHAL::serial_led_setup(uint16_t chan, uint8_t num_leds,
                                      HK_HAL::RCOutput::output_mode mode, uint32_t clock_mask)
{
    // False covers both a missing driver and a refused set-up; SerialLED leaves such an output out
    // of its mask.
    return hal.rcout != nullptr &&
           hal.rcout->set_serial_led_num_LEDs(chan, num_leds, mode, clock_mask);
}

void NotifyBoardHAL::serial_led_set_all(uint16_t chan, uint8_t r, uint8_t g, uint8_t b)
{
    if (hal.rcout != nullptr) {
        // Index -1 addresses the whole string instead of one LED. SerialLED follows this with
        // serial_led_send() for the same output.
        hal.rcout->set_serial_led_rgb_data(chan, -1, r, g, b);
    }
}

void NotifyBoardHAL::serial_led_send(uint16_t chan)
{
    if (hal.rcout != nullptr) {
        hal.rcout->serial_led_send(chan);
    }
}

uint8_t NotifyBoardHAL::dshot_esc_type()
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    return srv != nullptr ? uint8_t(srv->params().dshot_esc_type) : 0;
}

void NotifyBoardHAL::dshot_command_all(uint8_t command, uint16_t repeats)
{
    if (hal.rcout != nullptr) {
        hal.rcout->send_dshot_command(command, DSHOT_ALL_CHANNELS, 0, repeats, true);
    }
}

uint32_t NotifyBoardHAL::outputs_with_function(int16_t function)
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    // Bit n stands for output n: a function on outputs 0 and 3 gives 0x9. Without the channels
    // object the answer is the same as for a function no output carries.
    return srv != nullptr ? srv->get_output_channel_mask(function) : 0;
}
