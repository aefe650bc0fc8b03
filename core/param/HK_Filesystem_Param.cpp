/*
 * Presents the parameter table as a file that is not stored anywhere. A read-only open streams
 * packed records made on the fly: read places a cursor with token_seek, and pack_param walks the
 * table one parameter per call. Any other access mode collects the written bytes in a buffer, and
 * close has finish_upload parse and apply them, so the outcome of an upload is known only from
 * close. Each slot of _files holds either cursors or an upload, and release frees both kinds.
 */
#include "core/param/HK_Filesystem_Param.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <new>

namespace {
constexpr char FILE_NAME[] = "param.pck";
constexpr size_t NAME_LEN = sizeof(FILE_NAME) - 1;

// True when name is the file's name, alone or followed by a query.
bool names_the_file(const char *name)
{
    // The comparison succeeds only if name has at least NAME_LEN characters, so reading
    // name[NAME_LEN] stays within the string. A longer name such as "param.pckx" is refused.
    return strncmp(name, FILE_NAME, NAME_LEN) == 0 &&
           (name[NAME_LEN] == '\0' || name[NAME_LEN] == '?');
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// The default as an integer of the record's type: truncated toward zero,
// kept within int32, then cut to the type's width.
int32_t default_as_int(float v)
{
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so these cases
    // are settled before the cast.
    if (std::isnan(v)) {
        return 0;
    }
    // This is the largest float below 2^31; the next one up no longer fits an int32.
    if (v >= 2147483520.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return int32_t(v);
}

// Writes value (of type, size s) little-endian.
void put_value(uint8_t *out, hk_var_type type, const HK_Param *ap)
{
    // The bytes go out as they lie in memory, so the little-endian order comes from the processor.
    memcpy(out, ap, HK_Param::type_size(type));
}

void put_default(uint8_t *out, hk_var_type type, float def)
{
    if (type == HK_PARAM_FLOAT) {
        memcpy(out, &def, 4);
        return;
    }
    // An integer default keeps only its low bytes: 300.7 for an int8 becomes 300, or 0x12C, and is
    // written as 0x2C.
    const int32_t i = default_as_int(def);
    const uint8_t s = HK_Param::type_size(type);
    for (uint8_t b = 0; b < s; b++) {
        out[b] = uint8_t(uint32_t(i) >> (8 * b));
    }
}
} // namespace

HK_Filesystem_Param::~HK_Filesystem_Param()
{
    // An upload still open here is dropped without being applied; only close applies it.
    for (File &r : _files) {
        release(r);
    }
}

void HK_Filesystem_Param::release(File &r)
{
    delete[] r.cursors;
    if (r.upload != nullptr) {
        delete[] r.upload->data;
        delete r.upload;
    }
    // Clearing the pointers and the open mark makes the slot free again and keeps a second release
    // from deleting twice.
    r = File{};
}

// ---------------------------------------------------------------- open, close, stat

bool HK_Filesystem_Param::parse_query(File &r, const char *query)
{
    struct Key {
        const char *name;
        unsigned long max;
        unsigned long value;
        bool seen;
    };
    Key keys[] = {
        {"start=", MAX_QUERY_VALUE, 0, false},
        {"count=", MAX_QUERY_VALUE, 0, false},
        {"withdefaults=", 1, 0, false},
    };
    const char *p = query;
    while (p != nullptr && *p != '\0') {
        bool matched = false;
        for (Key &k : keys) {
            const size_t len = strlen(k.name);
            if (strncmp(p, k.name, len) != 0) {
                continue;
            }
            char *end = nullptr;
            k.value = strtoul(p + len, &end, 10);
            // Missing digits, a value above the key's maximum or a sign right after the "=" refuse
            // the whole query. The sign needs its own test because strtoul accepts one.
            if (end == p + len || k.value > k.max || p[len] == '-' || p[len] == '+') {
                return false;
            }
            k.seen = true;
            p = strchr(end, '&');
            if (p != nullptr) {
                p++;
            }
            matched = true;
            break;
        }
        if (!matched) {
            // Text that matches no key is stepped over one character at a time.
            p++;
        }
    }
    r.start = uint16_t(keys[0].value);
    r.count = uint16_t(keys[1].value);
    r.with_defaults = keys[2].value == 1;
    return true;
}

int HK_Filesystem_Param::open(const char *fname, int flags, bool allow_absolute_paths)
{
    (void)allow_absolute_paths;
    if (!names_the_file(fname)) {
        errno = ENOENT;
        return -1;
    }
    const int fd = first_closed_slot(_files);
    if (fd < 0) {
        return -1;
    }
    File &r = _files[fd];
    r = File{};
    // The access mode decides what the slot can do: O_RDWR also gets an upload and no cursors, so
    // read refuses it.
    if ((flags & O_ACCMODE) == O_RDONLY) {
        r.cursors = new (std::nothrow) Cursor[NUM_CURSORS]();
        if (r.cursors == nullptr) {
            release(r);
            errno = ENOMEM;
            return -1;
        }
    } else {
        r.upload = new (std::nothrow) Upload();
        if (r.upload == nullptr) {
            release(r);
            errno = ENOMEM;
            return -1;
        }
        // Fixed at open, before the upload can enable further parameters.
        r.upload->limit = upload_limit();
    }
    if (fname[NAME_LEN] == '?' && !parse_query(r, fname + NAME_LEN + 1)) {
        release(r);
        errno = EINVAL;
        return -1;
    }
    // Set last, so a failed open leaves the slot closed.
    r.open = true;
    return fd;
}

int HK_Filesystem_Param::close(int fd)
{
    if (fd < 0 || fd >= NUM_FILES || !_files[fd].open) {
        errno = EBADF;
        return -1;
    }
    File &r = _files[fd];
    int error = 0;
    // An upload that received no bytes is shorter than a header, so closing it fails with EINVAL.
    const bool ok = r.upload == nullptr || finish_upload(*r.upload, error);
    // The slot is freed even when the upload failed; the error is kept in a local until that is
    // done.
    release(r);
    if (!ok) {
        errno = error;
        return -1;
    }
    return 0;
}

int HK_Filesystem_Param::stat(const char *name, struct stat *stbuf)
{
    if (!names_the_file(name)) {
        errno = ENOENT;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    // An estimate: the true length depends on names, types and padding, and is known only after
    // packing to the end.
    stbuf->st_size = off_t(HK_Param::count_parameters()) * STAT_BYTES_PER_PARAM;
    return 0;
}

int32_t HK_Filesystem_Param::lseek(int fd, int32_t offset, int whence)
{
    if (fd < 0 || fd >= NUM_FILES || !_files[fd].open) {
        errno = EBADF;
        return -1;
    }
    File &r = _files[fd];
    // Worked out in 64 bits so that a large offset cannot overflow before the range check. The
    // range ends at INT32_MAX because the position is also the return value.
    int64_t pos = r.file_ofs;
    switch (whence) {
    case SEEK_SET:
        pos = offset;
        break;
    case SEEK_CUR:
        pos += offset;
        break;
    case SEEK_END:
        // The end is not known until a read has reached it.
        errno = EINVAL;
        return -1;
    default:
        break;
    }
    if (pos < 0 || pos > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    // Only the position moves here; the next read brings a cursor to it.
    r.file_ofs = uint32_t(pos);
    return int32_t(r.file_ofs);
}

// ---------------------------------------------------------------- download

uint8_t HK_Filesystem_Param::pack_param(const File &r, Cursor &c, uint8_t *out)
{
    hk_var_type type = HK_PARAM_NONE;
    float def = 0;
    HK_Param *ap;
    if (c.offset == 0) {
        c.idx = 0;
        ap = HK_Param::first(&c.token, &type, &def);
        // The first entry of the table may not be a scalar, and only scalars get a record.
        if (ap != nullptr && (type < HK_PARAM_INT8 || type > HK_PARAM_FLOAT)) {
            ap = HK_Param::next_scalar(&c.token, &type, &def);
        }
        for (uint16_t i = 0; i < r.start && ap != nullptr; i++) {
            ap = HK_Param::next_scalar(&c.token, &type, &def);
        }
    } else {
        c.idx++;
        ap = HK_Param::next_scalar(&c.token, &type, &def);
    }
    if (ap == nullptr) {
        // At the end of a full walk from start 0, idx equals the number of records made. If that
        // differs from the parameter count, the count is out of date and is dropped.
        if (r.count == 0 && c.idx != HK_Param::count_parameters()) {
            HK_Param::invalidate_count();
        }
        return 0;
    }
    if (r.count != 0 && c.idx >= r.count) {
        return 0;
    }
    char name[HK_Param::MAX_NAME_SIZE + 1];
    ap->copy_name_token(c.token, name, sizeof(name), true);
    const uint8_t name_len = uint8_t(strlen(name));
    if (name_len == 0) {
        return 0;
    }
    // The prefix shared with the previous name is not sent again; its length has 4 bits, hence the
    // limit of 15. After "RC1_MIN", "RC1_MAX" has common = 5 and sends the 2 characters "AX", so
    // its second byte is 5 | (1 << 4) = 0x15.
    uint8_t common = 0;
    while (common < 15 && common < name_len && name[common] == c.last_name[common]) {
        common++;
    }
    // The length field stores part - 1 and cannot express an empty part. This also covers a name
    // that is the beginning of the previous one.
    if (common == name_len) {
        common = uint8_t(name_len - 1); // same name: repeat its last character
    }
    const uint8_t part = uint8_t(name_len - common);
    const uint8_t s = HK_Param::type_size(type);
    const float value = ap->cast_to_float(type);
    const bool with_default = r.with_defaults && !is_equal(value, def);
    const uint8_t len = uint8_t(2 + part + s + (with_default ? s : 0));

    uint8_t pad = 0;
    // Keeps a multi-byte value from being split between two reads. With read_size 100 and a 4-byte
    // value whose record would end at file offset 202, e is 2 and pad is 2, which moves the value
    // from 198-201 to 200-203. A default sits last, so moving it to a block start leaves the value
    // just before the boundary.
    if (r.read_size != 0 && s > 1) {
        const uint32_t e = (HEADER_SIZE + c.offset + len) % r.read_size;
        if (e > 0 && e < s) {
            pad = uint8_t(s - e);
        }
    }
    memset(out, 0, pad);
    uint8_t *p = out + pad;
    *p++ = uint8_t(type | ((with_default ? 1 : 0) << 4));
    *p++ = uint8_t(common | ((part - 1) << 4));
    memcpy(p, name + common, part);
    p += part;
    put_value(p, type, ap);
    p += s;
    if (with_default) {
        put_default(p, type, def);
    }
    memcpy(c.last_name, name, sizeof(c.last_name));
    return uint8_t(pad + len);
}

// Brings the cursor to target, counted in bytes after the header; false when the records end
// before it. c.offset is the position of the first pending byte, while the token already stands on
// the record those bytes came from. Going back means starting again from the first parameter, as
// records cannot be unpacked in reverse.
bool HK_Filesystem_Param::token_seek(const File &r, Cursor &c, uint32_t target)
{
    if (target == 0 || target < c.offset) {
        c = Cursor{};
        if (target == 0) {
            return true;
        }
    }
    // Bytes left from a split record come before anything new.
    if (c.pending_len != 0 && c.offset < target) {
        const uint8_t n =
            uint8_t(target - c.offset < c.pending_len ? target - c.offset : c.pending_len);
        memmove(c.pending, c.pending + n, c.pending_len - n);
        c.pending_len = uint8_t(c.pending_len - n);
        c.offset += n;
    }
    uint8_t record[PENDING_MAX];
    while (c.offset < target) {
        const uint8_t len = pack_param(r, c, record);
        if (len == 0) {
            return false;
        }
        if (c.offset + len <= target) {
            c.offset += len;
            continue;
        }
        // The record reaches past target, so its tail is kept. With offset 90, a 12-byte record
        // and target 95, 5 bytes are skipped and 7 stay pending.
        const uint8_t skip = uint8_t(target - c.offset);
        c.pending_len = uint8_t(len - skip);
        memcpy(c.pending, record + skip, c.pending_len);
        c.offset = target;
    }
    return true;
}

int32_t HK_Filesystem_Param::read(int fd, void *buf, uint32_t count)
{
    if (fd < 0 || fd >= NUM_FILES || !_files[fd].open) {
        errno = EBADF;
        return -1;
    }
    File &r = _files[fd];
    if (r.cursors == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (count > 0) {
        // The first read fixes the block size for this open file. Padding depends on it, so a
        // different size later would change the layout of bytes already handed out.
        if (r.read_size == 0) {
            r.read_size = uint16_t(count > 0xFFFF ? 0xFFFF : count);
        }
        if (count != r.read_size) {
            errno = EINVAL;
            return -1;
        }
    }
    // Trimmed only after the size check, so the reader asks for a full block at the end too and
    // gets what is left, or 0.
    if (r.file_size != 0) {
        count = r.file_ofs >= r.file_size ? 0 : std::min(count, r.file_size - r.file_ofs);
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t header_given = 0;
    // The header is rebuilt from r and the current count each time, so it can be read in pieces or
    // again after a seek.
    while (r.file_ofs < HEADER_SIZE && count > 0) {
        const uint16_t total = HK_Param::count_parameters();
        if (r.start >= total) {
            errno = EINVAL;
            return -1;
        }
        // The number of records announced: with 900 parameters, start=890 and count=50 it is 10.
        uint16_t n = uint16_t(total - r.start);
        if (r.count != 0 && r.count < n) {
            n = r.count;
        }
        uint8_t hdr[HEADER_SIZE];
        put_u16(hdr, r.with_defaults ? MAGIC_WITH_DEFAULTS : MAGIC);
        put_u16(hdr + 2, n);
        put_u16(hdr + 4, total);
        const uint32_t take = std::min<uint32_t>(count, HEADER_SIZE - r.file_ofs);
        memcpy(out, hdr + r.file_ofs, take);
        out += take;
        count -= take;
        r.file_ofs += take;
        header_given += take;
    }
    if (count == 0) {
        return int32_t(header_given);
    }
    const uint32_t target = r.file_ofs - HEADER_SIZE;
    Cursor *c = &r.cursors[0];
    // Holds the state at the start of the block last served. A reader that seeks back to repeat
    // that block is served from here without walking the table again; afterwards both cursors
    // stand at the same offset and the first one carries on.
    Cursor &c1 = r.cursors[1];
    if (c1.offset >= target && c1.offset < r.cursors[0].offset) {
        c = &c1; // a repeat of the block c1 kept the start of
    }
    // Target 0 goes through token_seek even when the offset matches, to begin with a fresh cursor.
    if (c->offset != target || target == 0) {
        if (!token_seek(r, *c, target)) {
            return int32_t(header_given);
        }
    }
    if (c == &r.cursors[0]) {
        c1 = *c; // remember where this block began, for a repeat
    }
    uint32_t given = 0;
    const uint8_t from_pending = uint8_t(std::min<uint32_t>(c->pending_len, count));
    memcpy(out, c->pending, from_pending);
    memmove(c->pending, c->pending + from_pending, c->pending_len - from_pending);
    c->pending_len = uint8_t(c->pending_len - from_pending);
    c->offset += from_pending;
    given += from_pending;
    while (given < count) {
        uint8_t record[PENDING_MAX];
        const uint8_t len = pack_param(r, *c, record);
        if (len == 0) {
            // The file's length is learned here, when the records run out; later reads are trimmed
            // to it.
            const uint32_t end = r.file_ofs + given;
            if (r.file_size == 0 || end < r.file_size) {
                r.file_size = end;
            }
            break;
        }
        const uint32_t room = count - given;
        const uint8_t take = uint8_t(len < room ? len : room);
        memcpy(out + given, record, take);
        // The rest of a record that does not fit opens the next block.
        if (take < len) {
            c->pending_len = uint8_t(len - take);
            memcpy(c->pending, record + take, c->pending_len);
        }
        c->offset += take;
        given += take;
    }
    r.file_ofs += given;
    return int32_t(header_given + given);
}

// ---------------------------------------------------------------- upload

uint32_t HK_Filesystem_Param::upload_limit()
{
    // Every scalar that exists now, disabled groups included, twice over
    // for the members that appear once their enable parameter is set; never
    // more than the 16-bit length field of the header can describe.
    uint32_t scalars = 0;
    HK_Param::ParamToken token;
    hk_var_type type;
    for (HK_Param *ap = HK_Param::first(&token, &type); ap != nullptr;
         ap = HK_Param::next(&token, &type)) {
        if (type >= HK_PARAM_INT8 && type <= HK_PARAM_FLOAT) {
            scalars++;
        }
    }
    const uint32_t limit = HEADER_SIZE + 2 * scalars * MAX_UPLOAD_RECORD;
    return limit < 0xFFFF ? limit : 0xFFFF;
}

// Makes room for size bytes, keeping what was written; on false the old buffer is unchanged. New
// memory is zeroed, so a gap left by seeking forward reads as zeros.
bool HK_Filesystem_Param::grow(Upload &u, uint32_t size)
{
    if (size <= u.capacity) {
        return true;
    }
    if (size > u.limit) {
        return false;
    }
    uint8_t *data = new (std::nothrow) uint8_t[size]();
    if (data == nullptr) {
        return false;
    }
    if (u.data != nullptr) {
        memcpy(data, u.data, u.size);
        delete[] u.data;
    }
    u.data = data;
    u.capacity = size;
    return true;
}

int32_t HK_Filesystem_Param::write(int fd, const void *buf, uint32_t count)
{
    if (fd < 0 || fd >= NUM_FILES || !_files[fd].open || _files[fd].upload == nullptr) {
        errno = EBADF;
        return -1;
    }
    File &r = _files[fd];
    if (count == 0) {
        return 0; // nothing to copy: the buffer may not exist yet
    }
    Upload &u = *r.upload;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // The third header word of an upload is its length in bytes, not the parameter total that read
    // puts there. Reserving it at once saves a reallocation and copy on each later write.
    if (r.file_ofs == 0 && count >= HEADER_SIZE && get_u16(in) == MAGIC &&
        !grow(u, get_u16(in + 4))) {
        errno = ENOMEM;
        return -1;
    }
    // Summed in 64 bits so that the end cannot wrap around to a small size.
    const uint64_t end = uint64_t(r.file_ofs) + count;
    if (end > UINT32_MAX || !grow(u, uint32_t(end))) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(u.data + r.file_ofs, in, count);
    r.file_ofs = uint32_t(end);
    // size marks the furthest byte written, so rewriting an earlier part does not shorten the
    // upload.
    if (r.file_ofs > u.size) {
        u.size = r.file_ofs;
    }
    return int32_t(count);
}

// Makes one pass over the upload, applying records as it meets them, so those before a malformed
// record stay applied. Both outputs are reset at the start and describe this pass alone.
HK_Filesystem_Param::ParseResult
HK_Filesystem_Param::upload_parse(const Upload &u, bool &all_applied, uint16_t &unknown)
{
    all_applied = true;
    unknown = 0;
    const uint8_t *b = u.data;
    // The length in the header must match what arrived, so a cut-off upload is refused before any
    // parameter changes.
    if (u.size < HEADER_SIZE || get_u16(b) != MAGIC || get_u16(b + 4) != u.size) {
        return ParseResult::MALFORMED;
    }
    const uint16_t num = get_u16(b + 2);
    uint32_t pos = HEADER_SIZE;
    char name[HK_Param::MAX_NAME_SIZE + 1] = "";
    bool again = false;
    for (uint16_t i = 0; i < num; i++) {
        if (pos + 2 > u.size) {
            return ParseResult::MALFORMED;
        }
        const uint8_t type_flags = b[pos];
        const uint8_t common = b[pos + 1] & 0x0F;
        const uint8_t part = uint8_t((b[pos + 1] >> 4) + 1);
        pos += 2;
        // A type byte above 15 has bits beyond the type code set, such as the mark for an included
        // default, and is refused. The prefix must lie within the previous name, and the joined
        // name must fit the buffer.
        if (type_flags > 15 || common + part > HK_Param::MAX_NAME_SIZE || common > strlen(name) ||
            pos + part > u.size) {
            return ParseResult::MALFORMED;
        }
        // Done before any record is skipped, because the next record's prefix builds on this name
        // even if it is unknown.
        memcpy(name + common, b + pos, part);
        name[common + part] = '\0';
        pos += part;
        const hk_var_type rtype = hk_var_type(type_flags);
        hk_var_type ptype;
        uint16_t flags = 0;
        HK_Param *ap = HK_Param::find(name, &ptype, &flags);
        const bool scalar_record = rtype >= HK_PARAM_INT8 && rtype <= HK_PARAM_FLOAT;
        // A name this firmware does not have is skipped with a value sized
        // by its type code (1 for int8, 2 for int16, 4 for anything else),
        // as a file made for another version is read; a known name's record
        // of another type code carries no value.
        uint8_t s = scalar_record ? HK_Param::type_size(rtype) : 0;
        if (ap == nullptr) {
            s = rtype == HK_PARAM_INT8 ? 1 : rtype == HK_PARAM_INT16 ? 2 : 4;
        }
        if (pos + s > u.size) {
            return ParseResult::MALFORMED;
        }
        const uint8_t *value = b + pos;
        pos += s;
        if (ap == nullptr) {
            unknown++;
            continue;
        }
        if (!scalar_record || ptype < HK_PARAM_INT8 || ptype > HK_PARAM_FLOAT) {
            all_applied = false;
            continue;
        }
        // The same refusals as the parameter protocol.
        if ((flags & HK_Param::FLAG_INTERNAL_USE_ONLY) || ap->is_read_only()) {
            all_applied = false;
            continue;
        }
        // Read before the new value overwrites it.
        const bool enable_was_off = (flags & HK_Param::FLAG_ENABLE) && ptype == HK_PARAM_INT8 &&
                                    ap->cast_to_float(HK_PARAM_INT8) == 0.0f;
        float v = 0;
        switch (rtype) {
        case HK_PARAM_INT8:
            v = float(int8_t(value[0]));
            break;
        case HK_PARAM_INT16:
            v = float(int16_t(get_u16(value)));
            break;
        case HK_PARAM_INT32: {
            int32_t i;
            memcpy(&i, value, 4);
            v = float(i);
            break;
        }
        default:
            memcpy(&v, value, 4);
            break;
        }
        if (rtype == HK_PARAM_INT32 && ptype == HK_PARAM_INT32) {
            memcpy(static_cast<void *>(ap), value, 4); // exact, beyond float precision
        } else {
            // Other type pairs go through float, so an int16 record can set a float parameter.
            ap->set_float(v, ptype);
        }
        if (!ap->save_sync(false, false)) {
            all_applied = false;
        }
        if (enable_was_off && !(rtype == HK_PARAM_INT8 && value[0] == 0)) {
            // Let the newly enabled component bring up its parameters.
            hal.scheduler->delay(ENABLE_WAIT_MS);
            // Records for the new parameters may have been counted as unknown earlier in this
            // pass. On the next pass the enable parameter is already on, so it does not ask for
            // another.
            again = true;
        }
    }
    return again ? ParseResult::AGAIN : ParseResult::DONE;
}

bool HK_Filesystem_Param::finish_upload(const Upload &u, int &error)
{
    bool all_applied = false;
    uint16_t unknown = 0;
    // Enabling one component may reveal the enable parameter of another, so passes repeat until
    // one enables nothing new or the limit is reached.
    for (uint8_t pass = 0; pass < MAX_UPLOAD_PASSES; pass++) {
        const ParseResult res = upload_parse(u, all_applied, unknown);
        if (res == ParseResult::MALFORMED) {
            error = EINVAL;
            return false;
        }
        if (res == ParseResult::DONE) {
            break;
        }
    }
    // Unknown names, counted in the last pass, bring a warning but do not fail the upload.
    if (unknown > 0) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "Param upload: %u unknown skipped", unsigned(unknown));
    }
    // A refused or unsaved parameter fails the close with EACCES, yet the other records remain
    // applied.
    if (!all_applied) {
        error = EACCES;
        return false;
    }
    return true;
}
