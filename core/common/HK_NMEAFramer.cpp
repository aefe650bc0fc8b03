/*
 * Splits a character stream into terms while keeping a running XOR for the checksum. '$' resets
 * all state, separators close the current term, and _sentence_done mutes everything until the next
 * '$'.
 */
#include "core/common/HK_NMEAFramer.hpp"

#include "core/common/HK_Text.hpp"

HK_NMEAFramer::Event HK_NMEAFramer::decode(char c)
{
    switch (c) {
    case '$':
        _term_number = 0;
        _term_offset = 0;
        _checksum = 0;
        _term_is_checksum = false;
        _sentence_done = false;
        return Event::START;
    case ',':
        // Commas count towards the checksum; the '*' that shares the code below does not.
        _checksum ^= uint8_t(c);
        [[fallthrough]];
    case '*':
    case '\r':
    case '\n': {
        if (_sentence_done) {
            return Event::NONE;
        }
        // _term has one byte beyond TERM_MAX_CHARS, so the terminator fits after a full term.
        _term[_term_offset] = 0;
        _term_offset_done = _term_offset;
        _term_offset = 0;
        _term_number++;
        if (_term_is_checksum) {
            // Set whether or not the checksum matches, so a bad sentence also ends here.
            _sentence_done = true;
            uint8_t hi = 0, lo = 0;
            const bool matched = _term_offset_done == 2 && hex_to_uint8(uint8_t(_term[0]), hi) &&
                                 hex_to_uint8(uint8_t(_term[1]), lo) &&
                                 uint8_t(hi << 4 | lo) == _checksum;
            return matched ? Event::SENTENCE : Event::NONE;
        }
        _term_is_checksum = c == '*';
        return Event::TERM;
    }
    default:
        if (_sentence_done) {
            return Event::NONE;
        }
        if (_term_offset < TERM_MAX_CHARS) {
            _term[_term_offset++] = c;
        }
        if (!_term_is_checksum) {
            _checksum ^= uint8_t(c);
        }
        return Event::NONE;
    }
}
