#pragma once
// MMLPlayer: plays a tune written in the music macro language the tone
// alarm's tunes use, one note or rest at a time, through a ToneSink.
//
// Grammar (white space skipped, letters case-free): "<" ">" "O n" octave
// (0..6); "A".."G" with "#"/"+" (sharp) or "-" (flat), an optional length
// and dots; "N n" a note by number (1..84, 0 a rest); "L n" default length;
// "T n" tempo in quarter notes a minute (32..255); "V n" volume 0..255;
// "P n"/"R n" rests; "MB"/"MF" repeat on/off; "ML"/"MN"/"MS" legato,
// normal, staccato. Anything else stops the tune where it stands. Numbers
// saturate at 255 (a tune from outside cannot wrap "T300" into tempo 44).
//
// A note of length L at tempo T lasts 240/T/L s; in normal mode its last
// eighth is silent, staccato its last quarter, legato none; each dot adds
// half the previous addition. Frequency = 880 x 2^((note - 46)/12) Hz.
//
// Context: play() and update() must not run at once (the tone alarm holds
// its lock around both); update() runs in the 1 kHz timer thread and does
// no more than read a few characters.
#include <cstdint>

class MMLPlayer {
public:
    class ToneSink {
    public:
        // frequency_hz 0 silences the tone.
        virtual void tone(float frequency_hz, float volume, uint32_t duration_ms) = 0;
        // NTF_BUZZ_VOLUME, percent.
        virtual int8_t volume_percent() const = 0;

    protected:
        ~ToneSink() = default;
    };

    static constexpr uint8_t MAX_TEXT = 99;

    explicit MMLPlayer(ToneSink &sink) : _sink(sink) {}

    // Starts text (borrowed: it must stay unchanged while it plays) at
    // now_us: resets every setting and plays its first note or rest.
    void play(const char *text, uint32_t now_us);
    // Plays the next note or rest once the current one has lasted its time.
    void update(uint32_t now_us);
    // Silences the tone and ends the tune.
    void stop();
    bool playing() const { return _playing; }

private:
    enum class Mode : uint8_t { NORMAL, LEGATO, STACCATO };

    void reset();
    void next_action(uint32_t now_us);
    void start_silence(uint32_t duration_us, uint32_t now_us);
    void start_note(uint32_t duration_us, float frequency_hz, float volume, uint32_t now_us);
    char next_char();
    char peek_char();
    // A decimal number at the text position (0 when none), saturating at 255.
    uint8_t next_number();
    uint8_t next_dots();
    void play_note(uint8_t note, uint8_t length, uint32_t now_us);
    void play_rest(uint8_t length, uint32_t now_us);

    ToneSink &_sink;
    const char *_text = nullptr;
    uint16_t _pos = 0;
    bool _playing = false;
    bool _repeat = false;
    Mode _mode = Mode::NORMAL;
    uint8_t _tempo = 120;
    uint8_t _default_length = 4;
    uint8_t _volume = 255;
    uint8_t _octave = 4;
    uint32_t _silence_us = 0;
    uint32_t _duration_us = 0;
    uint32_t _start_us = 0;
};
