/*
 * Checks the name handling of HK_FatName with tables of inputs and expected results, without
 * opening a volume. The path tests work through a pointer that the functions move along:
 * strip_drive takes off the drive and leading slash, and next_component then hands out one
 * component per call. The other tests cover the directory-entry form of a name, an 11-byte
 * space-padded field: make_sfn builds it, add_tail puts a number in it and sfn_to_text turns it
 * back into text. The cases share no state, so rows can be added or reordered freely.
 */
#include "platform/fat/HK_FatName.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Splitting a path: what each component comes out as, and which paths are
// refused before the disk is touched.
TEST(HK_FatName, ComponentsAndRefusals)
{
    // A pair on either side of the limit: FF_MAX_LFN characters are accepted, one more is refused.
    const std::string long_name(FF_MAX_LFN, 'a');
    const std::string too_long(FF_MAX_LFN + 1, 'a');
    struct Case {
        std::string path;
        FRESULT result;
        // On a refusal this holds what came out before the bad component, so "a/../b" expects "a"
        // together with FR_INVALID_NAME.
        std::string components; // joined with '|'
    };
    const Case cases[] = {
        {"HKV/LOGS/00000001.BIN", FR_OK, "HKV|LOGS|00000001.BIN"},
        {"a//b/", FR_OK, "a|b"},
        {"./a/./b", FR_OK, "a|b"},
        {long_name, FR_OK, long_name},
        {"..", FR_INVALID_NAME, ""},
        {"a/../b", FR_INVALID_NAME, "a"},
        {"../../etc/passwd", FR_INVALID_NAME, ""},
        {too_long, FR_INVALID_NAME, ""},
        {"a*b", FR_INVALID_NAME, ""},
        {"a:b", FR_INVALID_NAME, ""},
        {"a\\b", FR_INVALID_NAME, ""},
        {"tab\there", FR_INVALID_NAME, ""},
        {"trailing.", FR_INVALID_NAME, ""},
        {"trailing ", FR_INVALID_NAME, ""},
        {"caf\xc3\xa9", FR_INVALID_NAME, ""},
    };
    for (const Case &c : cases) {
        const char *p = c.path.c_str();
        std::string joined;
        FRESULT res;
        // next_component moves p forward itself. FR_OK with a length of zero means the path is
        // used up, which is why "a//b/" ends cleanly after "b".
        for (;;) {
            char name[FF_MAX_LFN + 1];
            UINT len;
            res = HK_FatName::next_component(p, name, len);
            if (res != FR_OK || len == 0) {
                break;
            }
            joined += (joined.empty() ? "" : "|") + std::string(name, len);
        }
        EXPECT_EQ(res, c.result) << c.path;
        EXPECT_EQ(joined, c.components) << c.path;
    }
}

TEST(HK_FatName, DriveAndWholePathLength)
{
    struct Case {
        std::string path;
        FRESULT result;
        std::string rest;
    };
    // Exactly FF_MAX_PATH characters pass and one more is refused. "0:" alone is valid and leaves
    // an empty rest.
    const Case cases[] = {
        {"0:/HKV", FR_OK, "HKV"},
        {"/HKV", FR_OK, "HKV"},
        {"0:", FR_OK, ""},
        {"1:/x", FR_INVALID_DRIVE, ""},
        {std::string(FF_MAX_PATH, 'a'), FR_OK, std::string(FF_MAX_PATH, 'a')},
        {std::string(FF_MAX_PATH + 1, 'a'), FR_INVALID_NAME, ""},
    };
    for (const Case &c : cases) {
        const char *p = c.path.c_str();
        EXPECT_EQ(HK_FatName::strip_drive(p), c.result) << c.path;
        // Where p stands after a refusal is not part of the expectation, so the rest is compared
        // on success only.
        if (c.result == FR_OK) {
            EXPECT_EQ(std::string(p), c.rest);
        }
    }
}

// Short names: kept when they fit 8.3, a basis for a numeric tail when not,
// and a long name whenever the short one would not give the name back.
TEST(HK_FatName, ShortNames)
{
    struct Case {
        const char *name;
        // Eight characters of name and three of extension, padded with spaces and without the dot.
        const char *sfn;
        bool lfn;
        bool tail;
    };
    // In "threads.txt.old" the last dot starts the extension and the earlier one is dropped:
    // THREADSTXT is cut to THREADST, then OLD follows. "STRG0.bak" fits 8.3 but loses its lower
    // case, so it needs a long name and no tail.
    const Case cases[] = {
        {"LASTLOG.TXT", "LASTLOG TXT", false, false},
        {"00000001.BIN", "00000001BIN", false, false},
        {"HKV", "HKV        ", false, false},
        {"STRG0.bak", "STRG0   BAK", true, false},
        {"last_storage_bak", "LAST_STO   ", true, true},
        {"threads.txt.old", "THREADSTOLD", true, true},
        {"a+b.c", "A_B     C  ", true, true},
        {"my file.bin", "MYFILE  BIN", true, true},
        {".hidden", "HIDDEN     ", true, true},
        {"x.abcd", "X       ABC", true, true},
    };
    for (const Case &c : cases) {
        BYTE sfn[11];
        bool lfn, tail;
        HK_FatName::make_sfn(c.name, UINT(strlen(c.name)), sfn, lfn, tail);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(sfn), 11), c.sfn) << c.name;
        EXPECT_EQ(lfn, c.lfn) << c.name;
        EXPECT_EQ(tail, c.tail) << c.name;
    }
}

TEST(HK_FatName, NumericTails)
{
    struct Case {
        const char *basis;
        DWORD n;
        const char *sfn;
    };
    // The tail takes its room from the eight name characters and leaves the extension alone. For
    // 12 the tail "~12" needs three, so LAST_STO keeps five and becomes LAST_~12; 999999 leaves
    // just one.
    const Case cases[] = {
        {"LAST_STOBAK", 1, "LAST_S~1BAK"},
        {"LAST_STOBAK", 12, "LAST_~12BAK"},
        {"AB      TXT", 3, "AB~3    TXT"},
        {"LAST_STOBAK", 999999, "L~999999BAK"},
    };
    for (const Case &c : cases) {
        BYTE sfn[11];
        memcpy(sfn, c.basis, 11);
        HK_FatName::add_tail(sfn, c.n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(sfn), 11), c.sfn) << c.n;
    }
}

TEST(HK_FatName, ShortEntryText)
{
    struct Case {
        const char *sfn;
        // With 0x08 the name part comes out in lower case; 0x18 lowers the extension as well.
        BYTE nt;
        const char *text;
    };
    const Case cases[] = {
        {"LASTLOG TXT", 0x00, "LASTLOG.TXT"},
        {"HKV        ", 0x00, "HKV"},
        {"README  TXT", 0x08, "readme.TXT"},
        {"README  TXT", 0x18, "readme.txt"},
    };
    for (const Case &c : cases) {
        BYTE e[32] = {};
        memcpy(e, c.sfn, 11);
        e[12] = c.nt;
        // Room for eight characters, the dot, three more and the terminator.
        char out[13];
        HK_FatName::sfn_to_text(e, out);
        EXPECT_STREQ(out, c.text);
    }
}
