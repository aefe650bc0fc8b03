/*
 * Decodes each burst into its output's Esc record and tracks runs of one repeated command, which
 * decide when beeps and settings take effect.
 */
#include "sim/board/EscModel.hpp"

namespace sim {

void EscModel::burst(const OutputBurst &b)
{
    DShotFrame f;
    if (b.output >= NUM_ESCS || !DShotDecoder::decode(b, f)) {
        return;
    }
    Esc &e = _esc[b.output];
    e.frames++;
    e.last = f;
    // A corrupt frame is counted and kept as the last one, but neither extends nor breaks a
    // command run.
    if (!f.checksum_ok) {
        e.bad++;
        return;
    }
    if (f.value > 0 && f.value < NUM_COMMANDS && f.telemetry) {
        command(e, uint8_t(f.value));
    } else {
        // 0xFF matches no command, so the next command frame starts a new run at 1.
        e.run_command = 0xFF;
        e.run_length = 0;
        if (f.telemetry) {
            e.telem_requests++;
        }
    }
}

void EscModel::command(Esc &e, uint8_t cmd)
{
    e.commands[cmd]++;
    if (cmd == e.run_command) {
        e.run_length++;
    } else {
        e.run_command = cmd;
        e.run_length = 1;
    }
    if (cmd >= 1 && cmd <= 5) {
        // One beep per command, not per frame.
        if (e.run_length == 1) {
            e.beeps++;
            e.beep_tone = cmd;
        }
        return;
    }
    // Five frames of command 21, one throttle frame and five more change nothing, because the run
    // restarts.
    if (e.run_length != SETTING_REPEATS) {
        return;
    }
    switch (cmd) {
    case 10:
        e.mode_3d = true;
        break;
    case 13:
        e.ext_telem = true;
        break;
    case 21:
        e.reversed = true;
        break;
    default:
        break;
    }
}

uint32_t EscModel::command_count(uint8_t out, uint8_t command) const
{
    return (out < NUM_ESCS && command < NUM_COMMANDS) ? _esc[out].commands[command] : 0;
}

} // namespace sim
