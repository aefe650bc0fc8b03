/*
 * Runs a text command dialogue and a stream of distance lines over one serial port, both from
 * update(). Each update first drains the port through get_reading(), which hands lines starting
 * with a letter to handle_response() and averages the numeric ones; after that send_step() writes
 * the command of the current step. The two directions share _step: an echo advances it, and until
 * then the same command is repeated every update, which covers a lost one. Reading comes first so
 * that an echo just received already selects the next command.
 */
#include "sensors/rangefinder/HK_RangeFinder_Wasp.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The indices are part of each stored value's identity: never renumber.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define WSP_OFS(m) offsetof(HK_RangeFinder_Wasp, m)
const HK_Param::GroupInfo HK_RangeFinder_Wasp::var_info[] = {
    {"WSP_MAVG", WSP_OFS(mavg), {4.0f}, 0, 1, HK_PARAM_INT16},
    {"WSP_MEDF", WSP_OFS(medf), {4.0f}, 0, 2, HK_PARAM_INT16},
    {"WSP_FRQ", WSP_OFS(frq), {20.0f}, 0, 3, HK_PARAM_INT16},
    {"WSP_AVG", WSP_OFS(avg), {2.0f}, 0, 4, HK_PARAM_INT16},
    {"WSP_THR", WSP_OFS(thr), {-1.0f}, 0, 5, HK_PARAM_INT16},
    {"WSP_BAUD", WSP_OFS(baud_rate), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef WSP_OFS
#pragma GCC diagnostic pop

namespace {
constexpr uint32_t LOW_BAUD = 115200;
constexpr uint32_t HIGH_BAUD = 921600;

int16_t clamp16(int16_t v, int16_t lo, int16_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The name the sensor echoes for each step's command.
const char *const ECHO[] = {"",    "LBE",  "FMT",  "FRQ", "GO", "AUT",
                            "THR", "MAVG", "MEDF", "AVG", "AUV"};
} // namespace

HK_RangeFinder_Wasp::HK_RangeFinder_Wasp(RangeFinder::RangeFinder_State &state,
                                         HK_RangeFinder_Params &params)
    : HK_RangeFinder_Backend_Serial(state, params)
{
    // Defaults go in first; RangeFinder::init() later finds the table through state.var_info and
    // loads the stored values.
    HK_Param::setup_object_defaults(this, var_info);
    state.var_info = var_info;
}

int16_t HK_RangeFinder_Wasp::frequency_hz() const
{
    // The lower bound of 20 also keeps hold_ms() from dividing by zero. The upper bound follows
    // WSP_BAUD: a WSP_FRQ of 5000 gives 1440 at the low rate and stays 5000 at the high one.
    return clamp16(frq.get(), 20, baud_rate.get() < 1 ? 1440 : 10000);
}

uint32_t HK_RangeFinder_Wasp::hold_ms() const
{
    // At 20 Hz this is 50 + 20 = 70 ms; at 1440 Hz the division truncates to 0 and 20 ms remain.
    return 1000U / uint32_t(frequency_hz()) + UPDATE_PERIOD_MS;
}

// Settings are read at the moment their command is built, so a WSP_* value changed after Done
// reaches the sensor when the dialogue next runs.
void HK_RangeFinder_Wasp::send_step()
{
    if (_uart == nullptr) {
        return;
    }
    // The longest command, LBE LITTLE with its '>' and newline, takes 12 characters plus the
    // terminator.
    char text[15] = {};
    const bool high = baud_rate.get() >= 1;
    switch (_step) {
    case Step::Baud:
        snprintf(text, sizeof(text), ">BAUD %s\n", high ? "HIGH" : "LOW");
        break;
    case Step::OpenPort:
        // The port changes rate here, one step after the baud command left at the previous rate.
        _uart->begin(high ? HIGH_BAUD : LOW_BAUD);
        snprintf(text, sizeof(text), ">LBE LITTLE\n");
        break;
    case Step::Format:
        snprintf(text, sizeof(text), ">FMT ASCII\n");
        break;
    case Step::Frequency:
        snprintf(text, sizeof(text), ">FRQ %d\n", int(frequency_hz()));
        break;
    case Step::Go:
        snprintf(text, sizeof(text), ">GO\n");
        break;
    case Step::Auto:
        snprintf(text, sizeof(text), ">AUT %d\n", thr.get() < 0 ? 1 : 0);
        break;
    case Step::Threshold:
        if (thr.get() < 0) {
            _step = Step::MovingAverage; // automatic threshold: nothing to set
            return;
        }
        snprintf(text, sizeof(text), ">THR %d\n", int(clamp16(thr.get(), 0, 255)));
        break;
    case Step::MovingAverage:
        snprintf(text, sizeof(text), ">MAVG %d\n", int(clamp16(mavg.get(), 0, 255)));
        break;
    case Step::Median:
        snprintf(text, sizeof(text), ">MEDF %d\n", int(clamp16(medf.get(), 0, 255)));
        break;
    case Step::Average:
        snprintf(text, sizeof(text), ">AVG %d\n", int(clamp16(avg.get(), 0, 255)));
        break;
    case Step::AutoVoltage:
        snprintf(text, sizeof(text), ">AUV 1\n");
        break;
    case Step::Done:
        return;
    }
    (void)_uart->write(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

void HK_RangeFinder_Wasp::handle_response(const char *line)
{
    if (_step == Step::Baud) {
        _step = Step::OpenPort; // any answer: the sensor heard the baud
        _baud_sent = false;
        return;
    }
    if (_step == Step::Done) {
        return;
    }
    // ECHO covers steps 0 to 10. Done is 11, so it must have returned before this lookup.
    const char *name = ECHO[uint8_t(_step)];
    // A prefix is enough, and needed: get_reading() drops spaces, so an echo of "FRQ 20" arrives
    // as "FRQ20".
    if (strncmp(line, name, strlen(name)) == 0) {
        _step = Step(uint8_t(_step) + 1);
    }
}

bool HK_RangeFinder_Wasp::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    float sum_m = 0.0f;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    uint16_t n;
    while ((n = read_chunk(buf, budget)) > 0) {
        for (uint16_t i = 0; i < n; i++) {
            const char c = char(buf[i]);
            if (c == '\n') {
                // _line_len stops at LINE_MAX and the array has one element more, so the
                // terminator fits.
                _line[_line_len] = '\0';
                _last_line_ms = HK_HAL::millis();
                if (_line_len > 0 && isalpha(uint8_t(_line[0]))) {
                    handle_response(_line);
                } else if (_line_len > 0) {
                    const float m = strtof(_line, nullptr);
                    if (std::isfinite(m) && m > 0.0f && m <= MAX_PLAUSIBLE_M) {
                        sum_m += m;
                        count++;
                    }
                }
                _line_len = 0;
            } else if ((isalnum(uint8_t(c)) || c == '.' || c == '-') && _line_len < LINE_MAX) {
                // Other characters, such as '>', spaces and carriage returns, are dropped, as is
                // whatever exceeds LINE_MAX. A line without its newline yet stays here for the
                // next call.
                _line[_line_len++] = c;
            }
        }
    }
    if (count == 0) {
        return false;
    }
    distance_m = sum_m / float(count);
    return true;
}

void HK_RangeFinder_Wasp::update()
{
    if (_uart == nullptr) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    float distance_m = 0.0f;
    if (get_reading(distance_m)) {
        _state.distance_m = distance_m;
        _state.last_reading_ms = now_ms;
        set_status(RangeFinder::Status::Good);
    } else if (now_ms - _state.last_reading_ms > hold_ms()) {
        set_status(RangeFinder::Status::NoData);
    }
    if (now_ms - _last_line_ms > SILENCE_RESTART_MS && _step != Step::Baud) {
        _step = Step::Baud;
        // The flag is still set from the previous round; left so, the check below would go to
        // OpenPort before the baud command was sent again.
        _baud_sent = false;
    }
    // The baud command needs no echo once it has left the port: the
    // sensor may already be listening at the other rate.
    if (_step == Step::Baud && _baud_sent && !_uart->tx_pending()) {
        _step = Step::OpenPort;
    }
    // Set after the check above, so the command goes out at least once before a later update may
    // leave this step.
    if (_step == Step::Baud) {
        _baud_sent = true;
    }
    send_step();
}
