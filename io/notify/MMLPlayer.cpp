/*
 * Turns tune text into timed tone calls to the sink. play resets the settings and runs next_action
 * at once; later update runs it again whenever the current sound or silence has lasted its time.
 * next_action reads commands in a loop, changing settings as it goes, until it starts a note or
 * rest, reaches the end of the text or meets an error that stops the tune. The silent tail of a
 * note is kept in _silence_us and spent by the following next_action before more text is read.
 */
#include "io/notify/MMLPlayer.hpp"

#include <cmath>

namespace {
constexpr uint8_t MAX_OCTAVE = 6;
constexpr uint8_t MAX_NOTE = 84;
constexpr uint8_t MIN_TEMPO = 32;
constexpr float MIN_FREQUENCY_HZ = 10.0f;
constexpr float MAX_FREQUENCY_HZ = 22000.0f;
// Semitones of A..G above C.
constexpr uint8_t NOTE_OFFSETS[7] = {9, 11, 0, 2, 4, 5, 7};
// Length of a whole note at tempo 1, µs (240 s: four quarter notes a minute).
constexpr float WHOLE_NOTE_US = 240.0e6f;

// duration x (1 + 1/2 + 1/4 ...) for the number of dots.
uint32_t dotted(uint32_t duration_us, uint8_t dots)
{
    // A duration of 500000 with two dots gives 500000 + 250000 + 125000 = 875000.
    uint32_t total = duration_us;
    uint32_t add = duration_us;
    for (uint8_t i = 0; i < dots; i++) {
        add /= 2;
        total += add;
    }
    return total;
}
} // namespace

void MMLPlayer::reset()
{
    _pos = 0;
    _repeat = false;
    _mode = Mode::NORMAL;
    _tempo = 120;
    _default_length = 4;
    _volume = 255;
    _octave = 4;
    _silence_us = 0;
}

void MMLPlayer::play(const char *text, uint32_t now_us)
{
    // Also drops the silent tail of an interrupted tune, which next_action would otherwise play
    // before the first note of the new one.
    reset();
    _text = text;
    _playing = text != nullptr;
    if (_playing) {
        next_action(now_us);
    }
}

void MMLPlayer::stop()
{
    _playing = false;
    _sink.tone(0.0f, 0.0f, 0);
}

void MMLPlayer::update(uint32_t now_us)
{
    // The unsigned difference stays right when the microsecond counter wraps past zero between
    // start and now.
    if (_playing && now_us - _start_us >= _duration_us) {
        next_action(now_us);
    }
}

// Moves the position past white space but not past the character it returns, so callers can test a
// character and leave it for the next reader. Both the terminator and the length limit read as the
// end of the text.
char MMLPlayer::peek_char()
{
    while (
        _pos < MAX_TEXT && _text[_pos] != '\0' &&
        (_text[_pos] == ' ' || _text[_pos] == '\t' || _text[_pos] == '\r' || _text[_pos] == '\n')) {
        _pos++;
    }
    if (_pos >= MAX_TEXT) {
        return '\0';
    }
    const char c = _text[_pos];
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

char MMLPlayer::next_char()
{
    const char c = peek_char();
    // The position stays on the end, so reading again there gives the end again.
    if (c != '\0') {
        _pos++;
    }
    return c;
}

uint8_t MMLPlayer::next_number()
{
    uint16_t n = 0;
    // peek_char skips white space between digits too, so "1 6" reads as 16.
    for (char c = peek_char(); c >= '0' && c <= '9'; c = peek_char()) {
        n = uint16_t(n * 10U + uint16_t(c - '0'));
        // Capping at each digit keeps n small: the largest value before the cap is 255 * 10 + 9 =
        // 2559, which fits 16 bits. Further digits are still consumed.
        if (n > 255) {
            n = 255;
        }
        _pos++;
    }
    return uint8_t(n);
}

uint8_t MMLPlayer::next_dots()
{
    uint8_t dots = 0;
    while (peek_char() == '.') {
        _pos++;
        if (dots < 255) {
            dots++;
        }
    }
    return dots;
}

void MMLPlayer::start_silence(uint32_t duration_us, uint32_t now_us)
{
    _start_us = now_us;
    _duration_us = duration_us;
    _sink.tone(0.0f, 0.0f, 0);
}

void MMLPlayer::start_note(uint32_t duration_us, float frequency_hz, float volume, uint32_t now_us)
{
    _start_us = now_us;
    _duration_us = duration_us;
    _sink.tone(frequency_hz, volume, duration_us / 1000U);
}

void MMLPlayer::play_rest(uint8_t length, uint32_t now_us)
{
    // A rest without a number is a whole rest, 2 s at tempo 120; this also avoids dividing by
    // zero.
    if (length == 0) {
        length = 1;
    }
    const uint8_t dots = next_dots();
    const uint32_t duration_us = uint32_t(WHOLE_NOTE_US / float(_tempo) / float(length));
    start_silence(dotted(duration_us, dots), now_us);
}

void MMLPlayer::play_note(uint8_t note, uint8_t length, uint32_t now_us)
{
    const uint8_t dots = next_dots();
    if (_tempo == 0 || length == 0) {
        stop();
        return;
    }
    // At tempo 120 a quarter note gives 240000000 / 120 / 4 = 500000 µs. Normal mode splits that
    // into 437500 of sound and 62500 of silence.
    const uint32_t period_us = uint32_t(WHOLE_NOTE_US / float(_tempo) / float(length));
    switch (_mode) {
    case Mode::LEGATO:
        _silence_us = 0;
        break;
    case Mode::STACCATO:
        _silence_us = period_us / 4;
        break;
    case Mode::NORMAL:
    default:
        _silence_us = period_us / 8;
        break;
    }
    // Dots lengthen the sound only; the silence keeps its undotted size. With one dot the 437500
    // µs above become 656250, followed by the same 62500.
    const uint32_t sound_us = dotted(period_us - _silence_us, dots);

    // Twelve steps double the frequency: note 46 gives 880 Hz and note 58, an A in the default
    // octave 4, gives 1760 Hz.
    float frequency_hz = 880.0f * powf(2.0f, (float(note) - 46.0f) / 12.0f);
    if (frequency_hz < MIN_FREQUENCY_HZ) {
        frequency_hz = MIN_FREQUENCY_HZ;
    } else if (frequency_hz > MAX_FREQUENCY_HZ) {
        frequency_hz = MAX_FREQUENCY_HZ;
    }
    // The sink's percentage scales the tune's own volume: 50 percent with V128 gives about 0.25.
    float volume = float(_sink.volume_percent()) / 100.0f * float(_volume) / 255.0f;
    if (volume < 0.0f) {
        volume = 0.0f;
    } else if (volume > 1.0f) {
        volume = 1.0f;
    }
    start_note(sound_us, frequency_hz, volume, now_us);
}

void MMLPlayer::next_action(uint32_t now_us)
{
    // Cleared before it is played, so the call after the silence goes on to the text.
    if (_silence_us > 0) {
        const uint32_t silence_us = _silence_us;
        _silence_us = 0;
        start_silence(silence_us, now_us);
        return;
    }

    for (;;) {
        const char c = next_char();
        switch (c) {
        case '\0':
            if (_repeat) {
                // From the top with the defaults, heard at the next update.
                reset();
                // reset has just cleared the flag, so it is raised again. Returning with a zero
                // duration, not looping on, keeps a repeating text without notes from holding this
                // call forever.
                _repeat = true;
                _start_us = now_us;
                _duration_us = 0;
            } else {
                stop();
            }
            return;
        case '<':
            if (_octave > 0) {
                _octave--;
            }
            break;
        case '>':
            if (_octave < MAX_OCTAVE) {
                _octave++;
            }
            break;
        case 'O': {
            const uint8_t n = next_number();
            _octave = n < MAX_OCTAVE ? n : MAX_OCTAVE;
            break;
        }
        case 'L': {
            const uint8_t n = next_number();
            // Zero, also the result of a missing number, is refused because the length is a
            // divisor in play_note.
            if (n == 0) {
                stop();
                return;
            }
            _default_length = n;
            break;
        }
        case 'T': {
            const uint8_t n = next_number();
            if (n < MIN_TEMPO) {
                stop();
                return;
            }
            _tempo = n;
            break;
        }
        case 'V':
            _volume = next_number();
            break;
        case 'M':
            switch (next_char()) {
            case 'B':
                _repeat = true;
                break;
            case 'F':
                _repeat = false;
                break;
            case 'L':
                _mode = Mode::LEGATO;
                break;
            case 'N':
                _mode = Mode::NORMAL;
                break;
            case 'S':
                _mode = Mode::STACCATO;
                break;
            default:
                stop();
                return;
            }
            break;
        case 'P':
        case 'R':
            play_rest(next_number(), now_us);
            return;
        case 'N': {
            const uint8_t n = next_number();
            if (n > MAX_NOTE) {
                stop();
                return;
            }
            if (n == 0) {
                play_rest(next_number(), now_us);
            } else {
                play_note(n, _default_length, now_us);
            }
            return;
        }
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'E':
        case 'F':
        case 'G': {
            // Notes count from 1 at C of octave 0, so B of octave 6 is 11 + 72 + 1 = 84, the
            // highest.
            uint8_t note = uint8_t(NOTE_OFFSETS[c - 'A'] + 12U * _octave + 1U);
            // Several signs add up, and the limits inside keep the note within 1 to 84.
            for (char m = peek_char();; m = peek_char()) {
                if (m == '#' || m == '+') {
                    if (note <= 83) {
                        note++;
                    }
                } else if (m == '-') {
                    if (note > 1) {
                        note--;
                    }
                } else {
                    break;
                }
                _pos++;
            }
            uint8_t length = next_number();
            if (length == 0) {
                length = _default_length;
            }
            play_note(note, length, now_us);
            return;
        }
        default:
            stop();
            return;
        }
    }
}
