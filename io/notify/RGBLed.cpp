/*
 * Turns the vehicle's flags or an override into the colour of the moment and hands it to the
 * driver. update() picks a packed sequence, cuts out the three bits of the present step and gives
 * each colour the brightness or the off level. With override 1 it leaves the sequences aside and
 * update_override() shows the colour stored by rgb_control() or handle_led_control(). Both paths
 * end in set_rgb(), which filters out repeats.
 */
#include "io/notify/RGBLed.hpp"

#include "io/notify/HK_Notify.hpp"

namespace {
constexpr uint8_t R = RGBLed::RED;
constexpr uint8_t G = RGBLed::GREEN;
constexpr uint8_t B = RGBLed::BLUE;
constexpr uint8_t Y = RGBLed::YELLOW;
constexpr uint8_t W = RGBLed::WHITE;
constexpr uint8_t O = RGBLed::BLACK;

constexpr uint32_t SEQ_INITIALISING = RGBLed::sequence(R, B, R, B, R, B, R, B, R, B);
// Three red, blue, green rounds fill nine steps; the dark tenth marks where the cycle starts
// again.
constexpr uint32_t SEQ_CALIBRATING = RGBLed::sequence(R, B, G, R, B, G, R, B, G, O);
constexpr uint32_t SEQ_LEAK = RGBLed::sequence(Y, Y, Y, Y, Y, W, W, W, W, W);
constexpr uint32_t SEQ_EKF_BAD = RGBLed::sequence(Y, Y, Y, Y, Y, R, R, R, R, R);
constexpr uint32_t SEQ_GPS_GLITCH = RGBLed::sequence(Y, Y, Y, Y, Y, B, B, B, B, B);
constexpr uint32_t SEQ_FAILSAFE = RGBLed::sequence(Y, Y, Y, Y, Y, O, O, O, O, O);
constexpr uint32_t SEQ_ARMED_GPS = RGBLed::sequence(G, G, G, G, G, G, G, G, G, G);
constexpr uint32_t SEQ_ARMED_NO_GPS = RGBLed::sequence(B, B, B, B, B, B, B, B, B, B);
// A double flash: yellow for 0-199 ms and 400-599 ms, dark for the rest of the second.
constexpr uint32_t SEQ_PREARM_FAILING = RGBLed::sequence(Y, Y, O, O, Y, Y, O, O, O, O);
constexpr uint32_t SEQ_DISARMED_GOOD_DGPS = RGBLed::sequence(G, O, G, O, G, O, G, O, G, O);
constexpr uint32_t SEQ_DISARMED_GOOD_GPS = RGBLed::sequence(G, G, G, G, G, O, O, O, O, O);
constexpr uint32_t SEQ_DISARMED_NO_GPS = RGBLed::sequence(B, B, B, B, B, O, O, O, O, O);

constexpr uint32_t TL_INITIALISING = RGBLed::sequence(R, G, B, R, G, B, R, G, B, O);
constexpr uint32_t TL_ARMED = RGBLed::sequence(R, R, R, R, R, O, O, O, O, O);
constexpr uint32_t TL_SAFE_PASSING = RGBLed::sequence(G, G, G, G, G, O, O, O, O, O);
constexpr uint32_t TL_SAFE_FAILING = RGBLed::sequence(G, O, G, O, G, O, G, O, G, O);
constexpr uint32_t TL_PASSING = RGBLed::sequence(Y, Y, Y, Y, Y, O, O, O, O, O);
constexpr uint32_t TL_FAILING = RGBLed::sequence(Y, O, Y, O, Y, O, Y, O, Y, O);

constexpr uint32_t SEQ_SOLID_RED = RGBLed::sequence(R, R, R, R, R, R, R, R, R, R);
constexpr uint32_t SEQ_SOLID_GREEN = RGBLed::sequence(G, G, G, G, G, G, G, G, G, G);

// Ten steps of 100 ms make a one-second cycle. sequence() packs exactly ten steps, so NUM_STEPS
// cannot change alone.
constexpr uint32_t STEP_MS = 100;
constexpr uint8_t NUM_STEPS = 10;
} // namespace

RGBLed::RGBLed(HK_Notify &notify, const Levels &levels) : NotifyDevice(notify), _levels(levels) {}

uint32_t RGBLed::state_sequence() const
{
    const HK_NotifyFlags &f = HK_Notify::flags;
    // The order of the tests is the priority: a leak hides a failsafe, and a failsafe hides the
    // armed colours. Moving a test changes what the pilot sees when several flags are set.
    if (f.initialising) {
        return SEQ_INITIALISING;
    }
    if (f.save_trim || f.esc_calibration || f.compass_cal_running || f.temp_cal_running) {
        return SEQ_CALIBRATING;
    }
    if (f.leak_detected) {
        return SEQ_LEAK;
    }
    if (f.ekf_bad) {
        return SEQ_EKF_BAD;
    }
    if (f.gps_glitching) {
        return SEQ_GPS_GLITCH;
    }
    if (f.failsafe_radio || f.failsafe_gcs || f.failsafe_battery) {
        return SEQ_FAILSAFE;
    }
    if (f.armed) {
        return f.gps_status >= 3 ? SEQ_ARMED_GPS : SEQ_ARMED_NO_GPS;
    }
    if (!f.pre_arm_check) {
        return SEQ_PREARM_FAILING;
    }
    // Without pre_arm_gps_check even a status of 4 or more falls through to the blinking blue of
    // no GPS.
    if (f.gps_status >= 4 && f.pre_arm_gps_check) {
        return SEQ_DISARMED_GOOD_DGPS;
    }
    if (f.gps_status == 3 && f.pre_arm_gps_check) {
        return SEQ_DISARMED_GOOD_GPS;
    }
    return SEQ_DISARMED_NO_GPS;
}

uint32_t RGBLed::traffic_light_sequence() const
{
    const HK_NotifyFlags &f = HK_Notify::flags;
    if (f.initialising) {
        return TL_INITIALISING;
    }
    if (f.armed) {
        return TL_ARMED;
    }
    // Reached only when disarmed, so the safety state never changes the armed pattern.
    if (_notify.board().safety_safe()) {
        return f.pre_arm_check ? TL_SAFE_PASSING : TL_SAFE_FAILING;
    }
    return f.pre_arm_check ? TL_PASSING : TL_FAILING;
}

uint8_t RGBLed::brightness() const
{
    uint8_t level;
    switch (_notify.params().led_brightness) {
    case 0:
        level = _levels.off;
        break;
    case 1:
        level = _levels.dim;
        break;
    case 2:
        level = _levels.medium;
        break;
    // Any setting other than 0, 1 or 2 counts as full brightness.
    default:
        level = _levels.bright;
        break;
    }
    // A board on a desk with USB need not dazzle whoever sits at it.
    if (_notify.board().usb_connected() && _levels.dim < level) {
        // With SerialLED's levels, 255 or 127 drops to 51, while a setting of 0 stays dark.
        level = _levels.dim;
    }
    return level;
}

void RGBLed::set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    // _sent starts as zeros, so without _sent_valid a first colour of 0, 0, 0 would be taken as
    // already sent.
    if (_sent_valid && r == _sent.r && g == _sent.g && b == _sent.b) {
        return;
    }
    // A refused colour is not recorded, so the next update that asks for it tries again.
    if (hw_set_rgb(r, g, b)) {
        _sent = {r, g, b};
        _sent_valid = true;
    }
}

void RGBLed::update()
{
    uint32_t seq;
    switch (_notify.params().led_override) {
    case 0:
        seq = state_sequence();
        break;
    case 1:
        update_override();
        return;
    case 2:
        seq = HK_Notify::flags.armed ? SEQ_SOLID_RED : SEQ_SOLID_GREEN;
        break;
    case 3:
        seq = traffic_light_sequence();
        break;
    default:
        // An unknown override value shows black in every step.
        seq = 0;
        break;
    }

    uint8_t step = uint8_t((_notify.board().millis() / STEP_MS) % NUM_STEPS);
    // With step 3 shown last and the clock at step 5, this call shows 4 and the next one 5. The
    // display catches up one step per call.
    if (step != _last_step) {
        // A late update takes the step after the last one shown, so no
        // step of a pattern is ever lost.
        step = uint8_t((_last_step + 1) % NUM_STEPS);
    }
    _last_step = step;

    // Step 2 of SEQ_CALIBRATING shifts by 6 and leaves 2, green: that channel gets the on level,
    // the other two get off.
    const uint8_t colour = uint8_t((seq >> (3 * step)) & 7U);
    const uint8_t on = brightness();
    const uint8_t off = _levels.off;
    set_rgb((colour & RED) ? on : off, (colour & GREEN) ? on : off, (colour & BLUE) ? on : off);
}

void RGBLed::update_override()
{
    // Rate 0 means a solid colour, and leaving here also keeps the division below from dividing by
    // zero.
    if (_override_rate_hz == 0) {
        set_rgb(_override.r, _override.g, _override.b);
        return;
    }
    // At 2 Hz the period is 500 ms: dark for phases 0 to 250, lit from 251 to 499. The highest
    // rate, 255, still gives 3 ms, so the modulo never sees 0.
    const uint32_t period_ms = 1000U / _override_rate_hz;
    // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps.
    const uint32_t phase_ms = (_notify.board().millis() - _override_start_ms) % period_ms;
    if (phase_ms > period_ms / 2) {
        set_rgb(_override.r, _override.g, _override.b);
    } else {
        set_rgb(_levels.off, _levels.off, _levels.off);
    }
}

void RGBLed::rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz)
{
    // Stored whatever the override setting is, but update() shows it only while that setting is 1.
    _override = {r, g, b};
    _override_rate_hz = rate_hz;
    _override_start_ms = _notify.board().millis();
}

void RGBLed::handle_led_control(const HK_LedControl &msg)
{
    if (_notify.params().led_override != 1) {
        return;
    }
    _override_start_ms = _notify.board().millis();
    // Lengths other than 3 and 4 leave colour and rate as they were.
    if (msg.custom_len == 3) {
        _override = {msg.custom_bytes[0], msg.custom_bytes[1], msg.custom_bytes[2]};
        _override_rate_hz = 0;
    } else if (msg.custom_len == 4) {
        _override = {msg.custom_bytes[0], msg.custom_bytes[1], msg.custom_bytes[2]};
        _override_rate_hz = msg.custom_bytes[3];
    }
}
