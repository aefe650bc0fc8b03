// HK_Filesystem_Param: the virtual file "@PARAM/param.pck", a packed
// listing of every parameter generated on the fly while it is read, so a
// ground station fetches all parameters with a few file reads. Writing the
// same name uploads a file in the same format; it is applied at close,
// setting and saving each parameter it names.
//
// Format (little-endian): a 6-byte header (magic 0x671B, or 0x671C with
// defaults; record count; on download the total parameter count, on upload
// the file length), then one record per scalar in enumeration order: type |
// flags << 4, shared-prefix length | (name-part length - 1) << 4, the name
// part, the value, and the default when flag bit 0 says so. A download
// inserts zero bytes so that no value wider than a byte straddles a
// multiple of the first read's length.
//
// Paths arrive without the "@PARAM/" prefix; the name may carry a query
// "?start=N&count=N&withdefaults=0|1". It is the file system's back end
// for "@PARAM/" (HK_Filesystem::install_backend(PARAM, ...)); calls
// return -1 and set errno on failure.
//
// Calling context: the ground station's file-transfer thread. Each open
// allocates its cursors or upload buffer, freed at close. An upload buffer
// never grows beyond what a real parameter file of this vehicle can need,
// so a peer cannot take the heap.
#pragma once

#include "core/param/HK_Param.hpp"
#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cstdint>
#include <sys/stat.h>

class HK_Filesystem_Param : public HK_Filesystem_Backend {
public:
    static constexpr uint8_t NUM_FILES = 4;
    static constexpr uint16_t MAGIC = 0x671B;
    static constexpr uint16_t MAGIC_WITH_DEFAULTS = 0x671C;
    static constexpr uint8_t HEADER_SIZE = 6;
    static constexpr uint16_t MAX_QUERY_VALUE = 65534;
    // Longest upload record: two bytes, a 16-character name, a 4-byte value.
    static constexpr uint8_t MAX_UPLOAD_RECORD = 2 + 16 + 4;
    // stat() estimate of one record, bytes.
    static constexpr uint8_t STAT_BYTES_PER_PARAM = 12;
    // Times an upload is parsed when enable parameters change under it.
    static constexpr uint8_t MAX_UPLOAD_PASSES = 4;
    static constexpr uint16_t ENABLE_WAIT_MS = 100;

    HK_Filesystem_Param() = default;
    ~HK_Filesystem_Param() override;
    HK_Filesystem_Param(const HK_Filesystem_Param &) = delete;
    HK_Filesystem_Param &operator=(const HK_Filesystem_Param &) = delete;

    // Opens "param.pck" (with an optional query). Read-only opens list the
    // parameters; other modes upload. Returns the slot (0..3), or -1 with
    // ENFILE (no free slot), ENOENT (other name), ENOMEM, or EINVAL (a
    // query value out of range).
    int open(const char *fname, int flags, bool allow_absolute_paths = false) override;
    // Releases the slot; an upload is applied first. Names this firmware
    // does not have are skipped and counted, and the count is reported in
    // a status text ("Param upload: %u unknown skipped", warning), since
    // ground stations upload files made for other versions. -1 with EBADF
    // (bad slot), EINVAL (malformed upload) or EACCES (an upload that could
    // not be applied in full: read-only, internal or unsaved parameters, or
    // a record of another type code for a known name); records before the
    // failure have been set and saved.
    int close(int fd) override;
    // Reads the listing. Every read after the first non-empty one must ask
    // for the same length (EINVAL otherwise); EINVAL also on an upload slot
    // and when the query's start lies beyond the parameters. Returns the
    // bytes given, 0 at the end.
    int32_t read(int fd, void *buf, uint32_t count) override;
    // Appends to an upload at the file position; a write of 0 bytes
    // returns 0 and changes nothing. -1 with EBADF (not an upload slot) or
    // ENOMEM (more than a parameter file can hold, or no memory for it).
    int32_t write(int fd, const void *buf, uint32_t count) override;
    // SEEK_SET and SEEK_CUR; SEEK_END gives EINVAL. Returns the position.
    int32_t lseek(int fd, int32_t offset, int whence) override;
    // size = parameter count x 12, an estimate; ENOENT for other names.
    int stat(const char *name, struct stat *stbuf) override;

private:
    static constexpr uint8_t PENDING_MAX = 30;
    static constexpr uint8_t NUM_CURSORS = 2;

    // A position in the generated record stream.
    struct Cursor {
        HK_Param::ParamToken token;
        uint32_t offset; // bytes of the record stream before the cursor
        char last_name[HK_Param::MAX_NAME_SIZE + 1];
        uint8_t pending_len;
        uint8_t pending[PENDING_MAX]; // tail of the last record not yet given
        uint16_t idx;                 // record index within this file
    };

    // An upload being received.
    struct Upload {
        uint8_t *data;
        uint32_t size;     // bytes written so far (highest position)
        uint32_t capacity; // bytes allocated
        uint32_t limit;    // most bytes it may hold
    };

    struct File {
        bool open;
        bool with_defaults;
        uint16_t read_size; // B: the first non-empty read's length
        uint16_t start;
        uint16_t count; // 0: no limit
        uint32_t file_ofs;
        uint32_t file_size; // 0 until the end was reached
        Cursor *cursors;
        Upload *upload;
    };

    enum class ParseResult : uint8_t {
        MALFORMED, // stop: the file is not a parameter upload
        DONE,      // every record was read
        AGAIN,     // an enable parameter changed: parse once more
    };

    bool parse_query(File &r, const char *query);
    void release(File &r);
    bool token_seek(const File &r, Cursor &c, uint32_t target);
    uint8_t pack_param(const File &r, Cursor &c, uint8_t *out);
    bool grow(Upload &u, uint32_t size);
    // One pass over an upload; unknown counts the names skipped.
    ParseResult upload_parse(const Upload &u, bool &all_applied, uint16_t &unknown);
    bool finish_upload(const Upload &u, int &error);
    static uint32_t upload_limit();

    File _files[NUM_FILES] = {};
};
