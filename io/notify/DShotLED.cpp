#include "io/notify/DShotLED.hpp"

#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels DShotLED::LEVELS;

namespace {
// SERVO_DSHOT_ESC values whose ESC firmware has the LED commands.
constexpr uint8_t ESC_TYPE_BLHELI32 = 1;
constexpr uint8_t ESC_TYPE_BLHELI_S_EDT = 3;
} // namespace

bool DShotLED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    const uint8_t type = _notify.board().dshot_esc_type();
    if (HK_Notify::flags.armed || (type != ESC_TYPE_BLHELI32 && type != ESC_TYPE_BLHELI_S_EDT)) {
        return false; // a command now would reach spinning motors
    }
    NotifyBoard &board = _notify.board();
    board.dshot_command_all(r ? CMD_RED_ON : CMD_RED_OFF, REPEATS);
    board.dshot_command_all(g ? CMD_GREEN_ON : CMD_GREEN_OFF, REPEATS);
    board.dshot_command_all(b ? CMD_BLUE_ON : CMD_BLUE_OFF, REPEATS);
    return true;
}
