/*
 * Walks a printf format, copying plain characters to the stream and, for each conversion,
 * collecting flags, width, precision and length in a Spec, reading the argument, and handing both
 * to an integer, float or text emitter. The emitters work out the length of the body before
 * writing it, because padding may have to go out first and the field is not buffered as a whole.
 * Integer digits come from ulltoa_invert in reverse order, float digits from ftoa_engine in
 * reading order. Output passes through one Out object, whose last write result becomes the return
 * value.
 */
#include "hal/print_vprintf.hpp"

#include "hal/BetterStream.hpp"
#include "hal/ftoa_engine.hpp"
#include "hal/ultoa_invert.hpp"

#include <cstdint>
#include <cstring>

namespace HK_HAL {

namespace {

// The first five bits are what the format asked for. FL_WIDTH, FL_PREC and FL_LONG also serve
// parse_spec as its memory of how far into the conversion it has got.
enum : uint16_t {
    FL_ZFILL = 1U << 0,
    FL_PLUS = 1U << 1,
    FL_SPACE = 1U << 2,
    FL_LPAD = 1U << 3,
    FL_ALT = 1U << 4,
    FL_WIDTH = 1U << 5,
    FL_PREC = 1U << 6,
    FL_LONG = 1U << 7,
    FL_LONGLONG = 1U << 8,
};

// The clamp is applied after each digit, to width and precision alike, so the running value never
// exceeds 255 * 10 + 9 = 2559 and cannot overflow however many digits the format holds.
constexpr unsigned MAX_WIDTH = 255;

// One conversion's layout settings.
struct Spec {
    uint16_t flags = 0;
    unsigned width = 0;
    // Zero is a real precision, so FL_PREC tells whether one was given: "%.f" prints no decimals,
    // while "%f" falls back to six.
    unsigned prec = 0;
};

// Writes characters to the stream and keeps the last write's result.
class Out {
public:
    // The stream is borrowed and used without a check; print_vprintf rejects null before building
    // an Out.
    explicit Out(BetterStream *s) : _s(s) {}
    void put(char c) { _last = int(_s->write(uint8_t(c))); }
    void repeat(char c, unsigned n)
    {
        while (n-- > 0) {
            put(c);
        }
    }
    void text(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            put(p[i]);
        }
    }
    int last() const { return _last; }

private:
    BetterStream *_s;
    int _last = 0;
};

// Returns 0 for no sign. Minus comes first, and plus is tested before space because parse_spec
// sets both flags for '+'.
char sign_char(bool negative, uint16_t flags)
{
    if (negative) {
        return '-';
    }
    if (flags & FL_PLUS) {
        return '+';
    }
    if (flags & FL_SPACE) {
        return ' ';
    }
    return 0;
}

// Characters and strings: width filled with spaces, before or after.
void emit_padded_text(Out &out, const Spec &sp, const char *p, size_t n)
{
    // Compared before subtracting, since the values are unsigned: width 3 with 5 characters would
    // otherwise wrap to a huge pad.
    const unsigned pad = (sp.width > n) ? unsigned(sp.width - n) : 0;
    if (!(sp.flags & FL_LPAD)) {
        out.repeat(' ', pad);
    }
    out.text(p, n);
    if (sp.flags & FL_LPAD) {
        out.repeat(' ', pad);
    }
}

void emit_string(Out &out, const Spec &sp, const char *str)
{
    // The substitute text still obeys the precision, so "%.3s" with a null pointer prints "(nu".
    if (str == nullptr) {
        str = "(null)";
    }
    size_t n = 0;
    // With a precision the scan stops at that many characters, so a character array without a NUL
    // can be printed if it holds at least that many. Without one, the string must end in NUL.
    if (sp.flags & FL_PREC) {
        while (n < sp.prec && str[n] != '\0') {
            n++;
        }
    } else {
        n = strlen(str);
    }
    emit_padded_text(out, sp, str, n);
}

// The integer conversions, after the argument has been read.
void emit_integer(Out &out, Spec sp, uint64_t magnitude, bool negative, char conv)
{
    const bool upper = (conv == 'X');
    const uint8_t base =
        (conv == 'o') ? 8 : ((conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10);
    if (conv != 'd' && conv != 'i') {
        sp.flags &= uint16_t(~(FL_PLUS | FL_SPACE)); // unsigned: no sign
    }
    if (conv == 'u') {
        sp.flags &= uint16_t(~FL_ALT);
    }
    if (conv == 'd' || conv == 'i') {
        sp.flags &= uint16_t(~FL_ALT);
    }

    // A 64-bit value takes at most 22 octal digits. ulltoa_invert adds no NUL, so the digit count
    // comes from the returned end pointer.
    char digits[23];
    const char *end = ulltoa_invert(magnitude, digits, base, upper);
    const unsigned n = unsigned(end - digits);

    unsigned zeros = 0; // leading zeros from the precision
    // A precision switches zero fill off, so the width is made up with spaces: "%08.3d" of 5 has n
    // = 1, zeros = 2 and pad = 5, giving five spaces and then 005.
    if (sp.flags & FL_PREC) {
        sp.flags &= uint16_t(~FL_ZFILL);
        if (n < sp.prec) {
            zeros = sp.prec - n;
            if (base == 8) {
                sp.flags &= uint16_t(~FL_ALT); // the padding already starts with 0
            }
        }
    }

    char prefix[3] = {};
    unsigned prefix_len = 0;
    // The prefix is either a base marker or a sign, never both: FL_ALT was cleared for the decimal
    // conversions, and the sign flags for everything but 'd' and 'i'. Two characters are therefore
    // the most it holds.
    if (sp.flags & FL_ALT) {
        // Zero gets no base marker, so "%#x" of 0 and "%p" of a null pointer print a plain 0.
        if (magnitude == 0) {
            sp.flags &= uint16_t(~(FL_ALT | FL_PLUS));
        } else {
            prefix[prefix_len++] = '0';
            if (base == 16) {
                prefix[prefix_len++] = upper ? 'X' : 'x';
            }
        }
    } else {
        const char s = sign_char(negative, sp.flags);
        if (s != 0) {
            prefix[prefix_len++] = s;
        }
    }

    // For "%#06x" of 255, the prefix is 2 and n is 2, so len = 4 and pad = 2. The fill goes
    // between prefix and digits, which gives 0x00ff.
    const unsigned len = prefix_len + zeros + n;
    const unsigned pad = (sp.width > len) ? sp.width - len : 0;
    // Left justification beats zero fill: with both flags set, the padding is spaces after the
    // digits.
    if (!(sp.flags & (FL_LPAD | FL_ZFILL))) {
        out.repeat(' ', pad);
    }
    out.text(prefix, prefix_len);
    if ((sp.flags & FL_ZFILL) && !(sp.flags & FL_LPAD)) {
        out.repeat('0', pad);
    }
    out.repeat('0', zeros);
    // The digits lie least significant first, so they are written from the end back to the start.
    for (const char *p = end; p != digits;) {
        out.put(*--p);
    }
    if (sp.flags & FL_LPAD) {
        out.repeat(' ', pad);
    }
}

// Digits of a float ready for layout: digit j stands for 10^(exponent - j).
struct FloatDigits {
    char d[FTOA_BUF_SIZE];
    int nd;
    int exponent;
    bool zero;
    // Positions outside the stored digits read as '0'. For 0.05 the exponent is -2, so the first
    // decimal asks for digit(-1) and gets '0', and the second asks for digit(0) and gets '5'.
    char digit(int j) const { return (j >= 0 && j < nd) ? d[j] : '0'; }
};

FloatDigits float_digits(float magnitude, uint8_t max_digits, int16_t max_decimals)
{
    char buf[FTOA_BUF_SIZE];
    FloatDigits fd{};
    // The caller must have dealt with infinity and NaN already, as those give no digits to lay
    // out.
    fd.exponent = ftoa_engine(magnitude, buf, max_digits, max_decimals);
    fd.zero = (uint8_t(buf[0]) & FTOA_ZERO) != 0;
    fd.nd = int(strlen(buf + 1));
    memcpy(fd.d, buf + 1, size_t(fd.nd));
    return fd;
}

// Writes sign, body and padding of a float given the body's length and a
// function that writes the body.
template <typename Body>
void emit_float_field(Out &out, const Spec &sp, char sign, unsigned body_len, Body body)
{
    const unsigned len = body_len + (sign != 0 ? 1U : 0U);
    const unsigned pad = (sp.width > len) ? sp.width - len : 0;
    if (!(sp.flags & (FL_LPAD | FL_ZFILL))) {
        out.repeat(' ', pad);
    }
    // The sign follows space padding but precedes zero fill: "%08.2f" of -3.14159 has a body of 4,
    // so pad = 3 and the result is -0003.14.
    if (sign != 0) {
        out.put(sign);
    }
    if ((sp.flags & FL_ZFILL) && !(sp.flags & FL_LPAD)) {
        out.repeat('0', pad);
    }
    // The body must write exactly body_len characters, or the field misses its width.
    body();
    if (sp.flags & FL_LPAD) {
        out.repeat(' ', pad);
    }
}

// Fixed-point layout: integer part (at least one digit), then, when
// decimals is non-zero, a point and up to that many decimals. shown
// limits the decimals actually written (the significant-digit cap).
void emit_fixed(Out &out, const Spec &sp, char sign, const FloatDigits &fd, unsigned decimals,
                unsigned shown)
{
    const int int_digits = fd.exponent >= 0 ? fd.exponent + 1 : 1;
    // The point is counted whenever decimals were asked for, even if shown is 0, to match what the
    // body writes.
    const unsigned body_len = unsigned(int_digits) + (decimals != 0 ? 1U + shown : 0U);
    emit_float_field(out, sp, sign, body_len, [&]() {
        if (fd.exponent < 0) {
            out.put('0');
        } else {
            for (int j = 0; j <= fd.exponent; j++) {
                out.put(fd.digit(j));
            }
        }
        if (decimals != 0) {
            out.put('.');
            for (unsigned i = 1; i <= shown; i++) {
                out.put(fd.digit(fd.exponent + int(i)));
            }
        }
    });
}

// Exponent layout: d.ddd followed by e+XX.
void emit_exponent(Out &out, const Spec &sp, char sign, const FloatDigits &fd, unsigned prec,
                   bool upper)
{
    const int x = fd.exponent;
    const unsigned ax = unsigned(x < 0 ? -x : x);
    // The exponent has at least two digits. "%.2e" of 1500 gives 1.50e+03, so body_len = 1 + 3 + 2
    // + 2 = 8.
    const unsigned exp_digits = ax >= 100 ? 3U : 2U;
    const unsigned body_len = 1U + (prec != 0 ? 1U + prec : 0U) + 2U + exp_digits;
    emit_float_field(out, sp, sign, body_len, [&]() {
        out.put(fd.digit(0));
        if (prec != 0) {
            out.put('.');
            // A precision beyond the digits held is filled with '0' by digit(), which keeps the
            // written length equal to body_len.
            for (unsigned i = 1; i <= prec; i++) {
                out.put(fd.digit(int(i)));
            }
        }
        out.put(upper ? 'E' : 'e');
        out.put(x < 0 ? '-' : '+');
        if (exp_digits == 3) {
            out.put(char('0' + ax / 100U));
        }
        out.put(char('0' + (ax / 10U) % 10U));
        out.put(char('0' + ax % 10U));
    });
}

void emit_float(Out &out, Spec sp, float value, char conv)
{
    const bool upper = (conv >= 'A' && conv <= 'Z');
    char c = char(upper ? conv - 'A' + 'a' : conv);
    unsigned prec = (sp.flags & FL_PREC) ? sp.prec : 6U;

    const bool is_nan = __builtin_isnan(value);
    // The sign bit is tested rather than value < 0, so that negative zero keeps its minus.
    const bool negative = __builtin_signbit(value);
    const char sign = sign_char(!is_nan && negative, sp.flags);

    if (is_nan || __builtin_isinf(value)) {
        // Room for a sign and three letters. No NUL is needed, because the length is passed along.
        char text[4] = {};
        const char *word = is_nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        size_t n = 0;
        if (sign != 0) {
            text[n++] = sign;
        }
        memcpy(text + n, word, 3);
        sp.flags &= uint16_t(~FL_ZFILL);
        emit_padded_text(out, sp, text, n + 3);
        return;
    }

    const float magnitude = negative ? -value : value;
    // For 'g' the precision counts significant digits, for 'e' the digits after the first. Taking
    // one off gives both the same meaning; a precision of 0 stays 0 and also yields one digit.
    if (c == 'g' && prec > 0) {
        prec--;
    }
    // A larger integer part would need more than the seven digits 'f' works with, so "%f" of
    // 10000000 prints 1.000000e+07.
    if (c == 'f' && magnitude > 9999999.0f) {
        c = 'e';
    }
    // 'e' and 'g': up to 10 digits after the first, at most 8 in all.
    const unsigned wanted = (prec < 10U ? prec : 10U) + 1U;
    const uint8_t sig_digits = uint8_t(wanted < FTOA_MAX_DIGITS ? wanted : FTOA_MAX_DIGITS);

    if (c == 'f') {
        const FloatDigits fd = float_digits(magnitude, 7, int16_t(prec));
        // Decimals the digits reach; fewer than prec when capped at 7.
        const int reach = fd.nd - 1 - fd.exponent;
        // For "%f" of 1234.5678 the seven digits are 1234568 with exponent 3, so reach = 3 and the
        // output is 1234.568, not six decimals. Zero is exempt: its single digit gives reach 0,
        // yet "%.2f" must print 0.00.
        unsigned shown = prec;
        if (!fd.zero && reach < int(prec)) {
            shown = reach < 0 ? 0U : unsigned(reach);
        }
        emit_fixed(out, sp, sign, fd, prec, shown);
        return;
    }

    FloatDigits fd = float_digits(magnitude, sig_digits, -1);
    if (c == 'e') {
        emit_exponent(out, sp, sign, fd, prec, upper);
        return;
    }
    // 'g': drop trailing zeros, then fixed or exponent form by exponent.
    while (fd.nd > 1 && fd.d[fd.nd - 1] == '0') {
        fd.nd--;
    }
    // The exponent is the one after rounding. With the default precision prec is 5 here: 100000
    // has exponent 5 and stays fixed, its dropped zeros restored by digit(), while 1000000 has
    // exponent 6 and prints as 1e+06.
    if (fd.exponent >= -4 && fd.exponent <= int(prec)) {
        const int decimals = fd.nd - 1 - fd.exponent;
        const unsigned dec = decimals > 0 ? unsigned(decimals) : 0U;
        emit_fixed(out, sp, sign, fd, dec, dec);
    } else {
        emit_exponent(out, sp, sign, fd, unsigned(fd.nd - 1), upper);
    }
}

// Reads flags, width, precision and length after a '%'. Returns the
// conversion character, or 0 when the output must end (end of format or a
// second '.').
char parse_spec(const char *&fmt, Spec &sp)
{
    for (;;) {
        const char c = *fmt++;
        if (c == '\0') {
            // Leaves fmt on the NUL, so the pointer never moves past the end of the format.
            fmt--;
            return 0;
        }
        // Flag characters count only before the width, precision and length. In "%05d" the 0 is a
        // flag; in "%10d" it is a width digit.
        if (!(sp.flags & (FL_WIDTH | FL_PREC | FL_LONG))) {
            switch (c) {
            case '0':
                sp.flags |= FL_ZFILL;
                continue;
            case '-':
                sp.flags |= FL_LPAD;
                continue;
            case ' ':
                sp.flags |= FL_SPACE;
                continue;
            case '+':
                sp.flags |= FL_PLUS | FL_SPACE;
                continue;
            case '#':
                sp.flags |= FL_ALT;
                continue;
            default:
                break;
            }
        }
        if (c >= '0' && c <= '9') {
            unsigned &field = (sp.flags & FL_PREC) ? sp.prec : sp.width;
            field = field * 10U + unsigned(c - '0');
            if (field > MAX_WIDTH) {
                field = MAX_WIDTH;
            }
            if (!(sp.flags & FL_PREC)) {
                sp.flags |= FL_WIDTH;
            }
            continue;
        }
        if (c == '.') {
            if (sp.flags & FL_PREC) {
                return 0;
            }
            // prec is still 0 at this point, so a point with no digits after it means precision 0.
            sp.flags |= FL_PREC;
            continue;
        }
        if (c == 'l') {
            sp.flags |= (sp.flags & FL_LONG) ? FL_LONGLONG : FL_LONG;
            continue;
        }
        if (c == 'h') {
            // Short arguments arrive promoted to int, so they are read as usual. The value is not
            // narrowed: "%hu" of 300 and "%hhu" of 300 both print 300.
            continue;
        }
        return c;
    }
}

} // namespace

int print_vprintf(BetterStream *s, const char *fmt, va_list ap)
{
    if (s == nullptr || fmt == nullptr) {
        return 0;
    }
    Out out(s);
    // A local copy, so that a caller's va_list passed by value on any ABI
    // is consumed in one place.
    va_list args;
    va_copy(args, ap);
    for (;;) {
        const char c = *fmt++;
        if (c == '\0') {
            break;
        }
        if (c != '%') {
            out.put(c);
            continue;
        }
        // Only a percent sign directly after the first is a literal. "%5%" goes through parse_spec
        // and ends the output as an unknown conversion.
        if (*fmt == '%') {
            fmt++;
            out.put('%');
            continue;
        }
        Spec sp;
        const char conv = parse_spec(fmt, sp);
        bool ok = true;
        switch (conv) {
        case 'c': {
            // The length is passed as 1, so a NUL character is written like any other.
            const char ch = char(va_arg(args, int));
            emit_padded_text(out, sp, &ch, 1);
            break;
        }
        case 's':
            emit_string(out, sp, va_arg(args, const char *));
            break;
        case 'd':
        case 'i': {
            int64_t v;
            // The type read must match the length given, or this and all later arguments would be
            // taken wrongly.
            if (sp.flags & FL_LONGLONG) {
                v = va_arg(args, long long);
            } else if (sp.flags & FL_LONG) {
                v = va_arg(args, long);
            } else {
                v = va_arg(args, int);
            }
            // Negated in unsigned arithmetic, because the most negative 64-bit value has no
            // positive counterpart: it becomes 2^63 here, where -v would overflow.
            const uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            emit_integer(out, sp, mag, v < 0, conv);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            if (sp.flags & FL_LONGLONG) {
                v = va_arg(args, unsigned long long);
            } else if (sp.flags & FL_LONG) {
                v = va_arg(args, unsigned long);
            } else {
                v = va_arg(args, unsigned int);
            }
            emit_integer(out, sp, v, false, conv);
            break;
        }
        case 'p': {
            sp.flags |= FL_ALT;
            const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void *));
            emit_integer(out, sp, uint64_t(v), false, 'p');
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'F':
        case 'G':
            emit_float(out, sp, float(va_arg(args, double)), conv);
            break;
        default:
            ok = false; // unknown conversion, second '.', or end of format
            break;
        }
        // The break in the default case leaves only the switch, so ok carries the stop out to the
        // loop. Going on is not possible, as the type of the skipped argument is unknown.
        if (!ok) {
            break;
        }
    }
    va_end(args);
    return out.last();
}

} // namespace HK_HAL
