/*
 * Creates the LED and sound devices and passes every update and request on to them in the order
 * they were added. init builds them from the parameters, so it must run after those are loaded,
 * and add_device decides whether each is kept. The rest of the system sets the shared flags and
 * events, update lets the devices react and then clears the one-shot events. Kept devices belong
 * to this object and are deleted with it.
 */
#include "io/notify/HK_Notify.hpp"

#include <cstddef>
#include <cstring>
#include <new>

#include "hal/HK_HAL_System.hpp"
#include "io/notify/Buzzer.hpp"
#include "io/notify/DShotLED.hpp"
#include "io/notify/DroneCAN_RGB_LED.hpp"
#include "io/notify/HK_ToneAlarm.hpp"
#include "io/notify/IS31FL3195.hpp"
#include "io/notify/LP5562.hpp"
#include "io/notify/PCA9685LED_I2C.hpp"
#include "io/notify/SerialLED.hpp"
#include "io/notify/ToshibaLED_I2C.hpp"

HK_Notify *HK_Notify::_singleton = nullptr;

// Element indices are part of each value's stored identity: table order.
const HK_Param::GroupInfo HK_Notify::Params::var_info[HK_Notify::Params::NUM_PARAMS + 1] = {
    {"LED_BRIGHT", offsetof(Params, led_brightness), {3.0f}, 0, 0, HK_PARAM_INT8},
    {"BUZZ_TYPES", offsetof(Params, buzzer_types), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"LED_OVERRIDE", offsetof(Params, led_override), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"BUZZ_PIN", offsetof(Params, buzzer_pin), {-1.0f}, 0, 3, HK_PARAM_INT8},
    {"LED_TYPES", offsetof(Params, led_types), {122887.0f}, 0, 4, HK_PARAM_INT32},
    {"BUZZ_ON_LVL", offsetof(Params, buzzer_level), {1.0f}, 0, 5, HK_PARAM_INT8},
    {"BUZZ_VOLUME", offsetof(Params, buzzer_volume), {100.0f}, 0, 6, HK_PARAM_INT8},
    {"LED_LEN", offsetof(Params, led_len), {1.0f}, 0, 7, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace HK {
HK_Notify *notify()
{
    return HK_Notify::get_singleton();
}
} // namespace HK

HK_Notify::HK_Notify(NotifyBoard &board) : _board(board)
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Notify must be singleton");
    }
    _singleton = this;
}

HK_Notify::~HK_Notify()
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        delete _devices[i];
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Takes ownership of dev whatever the outcome: it is kept or deleted, so the caller must not use
// the pointer after false. Null, as a failed nothrow new gives, is simply refused.
bool HK_Notify::add_device(NotifyDevice *dev)
{
    if (dev == nullptr) {
        return false;
    }
    // The slot check comes first, so init is not run for a device that could not be kept.
    if (_num_devices >= MAX_DEVICES || !dev->init()) {
        delete dev;
        return false;
    }
    _devices[_num_devices++] = dev;
    return true;
}

// kind is the LedType bit being handled. The two LP5562 bits share one driver and any other value
// gets IS31FL3195, so a further chip kind needs its own branch here.
void HK_Notify::add_i2c_chips(uint32_t bus_mask, uint8_t kind)
{
    // Every bus of the mask, bus 0 first; a chip that does not answer is
    // dropped.
    for (uint8_t bus = 0; bus < 32 && _num_devices < MAX_DEVICES; bus++) {
        // A mask of 0x5 tries buses 0 and 2.
        if ((bus_mask & (1UL << bus)) == 0) {
            continue;
        }
        if (kind == LED_LP5562_EXTERNAL || kind == LED_LP5562_INTERNAL) {
            add_device(new (std::nothrow) LP5562(*this, bus));
        } else {
            add_device(new (std::nothrow) IS31FL3195(*this, bus));
        }
    }
}

void HK_Notify::add_led_backends()
{
    const uint32_t types = uint32_t(_params.led_types);
    // Bits are taken in rising order, so the lower ones claim the six slots first. The default
    // 122887 has bits 0, 1, 2 and 13 to 16 set: Toshiba on buses 0 and 1, then LP5562 external and
    // internal, then IS31FL3195 likewise.
    for (uint8_t bit = 1; bit <= 18 && _num_devices < MAX_DEVICES; bit++) {
        if ((types & (1UL << bit)) == 0) {
            continue;
        }
        switch (bit) {
        case LED_TOSHIBA_BUS0:
            add_device(new (std::nothrow) ToshibaLED_I2C(*this, 0));
            break;
        case LED_TOSHIBA_BUS1:
            add_device(new (std::nothrow) ToshibaLED_I2C(*this, 1));
            break;
        case LED_PCA9685:
            add_device(new (std::nothrow) PCA9685LED_I2C(*this));
            break;
        case LED_NEOPIXEL:
            add_device(new (std::nothrow) SerialLED(*this, SerialLED::Kind::NEOPIXEL_GRB));
            break;
        case LED_DRONECAN:
            add_device(new (std::nothrow) DroneCAN_RGB_LED(*this));
            break;
        case LED_DSHOT:
            add_device(new (std::nothrow) DShotLED(*this));
            break;
        case LED_PROFILED:
            add_device(new (std::nothrow) SerialLED(*this, SerialLED::Kind::PROFILED));
            break;
        case LED_NEOPIXEL_RGB:
            // With both kinds selected the second string set stays GRB.
            add_device(new (std::nothrow) SerialLED(*this, (types & (1UL << LED_NEOPIXEL))
                                                               ? SerialLED::Kind::NEOPIXEL_GRB
                                                               : SerialLED::Kind::NEOPIXEL_RGB));
            break;
        case LED_LP5562_EXTERNAL:
        case LED_IS31FL3195_EXTERNAL:
            add_i2c_chips(_board.i2c_bus_mask_external(), bit);
            break;
        case LED_LP5562_INTERNAL:
        case LED_IS31FL3195_INTERNAL:
            add_i2c_chips(_board.i2c_bus_mask_internal(), bit);
            break;
        default:
            // Bits 0, 4, 6, 7, 10, 12 and 17 name nothing on this board.
            break;
        }
    }
}

void HK_Notify::init()
{
    if (_initialised) {
        return;
    }
    _initialised = true;
    add_led_backends();
    // The LED drivers come first, so the sound devices are tried only if slots remain, the buzzer
    // before the tone alarm.
    if (_num_devices < MAX_DEVICES) {
        add_device(new (std::nothrow) Buzzer(*this));
    }
    if (_num_devices < MAX_DEVICES) {
        add_device(new (std::nothrow) HK_ToneAlarm(*this));
    }
}

void HK_Notify::update()
{
    // The general clearing waits until the loop has ended, so that devices later in the list still
    // see events the earlier ones acted on.
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->update();
    }
    // The tone alarm clears the tuning bits once it has played them.
    events &= HK_NotifyEvent::TUNING_BITS;
}

void HK_Notify::handle_led_control(const HK_LedControl &msg)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->handle_led_control(msg);
    }
}

void HK_Notify::play_tune(const char *text)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->play_tune(text);
    }
}

void HK_Notify::handle_play_tune(const char tune[30], const char tune2[200])
{
    // Neither field need end with a NUL: each ends at its size.
    char text[MAX_TUNE_CHARS + 1];
    // The two parts share one limit of 99: a full 30-character tune leaves room for 69 characters
    // of tune2, and the rest is cut off. n never passes 99, so the NUL fits in the 100-byte
    // buffer.
    size_t n = 0;
    for (size_t i = 0; i < 30 && tune[i] != '\0' && n < MAX_TUNE_CHARS; i++) {
        text[n++] = tune[i];
    }
    for (size_t i = 0; i < 200 && tune2[i] != '\0' && n < MAX_TUNE_CHARS; i++) {
        text[n++] = tune2[i];
    }
    text[n] = '\0';
    play_tune(text);
}

void HK_Notify::rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->rgb_control(r, g, b, rate_hz);
    }
}

void HK_Notify::set_flight_mode_str(const char *str)
{
    // strncpy adds no NUL when str fills the space, so the last byte is set by hand; a name of six
    // characters keeps its first four.
    strncpy(_mode_str, str, sizeof(_mode_str) - 1);
    _mode_str[sizeof(_mode_str) - 1] = '\0';
}

void HK_Notify::send_text(const char *str)
{
    // The same cut as for the mode name, here after 50 characters.
    strncpy(_text, str, sizeof(_text) - 1);
    _text[sizeof(_text) - 1] = '\0';
    _text_ms = _board.millis();
}
