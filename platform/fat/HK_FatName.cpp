#include "platform/fat/HK_FatName.hpp"

#include <cstring>

namespace {

// Characters no FAT name may hold (besides control characters and bytes
// above 0x7E, which this implementation does not store).
bool forbidden_in_name(char c)
{
    return strchr("\"*:<>?\\|", c) != nullptr;
}

// Characters a short name may hold as they are.
bool allowed_in_sfn(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Puts name[from, to) upper-cased into a short-name field of room bytes
// and returns how many it placed. Blanks and dots are left out, characters
// a short name cannot hold become '_'; either, or a name longer than the
// field, sets lossy. has_lower is set by any lower-case letter placed.
UINT put_sfn_part(const char *name, UINT from, UINT to, BYTE *field, UINT room, bool &lossy,
                  bool &has_lower)
{
    UINT n = 0;
    for (UINT i = from; i < to; i++) {
        const char c = name[i];
        if (c == ' ' || c == '.') {
            lossy = true;
            continue;
        }
        has_lower |= (c >= 'a' && c <= 'z');
        char u = upper(c);
        if (!allowed_in_sfn(u)) {
            u = '_';
            lossy = true;
        }
        if (n == room) {
            lossy = true;
            break;
        }
        field[n++] = BYTE(u);
    }
    return n;
}

} // namespace

FRESULT HK_FatName::strip_drive(const char *&path)
{
    if (path == nullptr) {
        return FR_INVALID_NAME;
    }
    if (strlen(path) > FF_MAX_PATH) {
        return FR_INVALID_NAME;
    }
    if (path[0] != 0 && path[1] == ':') {
        if (path[0] != '0') {
            return FR_INVALID_DRIVE;
        }
        path += 2;
    }
    while (*path == '/') {
        path++;
    }
    return FR_OK;
}

FRESULT HK_FatName::next_component(const char *&path, char name[FF_MAX_LFN + 1], UINT &len)
{
    for (;;) {
        len = 0;
        while (*path == '/') {
            path++;
        }
        const char *start = path;
        while (*path != 0 && *path != '/') {
            const char c = *path;
            if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E || forbidden_in_name(c)) {
                return FR_INVALID_NAME;
            }
            if (len == FF_MAX_LFN) {
                return FR_INVALID_NAME;
            }
            name[len++] = c;
            path++;
        }
        name[len] = 0;
        while (*path == '/') {
            path++;
        }
        if (len == 1 && start[0] == '.') {
            continue; // "." names the directory itself
        }
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            return FR_INVALID_NAME;
        }
        if (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '.')) {
            return FR_INVALID_NAME;
        }
        return FR_OK;
    }
}

void HK_FatName::make_sfn(const char *name, UINT len, BYTE sfn[SFN_LEN], bool &lfn_needed,
                          bool &tail_needed)
{
    memset(sfn, ' ', SFN_LEN);
    // The extension starts after the last dot, unless the name starts there.
    int dot = -1;
    for (UINT i = 1; i < len; i++) {
        if (name[i] == '.') {
            dot = int(i);
        }
    }
    const UINT base_end = dot < 0 ? len : UINT(dot);
    bool lossy = false;
    bool has_lower = false;
    // The base: 8 characters. The extension: 3, and it holds no dot.
    if (put_sfn_part(name, 0, base_end, sfn, 8, lossy, has_lower) == 0) {
        sfn[0] = '_';
        lossy = true;
    }
    if (dot >= 0) {
        (void)put_sfn_part(name, UINT(dot) + 1, len, sfn + 8, 3, lossy, has_lower);
    }
    tail_needed = lossy;
    lfn_needed = lossy || has_lower;
}

void HK_FatName::add_tail(BYTE sfn[SFN_LEN], DWORD n)
{
    char digits[8];
    UINT nd = 0;
    do {
        digits[nd++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0 && nd < 6);
    // The base keeps as many characters as leave room for "~" and the digits.
    UINT keep = 0;
    while (keep < 8 - (nd + 1) && sfn[keep] != ' ') {
        keep++;
    }
    sfn[keep++] = '~';
    while (nd > 0) {
        sfn[keep++] = BYTE(digits[--nd]);
    }
    while (keep < 8) {
        sfn[keep++] = ' ';
    }
}

BYTE HK_FatName::checksum(const BYTE sfn[SFN_LEN])
{
    BYTE sum = 0;
    for (UINT i = 0; i < SFN_LEN; i++) {
        sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    }
    return sum;
}

void HK_FatName::sfn_to_text(const BYTE *entry, char out[13])
{
    constexpr BYTE NT_LOWER_BASE = 0x08;
    constexpr BYTE NT_LOWER_EXT = 0x10;
    const BYTE nt = entry[12];
    UINT n = 0;
    for (UINT i = 0; i < 8 && entry[i] != ' '; i++) {
        char c = char(entry[i]);
        if (i == 0 && entry[0] == 0x05) {
            c = '?'; // a name starting with byte 0xE5, which is not ASCII
        }
        out[n++] = (nt & NT_LOWER_BASE) ? lower(c) : c;
    }
    if (entry[8] != ' ') {
        out[n++] = '.';
        for (UINT i = 8; i < 11 && entry[i] != ' '; i++) {
            out[n++] = (nt & NT_LOWER_EXT) ? lower(char(entry[i])) : char(entry[i]);
        }
    }
    for (UINT i = 0; i < n; i++) {
        if (uint8_t(out[i]) > 0x7E) {
            out[i] = '?';
        }
    }
    out[n] = 0;
}

bool HK_FatName::same_name(const char *a, UINT len, const char *b)
{
    for (UINT i = 0; i < len; i++) {
        if (b[i] == 0 || upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return b[len] == 0;
}
