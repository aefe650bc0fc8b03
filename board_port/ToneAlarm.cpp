/*
 * Turns a tone request into a PWM period and pulse, and on request into a DShot beep as well. One
 * of the two init calls must come first, since without a PWM unit set_buzzer_tone skips the PWM
 * part. Both init calls and the tone code share _config, whose frequency is the clock the counts
 * are computed from.
 */
#include "board_port/ToneAlarm.hpp"

#include "hal/HAL.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Util.hpp"

#include <cmath>

namespace ChibiOS {

namespace {

constexpr float SILENT = 1.1920929e-7f; // 2^-23

// Upper frequency bounds of the DShot beep commands 1 to 4; above: 5.
const float BEEP_BOUNDS_HZ[4] = {1047.0f, 1175.0f, 1319.0f, 1397.0f};

} // namespace

ToneAlarm::ToneAlarm()
    : _config{CLOCK_HZ, INITIAL_PERIOD, {{stm32::PWM_OUTPUT_ACTIVE_HIGH}, {0}, {0}, {0}}, 0},
      _tim5{5, stm32::PWMState::STOP, nullptr, 0}
{
}

bool ToneAlarm::init(uint8_t types)
{
    _config.period = INITIAL_PERIOD;
    _pwm = &_tim5;
    _channel = 0;
    stm32::pwmStart(_pwm, &_config);
    _types = types;
    return true;
}

bool ToneAlarm::init(const stm32::PWMConfig &config, stm32::PWMDriver *driver, uint8_t channel,
                     bool active_high)
{
    // The running unit was started with a pointer to _config, so it is stopped before _config is
    // overwritten.
    if (_pwm != nullptr) {
        stm32::pwmStop(_pwm);
    }
    _config = config;
    _config.period = INITIAL_PERIOD;
    _pwm = driver;
    _channel = channel < stm32::PWM_CHANNELS ? channel : 0;
    _config.channels[_channel].mode =
        active_high ? stm32::PWM_OUTPUT_ACTIVE_HIGH : stm32::PWM_OUTPUT_ACTIVE_LOW;
    stm32::pwmStart(_pwm, &_config);
    return true;
}

// The first bound above the frequency decides: 1200 Hz is not below 1047 or 1175 but is below
// 1319, so it gives 3.
uint8_t ToneAlarm::dshot_beep_command(float frequency_hz)
{
    if (fabsf(frequency_hz) < SILENT) {
        return 0;
    }
    for (uint8_t i = 0; i < 4; i++) {
        if (frequency_hz < BEEP_BOUNDS_HZ[i]) {
            return uint8_t(i + 1);
        }
    }
    return 5;
}

void ToneAlarm::set_buzzer_tone(float frequency_hz, float volume, uint32_t duration_ms)
{
    if (_pwm != nullptr) {
        if (fabsf(frequency_hz) < SILENT || fabsf(volume) < SILENT) {
            stm32::pwmDisableChannel(_pwm, _channel);
        } else {
            const float clock = float(_config.frequency);
            const uint32_t period = uint32_t(roundf(clock / frequency_hz));
            // At 1 MHz, 2000 Hz and volume 0.5 give a period of 500 and a pulse of 250 x 0.5 =
            // 125, a 25 % duty cycle.
            const uint32_t pulse = uint32_t(roundf(clock * volume / frequency_hz) * 0.5f);
            stm32::pwmChangePeriod(_pwm, period);
            stm32::pwmEnableChannel(_pwm, _channel, pulse);
        }
    }
    if ((_types & TYPE_ESC_BEEPS) != 0 && hal.util != nullptr && !hal.util->get_soft_armed() &&
        hal.rcout != nullptr &&
        hal.rcout->get_dshot_esc_type() != HK_HAL::RCOutput::DSHOT_ESC_NONE) {
        hal.rcout->send_dshot_command(dshot_beep_command(frequency_hz), DSHOT_ALL_CHANNELS,
                                      duration_ms, DSHOT_BEEP_REPEATS, false);
    }
}

} // namespace ChibiOS
