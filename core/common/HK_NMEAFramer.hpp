#pragma once
// HK_NMEAFramer: the framing every NMEA 0183 sentence shares, fed one
// character at a time. A sentence starts at '$'; its terms end at ',',
// '*', CR or LF; the term after '*' is the checksum, two hex digits that
// must equal the XOR of every character between '$' and '*'. The framer
// hands each data term to its caller (term 0 is the talker and sentence
// name) and says whether the sentence's checksum matched; what the terms
// mean is the caller's.
//
// Characters before the first '$', and after a sentence's checksum or a
// drop_sentence(), are ignored until the next '$'. A term longer than
// TERM_MAX_CHARS keeps its first TERM_MAX_CHARS characters (the checksum
// still covers all of them). No allocation; any byte sequence is safe.
// Context: the caller's.

#include <cstdint>

class HK_NMEAFramer {
public:
    static constexpr uint8_t TERM_MAX_CHARS = 14;

    enum class Event : uint8_t {
        NONE,     // nothing for the caller
        START,    // a '$': a new sentence, the caller clears its values
        TERM,     // a data term ended: term_number(), term(), term_length()
        SENTENCE, // the checksum ended and matched the sentence's characters
    };

    Event decode(char c);

    // The sentence's terms are of no more interest: no more TERM or
    // SENTENCE events until the next '$'.
    void drop_sentence() { _sentence_done = true; }

    // The term a TERM event handed over: its number in the sentence (0 the
    // address), its text (zero-terminated) and its length.
    uint8_t term_number() const { return uint8_t(_term_number - 1U); }
    const char *term() const { return _term; }
    uint8_t term_length() const { return _term_offset_done; }

private:
    char _term[TERM_MAX_CHARS + 1] = {};
    uint8_t _term_offset = 0;
    uint8_t _term_offset_done = 0;
    uint8_t _term_number = 0;
    uint8_t _checksum = 0;
    bool _term_is_checksum = false;
    bool _sentence_done = true;
};
