// A ground station's requests to the notify devices: PLAY_TUNE fields and
// LED_CONTROL messages of any content and length, interleaved with time
// passing in the tone alarm's timer thread. Every tone handed to the
// board must be silence or a frequency of 10..22000 Hz at a volume of
// 0..1, and the LED override must never show a colour it was not sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hal/HK_HAL_System.hpp"
#include "io/notify/HK_Notify.hpp"
#include "io/notify/HK_ToneAlarm.hpp"
#include "io/notify/RGBLed.hpp"
// The devices' locks ask the HAL which thread they are in: a HAL with
// no drivers says "none".
#include "tests/support/NullHAL.hpp"

namespace {

uint32_t now_us = 0;

struct Lock : HK_HAL::Semaphore {
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

struct FuzzBoard : NotifyBoard {
    Functor<void> timer;
    uint32_t millis() override { return now_us / 1000U; }
    uint32_t micros() override { return now_us; }
    bool usb_connected() override { return false; }
    bool safety_safe() override { return false; }
    bool tone_init(uint8_t) override { return true; }
    void set_tone(float f, float v, uint32_t) override
    {
        if (f != 0.0f && (f < 10.0f || f > 22000.0f)) {
            abort();
        }
        if (!(v >= 0.0f && v <= 1.0f)) {
            abort();
        }
    }
    bool pin_valid(uint8_t) override { return false; }
    void pin_output(uint8_t) override {}
    void pin_write(uint8_t, uint8_t) override {}
    void delay_us(uint16_t) override {}
    void register_timer(Functor<void> proc) override { timer = proc; }
    HK_HAL::Semaphore *new_semaphore() override { return new Lock; }
    bool directory_exists(const char *) override { return false; }
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> i2c_device(uint8_t, uint8_t) override { return nullptr; }
    uint32_t i2c_bus_mask_external() override { return 0; }
    uint32_t i2c_bus_mask_internal() override { return 0; }
    bool serial_led_setup(uint16_t, uint8_t, HK_HAL::RCOutput::output_mode, uint32_t) override
    {
        return false;
    }
    void serial_led_set_all(uint16_t, uint8_t, uint8_t, uint8_t) override {}
    void serial_led_send(uint16_t) override {}
    uint8_t dshot_esc_type() override { return 0; }
    void dshot_command_all(uint8_t, uint16_t) override {}
    uint32_t outputs_with_function(int16_t) override { return 0; }
};

// An LED that checks every colour against the override it was given.
struct CheckingLed : RGBLed {
    uint8_t allowed[2][3] = {};
    CheckingLed(HK_Notify &n) : RGBLed(n, {0, 255, 127, 51}) {}
    bool init() override { return true; }
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override
    {
        const bool off = r == 0 && g == 0 && b == 0;
        const bool sent = r == allowed[1][0] && g == allowed[1][1] && b == allowed[1][2];
        const bool earlier = r == allowed[0][0] && g == allowed[0][1] && b == allowed[0][2];
        if (!off && !sent && !earlier) {
            abort();
        }
        return true;
    }
};

} // namespace

void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    now_us = 1000000;
    HK_NotifyState::flags = {};
    HK_NotifyState::events = 0;
    FuzzBoard board;
    HK_Notify notify(board);
    notify.params().buzzer_types = 1;
    notify.params().led_override = 1;
    CheckingLed *led = new CheckingLed(notify);
    notify.add_device(led);
    notify.add_device(new HK_ToneAlarm(notify));

    size_t pos = 0;
    while (pos < size) {
        const uint8_t op = data[pos++];
        switch (op % 3) {
        case 0: { // PLAY_TUNE: the next 230 bytes (or what is left) as both fields
            char tune[30] = {};
            char tune2[200] = {};
            size_t n = size - pos < 30 ? size - pos : 30;
            memcpy(tune, data + pos, n);
            pos += n;
            n = size - pos < 200 ? size - pos : 200;
            memcpy(tune2, data + pos, n);
            pos += n;
            notify.handle_play_tune(tune, tune2);
            break;
        }
        case 1: { // LED_CONTROL: a length byte and up to 24 custom bytes
            HK_LedControl msg = {};
            msg.custom_len = pos < size ? data[pos++] : 0;
            const size_t n = size - pos < 24 ? size - pos : 24;
            memcpy(msg.custom_bytes, data + pos, n);
            pos += n;
            if (msg.custom_len == 3 || msg.custom_len == 4) {
                memcpy(led->allowed[0], led->allowed[1], 3);
                memcpy(led->allowed[1], msg.custom_bytes, 3);
            }
            notify.handle_led_control(msg);
            break;
        }
        default: { // time passes: up to 255 ms of timer ticks, then an update
            const uint8_t ms = pos < size ? data[pos++] : 1;
            for (uint8_t i = 0; i < ms; i++) {
                now_us += 1000;
                board.timer();
            }
            notify.update();
            break;
        }
        }
    }
    return 0;
}
