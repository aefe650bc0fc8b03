// DShot ESCs on the output pins: each burst on a pin is decoded as a
// frame; throttle values are kept, command frames counted. Like a real ESC
// it acts on the settings commands (3D mode 10, extended telemetry 13,
// reversed direction 21) only after 6 frames of the same command in a row,
// and beeps on commands 1 to 5 (beacon tones 1 to 5).
#pragma once

#include "sim/board/DShotDecoder.hpp"
#include "sim/board/OutputBurst.hpp"

#include <cstdint>

namespace sim {

class EscModel final : public BurstObserver {
public:
    static constexpr uint8_t NUM_ESCS = 8;
    static constexpr uint8_t NUM_COMMANDS = 48;
    static constexpr uint8_t SETTING_REPEATS = 6;

    void burst(const OutputBurst &b) override;

    // Frames seen on output out: all, those with a bad checksum, and of
    // each command (value below 48 with the telemetry bit).
    uint32_t frames(uint8_t out) const { return out < NUM_ESCS ? _esc[out].frames : 0; }
    uint32_t bad_frames(uint8_t out) const { return out < NUM_ESCS ? _esc[out].bad : 0; }
    uint32_t command_count(uint8_t out, uint8_t command) const;
    // Throttle frames on out (value 0 or 48..2047, good checksum) with the
    // telemetry bit: the ESC's requests to answer on its telemetry wire.
    uint32_t telemetry_requests(uint8_t out) const
    {
        return out < NUM_ESCS ? _esc[out].telem_requests : 0;
    }
    // The last frame decoded on out.
    const DShotFrame &last_frame(uint8_t out) const { return _esc[out < NUM_ESCS ? out : 0].last; }
    bool mode_3d(uint8_t out) const { return out < NUM_ESCS && _esc[out].mode_3d; }
    bool reversed(uint8_t out) const { return out < NUM_ESCS && _esc[out].reversed; }
    bool extended_telemetry(uint8_t out) const { return out < NUM_ESCS && _esc[out].ext_telem; }
    // Beeps on out and the tone (1..5) of the last one.
    uint32_t beeps(uint8_t out) const { return out < NUM_ESCS ? _esc[out].beeps : 0; }
    uint8_t last_beep_tone(uint8_t out) const { return out < NUM_ESCS ? _esc[out].beep_tone : 0; }

private:
    struct Esc {
        uint32_t frames = 0;
        uint32_t bad = 0;
        uint32_t telem_requests = 0;
        uint32_t commands[NUM_COMMANDS] = {};
        DShotFrame last;
        uint8_t run_command = 0xFF;
        uint8_t run_length = 0;
        bool mode_3d = false;
        bool reversed = false;
        bool ext_telem = false;
        uint32_t beeps = 0;
        uint8_t beep_tone = 0;
    };
    void command(Esc &e, uint8_t cmd);

    Esc _esc[NUM_ESCS];
};

} // namespace sim
