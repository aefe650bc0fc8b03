/*
 * Turns a string of format letters and the matching arguments into one packed log record. encode()
 * first has record_length() check the whole string through letter_size(), then walks it again and
 * stores each argument at a pointer that moves on by that letter's size; pack() does the same for
 * inline arguments. The FMTU, UNIT and MULT builders go through pack(), while fmt_record() places
 * its fields at fixed offsets. The tables are constant, so a result depends on the arguments
 * alone.
 */
#include "core/logger/HK_LogFormat.hpp"

#include <cstring>

namespace {
constexpr uint8_t MAX_FORMAT_LETTERS = 16;

// Stores the low n bytes of v, lowest first, whatever the processor's byte order. n is at most 8:
// the last shift is then 56, still within the 64-bit value.
void put_le(uint8_t *p, uint64_t v, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(v >> (8U * i));
    }
}
} // namespace

const HK_LogFormat::UnitEntry HK_LogFormat::units[NUM_UNITS] = {
    {'-', ""},        {'?', "UNKNOWN"},
    {'A', "A"},       {'a', "Ah"},
    {'d', "deg"},     {'b', "B"},
    {'k', "deg/s"},   {'D', "deglatitude"},
    {'e', "deg/s/s"}, {'E', "rad/s"},
    {'G', "Gauss"},   {'h', "degheading"},
    {'i', "A.s"},     {'J', "W.s"},
    {'l', "l"},       {'L', "rad/s/s"},
    {'m', "m"},       {'n', "m/s"},
    {'o', "m/s/s"},   {'O', "degC"},
    {'%', "%"},       {'S', "satellites"},
    {'s', "s"},       {'q', "rpm"},
    {'r', "rad"},     {'U', "deglongitude"},
    {'u', "ppm"},     {'v', "V"},
    {'P', "Pa"},      {'w', "Ohm"},
    {'W', "Watt"},    {'X', "W.h"},
    {'y', "l/s"},     {'Y', "us"},
    {'z', "Hz"},      {'#', "instance"},
};

// Factors are single precision; the MULT record widens them to double.
const HK_LogFormat::MultEntry HK_LogFormat::multipliers[NUM_MULTS] = {
    {'-', 0.0f},  {'?', 1.0f},  {'2', 100.0f}, {'1', 10.0f}, {'0', 1.0f},
    {'A', 0.1f},  {'B', 0.01f}, {'C', 0.001f}, {'D', 1e-4f}, {'E', 1e-5f},
    {'F', 1e-6f}, {'G', 1e-7f}, {'I', 1e-9f},  {'!', 3.6f},  {'/', 3600.0f},
};

uint8_t HK_LogFormat::letter_size(char c)
{
    // A switch rather than a table walk: every record packs through here.
    switch (c) {
    case 'b':
    case 'B':
    case 'M': // int8, uint8, mode
        return 1;
    case 'h':
    case 'H':
    case 'c':
    case 'C': // int16, uint16, x100
        return 2;
    case 'i':
    case 'I':
    case 'e':
    case 'E': // int32, uint32, x100
    case 'L':
    case 'f':
    case 'n': // 1e-7 deg, float, 4 chars
        return 4;
    case 'q':
    case 'Q':
    case 'd': // int64, uint64, double
        return 8;
    case 'N': // 16 chars
        return 16;
    case 'Z':
    case 'a': // 64 chars, int16[32]
        return 64;
    default:
        return 0;
    }
}

// Example: "QBNN" gives 3 + 8 + 1 + 16 + 16 = 44.
uint16_t HK_LogFormat::record_length(const char *fmt)
{
    if (fmt == nullptr || fmt[0] == '\0') {
        return 0;
    }
    // Sixteen bits hold the worst case, 3 + 16 * 64 = 1027, so the sum cannot wrap before it is
    // compared with MAX_RECORD_LEN.
    uint16_t len = LOG_HEADER_LEN;
    uint8_t count = 0;
    for (const char *p = fmt; *p != '\0'; p++) {
        const uint8_t s = letter_size(*p);
        if (s == 0 || ++count > MAX_FORMAT_LETTERS) {
            return 0;
        }
        len += s;
    }
    // "ZZZ" gives 195 and passes; "ZZZZ" gives 259 and is refused, so callers may narrow the
    // result to a byte.
    return len > MAX_RECORD_LEN ? 0 : len;
}

void HK_LogFormat::copy_text(uint8_t *dst, const char *text, size_t n)
{
    // Clearing first gives the zero fill for short text and for a null pointer: "EV" with n = 4 is
    // stored as 'E', 'V', 0, 0.
    memset(dst, 0, n);
    if (text != nullptr) {
        for (size_t i = 0; i < n && text[i] != '\0'; i++) {
            dst[i] = static_cast<uint8_t>(text[i]);
        }
    }
}

uint8_t HK_LogFormat::fmt_record(uint8_t *buf, uint8_t type, uint8_t length, const char *name,
                                 const char *format, const char *labels)
{
    // This record has no time field. The name starts at byte 5, the format at 5 + 4 = 9 and the
    // labels at 9 + 16 = 25, ending before byte 89.
    buf[0] = HEAD_BYTE1;
    buf[1] = HEAD_BYTE2;
    buf[2] = LOG_FORMAT_MSG;
    buf[3] = type;
    buf[4] = length;
    copy_text(&buf[5], name, 4);
    copy_text(&buf[9], format, 16);
    copy_text(&buf[25], labels, 64);
    return LOG_FMT_LEN;
}

uint8_t HK_LogFormat::fmtu_record(uint8_t *buf, uint64_t time_us, uint8_t type,
                                  const char *units_text, const char *mults)
{
    return static_cast<uint8_t>(pack(buf, LOG_FMTU_LEN, LOG_FORMAT_UNITS_MSG, "QBNN", time_us,
                                     static_cast<unsigned>(type), units_text, mults));
}

uint8_t HK_LogFormat::unit_record(uint8_t *buf, uint64_t time_us, const UnitEntry &unit)
{
    return static_cast<uint8_t>(pack(buf, LOG_UNIT_LEN, LOG_UNIT_MSG, "QbZ", time_us,
                                     static_cast<int>(unit.letter), unit.text));
}

uint8_t HK_LogFormat::mult_record(uint8_t *buf, uint64_t time_us, const MultEntry &mult)
{
    // The 'd' letter makes encode() copy eight bytes, so the single-precision factor is widened
    // here.
    return static_cast<uint8_t>(pack(buf, LOG_MULT_LEN, LOG_MULT_MSG, "Qbd", time_us,
                                     static_cast<int>(mult.letter),
                                     static_cast<double>(mult.factor)));
}

uint16_t HK_LogFormat::encode(uint8_t *buf, uint16_t buf_len, uint8_t id, const char *fmt,
                              va_list ap)
{
    const uint16_t len = record_length(fmt);
    // Refusing before the first store means the loop below cannot run past buf_len, and buf is
    // left untouched.
    if (len == 0 || len > buf_len) {
        return 0;
    }
    buf[0] = HEAD_BYTE1;
    buf[1] = HEAD_BYTE2;
    buf[2] = id;
    uint8_t *p = &buf[LOG_HEADER_LEN];
    for (const char *c = fmt; *c != '\0'; c++) {
        const uint8_t size = letter_size(*c);
        switch (*c) {
        case 'b':
        case 'B':
        case 'M':
        case 'h':
        case 'H':
        case 'c':
        case 'C':
            // Variable arguments narrower than int arrive as int. Only the low bytes are stored,
            // so a negative value keeps its two's complement form: -2 under 'h' becomes FE FF.
            put_le(p, static_cast<uint32_t>(va_arg(ap, int)), size);
            break;
        case 'e':
        case 'E':
        case 'i':
        case 'I':
        case 'L':
            // Signed arguments are read as unsigned too; the 32 bits are the same.
            put_le(p, va_arg(ap, uint32_t), size);
            break;
        case 'f': {
            // A float is promoted to double on its way through the variable arguments, so it has
            // to be read as one and narrowed again.
            const float f = static_cast<float>(va_arg(ap, double));
            memcpy(p, &f, sizeof(f));
            break;
        }
        case 'd': {
            const double d = va_arg(ap, double);
            memcpy(p, &d, sizeof(d));
            break;
        }
        case 'q':
        case 'Q':
            put_le(p, va_arg(ap, uint64_t), size);
            break;
        case 'n':
        case 'N':
        case 'Z':
            copy_text(p, va_arg(ap, const char *), size);
            break;
        case 'a': {
            const int16_t *arr = va_arg(ap, const int16_t *);
            // The 32 elements fill the 64 bytes that letter_size() gives for 'a', each written low
            // byte first.
            if (arr != nullptr) {
                for (uint8_t i = 0; i < 32; i++) {
                    put_le(&p[2 * i], static_cast<uint16_t>(arr[i]), 2);
                }
            } else {
                memset(p, 0, size);
            }
            break;
        }
        default:
            return 0; // unreachable: record_length checked every letter
        }
        p += size;
    }
    return len;
}

uint16_t HK_LogFormat::pack(uint8_t *buf, uint16_t buf_len, uint8_t id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const uint16_t len = encode(buf, buf_len, id, fmt, ap);
    va_end(ap);
    return len;
}
