#pragma once
// NotifyBoardHAL: NotifyBoard on the real board: the HAL's clock, GPIO,
// tone alarm, timer thread, locks, I2C buses and output driver, the file
// system (HK::FS()) and the output channels (SRV_Channels).
//
// Context: as NotifyBoard. Holds no state; one may be a static object as
// it touches nothing until called.
#include "io/notify/NotifyBoard.hpp"

class NotifyBoardHAL final : public NotifyBoard {
public:
    uint32_t millis() override;
    uint32_t micros() override;
    bool usb_connected() override;
    bool safety_safe() override;
    bool tone_init(uint8_t types) override;
    void set_tone(float frequency_hz, float volume, uint32_t duration_ms) override;
    bool pin_valid(uint8_t pin) override;
    void pin_output(uint8_t pin) override;
    void pin_write(uint8_t pin, uint8_t level) override;
    void delay_us(uint16_t us) override;
    void register_timer(Functor<void> proc) override;
    HK_HAL::Semaphore *new_semaphore() override;
    bool directory_exists(const char *path) override;
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> i2c_device(uint8_t bus, uint8_t address) override;
    uint32_t i2c_bus_mask_external() override;
    uint32_t i2c_bus_mask_internal() override;
    bool serial_led_setup(uint16_t chan, uint8_t num_leds, HK_HAL::RCOutput::output_mode mode,
                          uint32_t clock_mask) override;
    void serial_led_set_all(uint16_t chan, uint8_t r, uint8_t g, uint8_t b) override;
    void serial_led_send(uint16_t chan) override;
    uint8_t dshot_esc_type() override;
    void dshot_command_all(uint8_t command, uint16_t repeats) override;
    uint32_t outputs_with_function(int16_t function) override;
};
