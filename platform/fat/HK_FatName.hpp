#pragma once
// HK_FatName: the name rules of the FAT file system, apart from the disk
// work so they can be tested alone: splitting and checking a path, making
// the 8.3 short name (and deciding whether a long name is needed), the
// long-name checksum, and turning a short entry back into text.
//
// Every function is pure (no state, no allocation); any thread.

#include "platform/fat/HK_Fat.hpp"

class HK_FatName {
public:
    static constexpr UINT SFN_LEN = 11; // 8 name + 3 extension bytes, blank padded

    // Takes the next component of *path into name (at most FF_MAX_LFN
    // characters plus a terminator) and advances *path past it and the
    // slashes that follow. Returns FR_OK with len 0 when the path is used
    // up; FR_INVALID_NAME for "..", a component over FF_MAX_LFN
    // characters, a character a FAT name cannot hold, or a name ending in
    // a blank or a dot. A "." component is passed over.
    static FRESULT next_component(const char *&path, char name[FF_MAX_LFN + 1], UINT &len);

    // Whole-path check before any disk work: FR_INVALID_NAME when longer
    // than FF_MAX_PATH. Strips a leading "0:" (FR_INVALID_DRIVE for any
    // other drive number) and leading slashes.
    static FRESULT strip_drive(const char *&path);

    // The short name for name (len characters, already checked): the
    // name itself upper-cased when it fits 8.3 (lfn_needed false when it
    // was upper case already), else a basis name to which a numeric tail
    // must be added (tail_needed true).
    static void make_sfn(const char *name, UINT len, BYTE sfn[SFN_LEN], bool &lfn_needed,
                         bool &tail_needed);

    // Writes "~n" (n 1..999999) into the basis name, shortening its base.
    static void add_tail(BYTE sfn[SFN_LEN], DWORD n);

    // The checksum every long-name entry carries of its short entry.
    static BYTE checksum(const BYTE sfn[SFN_LEN]);

    // The text of a short directory entry ("NAME.EXT", lower case where
    // the entry's case bits say so), at most 12 characters plus NUL.
    static void sfn_to_text(const BYTE *entry, char out[13]);

    // ASCII case-insensitive comparison of a (len bytes) with the
    // zero-terminated b.
    static bool same_name(const char *a, UINT len, const char *b);
};
