/*
 * Serves three virtual files whose bytes come from, or go to, the owner installed for each type.
 * open() takes a slot from a small table; a read slot then gets its header and packed items as
 * read() reaches them, while a write slot collects bytes in a heap buffer that close() examines
 * and hands to the owner. Calls on a descriptor find their slot through slot_of(), and release()
 * frees a slot together with its upload. Owners have to be installed before a file is opened,
 * because open() takes the item count and the upload limit from them.
 */
#include "filesystem/HK_Filesystem_Mission.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

// The order follows FileType: type_of() returns the index into this table as the type.
const char *const NAMES[HK_Filesystem_Mission::NUM_TYPES] = {"mission.dat", "fence.dat",
                                                             "rally.dat"};

// The header's count field when the sender does not know the count yet.
constexpr uint16_t COUNT_UNKNOWN = 0xFFFF;

// Low byte first: the bytes 0x3D, 0x76 give 0x763D.
uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// MISSION_ITEM_INT in wire order (little-endian, as both targets store it).
void pack_item(const mavlink_mission_item_int_t &m, uint8_t *out)
{
    // Seven 4-byte fields, two 2-byte ones and six single bytes make 28 + 4 + 6 = 38. Items::get()
    // reads the same offsets, so the two must change together.
    memcpy(out + 0, &m.param1, 4);
    memcpy(out + 4, &m.param2, 4);
    memcpy(out + 8, &m.param3, 4);
    memcpy(out + 12, &m.param4, 4);
    memcpy(out + 16, &m.x, 4);
    memcpy(out + 20, &m.y, 4);
    memcpy(out + 24, &m.z, 4);
    memcpy(out + 28, &m.seq, 2);
    memcpy(out + 30, &m.command, 2);
    out[32] = m.target_system;
    out[33] = m.target_component;
    out[34] = m.frame;
    out[35] = m.current;
    out[36] = m.autocontinue;
    out[37] = m.mission_type;
}

bool all_zero(const uint8_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// i is not checked against the number of items; the caller has to stay below it. The fields are
// copied with memcpy because item i starts at i * 38, which need not be aligned for a 4-byte
// value.
void HK_MissionFileOwner::Items::get(uint16_t i, mavlink_mission_item_int_t &m) const
{
    const uint8_t *in = data + uint32_t(i) * HK_Filesystem_Mission::ITEM_BYTES;
    memcpy(&m.param1, in + 0, 4);
    memcpy(&m.param2, in + 4, 4);
    memcpy(&m.param3, in + 8, 4);
    memcpy(&m.param4, in + 12, 4);
    memcpy(&m.x, in + 16, 4);
    memcpy(&m.y, in + 20, 4);
    memcpy(&m.z, in + 24, 4);
    memcpy(&m.seq, in + 28, 2);
    memcpy(&m.command, in + 30, 2);
    m.target_system = in[32];
    m.target_component = in[33];
    m.frame = in[34];
    m.current = in[35];
    m.autocontinue = in[36];
    m.mission_type = in[37];
}

HK_Filesystem_Mission::~HK_Filesystem_Mission()
{
    for (Slot &s : _slots) {
        release(s);
    }
}

const char *HK_Filesystem_Mission::file_name(FileType type)
{
    return type < NUM_TYPES ? NAMES[type] : nullptr;
}

void HK_Filesystem_Mission::set_owner(FileType type, HK_MissionFileOwner *owner)
{
    if (type < NUM_TYPES) {
        _owners[type] = owner;
    }
}

int HK_Filesystem_Mission::type_of(const char *fname)
{
    for (uint8_t t = 0; t < NUM_TYPES; t++) {
        if (fname != nullptr && strcmp(fname, NAMES[t]) == 0) {
            return t;
        }
    }
    return -1;
}

HK_Filesystem_Mission::Slot *HK_Filesystem_Mission::slot_of(int fd)
{
    if (fd < 0 || fd >= NUM_SLOTS || !_slots[fd].open) {
        return nullptr;
    }
    return &_slots[fd];
}

// Clearing the slot also drops the buffer pointer, so releasing it again, as the destructor does
// for every slot, frees nothing twice.
void HK_Filesystem_Mission::release(Slot &s)
{
    if (s.upload != nullptr) {
        delete[] s.upload->data;
        delete s.upload;
    }
    s = Slot{};
}

uint16_t HK_Filesystem_Mission::item_count(FileType type)
{
    HK_MissionFileOwner *owner = _owners[type];
    return owner != nullptr ? owner->item_count() : 0;
}

int HK_Filesystem_Mission::open(const char *fname, int flags, bool)
{
    const int type = type_of(fname);
    if (type < 0) {
        errno = ENOENT;
        return -1;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const uint32_t now_ms = HK_HAL::millis();
    for (Slot &s : _slots) {
        // Unsigned subtraction stays right when the millisecond counter wraps: last access
        // 0xFFFFFF00 and now 0x100 give 512 ms. Reclaiming comes before the upload test so that an
        // abandoned upload does not block a new one.
        if (s.open && now_ms - s.last_access_ms > IDLE_TIMEOUT_MS) {
            release(s); // abandoned by its client
        }
        if (writing && s.open && s.upload != nullptr) {
            errno = EBUSY; // one upload at a time
            return -1;
        }
    }
    const int fd = first_closed_slot(_slots);
    if (fd < 0) {
        return -1;
    }
    Slot &s = _slots[fd];
    s = Slot{};
    s.type = FileType(type);
    s.count = item_count(s.type);
    s.last_access_ms = now_ms;
    if (writing) {
        HK_MissionFileOwner *owner = _owners[type];
        s.upload = new (std::nothrow) Upload();
        if (s.upload != nullptr) {
            // The limit is fixed at open. Without an owner it is 10 bytes: a bare header can be
            // written, but no item.
            const uint32_t capacity = owner != nullptr ? owner->capacity() : 0;
            s.upload->limit = HEADER_BYTES + ITEM_BYTES * capacity;
        }
    }
    s.open = true;
    return fd;
}

int HK_Filesystem_Mission::close(int fd)
{
    Slot *s = slot_of(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The upload is judged while its buffer still exists. The slot is released either way, so
    // after a refusal the file must be opened and sent again.
    const bool ok = s->upload == nullptr || finish_upload(*s);
    release(*s);
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int32_t HK_Filesystem_Mission::read(int fd, void *buf, uint32_t count)
{
    Slot *s = slot_of(fd);
    if (s == nullptr || s->upload != nullptr) {
        errno = EBADF;
        return -1;
    }
    s->last_access_ms = HK_HAL::millis();
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t given = 0;
    // The header is rebuilt whenever a read starts inside it, so short reads may split it: a read
    // of 4 bytes and then one of 20 give header bytes 0-3, then 4-9 and the first 14 bytes of item
    // 0.
    if (s->pos < HEADER_BYTES) {
        uint8_t header[HEADER_BYTES] = {};
        put_u16(&header[0], MAGIC);
        put_u16(&header[2], s->type);
        put_u16(&header[8], s->count);
        const uint32_t n = HEADER_BYTES - s->pos < count ? HEADER_BYTES - s->pos : count;
        memcpy(out, &header[s->pos], n);
        given = n;
        s->pos += n;
    }
    HK_MissionFileOwner *owner = _owners[s->type];
    while (given < count && owner != nullptr) {
        // If room remains after the header step, the position is at least 10, so the subtraction
        // cannot wrap. Position 100 gives index 2 and offset 14, leaving 24 bytes of that item.
        const uint32_t index = (s->pos - HEADER_BYTES) / ITEM_BYTES;
        const uint32_t offset = (s->pos - HEADER_BYTES) % ITEM_BYTES;
        mavlink_mission_item_int_t item{};
        if (index > UINT16_MAX || !owner->get_item(uint16_t(index), item)) {
            break; // the end of the data
        }
        uint8_t record[ITEM_BYTES];
        pack_item(item, record);
        uint32_t n = ITEM_BYTES - offset;
        if (n > count - given) {
            n = count - given;
        }
        memcpy(out + given, &record[offset], n);
        given += n;
        s->pos += n;
    }
    return int32_t(given);
}

// size is the total wanted, not an increment. The new block is zero-filled and only the bytes up
// to u.size are copied, so stretches skipped by a seek read as zero, which finish_upload() relies
// on. On failure the old buffer stays as it was.
bool HK_Filesystem_Mission::grow(Upload &u, uint32_t size)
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

int32_t HK_Filesystem_Mission::write(int fd, const void *buf, uint32_t count)
{
    Slot *s = slot_of(fd);
    if (s == nullptr || s->upload == nullptr) {
        errno = EBADF;
        return -1;
    }
    s->last_access_ms = HK_HAL::millis();
    if (count == 0) {
        return 0;
    }
    Upload &u = *s->upload;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // The header says how much is coming: allocate it once.
    if (s->pos == 0 && count >= HEADER_BYTES && get_u16(in + 8) != COUNT_UNKNOWN &&
        !grow(u, HEADER_BYTES + uint32_t(ITEM_BYTES) * get_u16(in + 8))) {
        errno = ENOSPC;
        return -1;
    }
    // Summed in 64 bits, so a position near the 32-bit end cannot wrap to a small size and pass
    // grow(). When the header gave no count, each write that extends the file reallocates to
    // exactly this end.
    const uint64_t end = uint64_t(s->pos) + count;
    if (end > UINT32_MAX || !grow(u, uint32_t(end))) {
        errno = ENOSPC;
        return -1;
    }
    memcpy(u.data + s->pos, in, count);
    s->pos = uint32_t(end);
    // Going back to rewrite earlier bytes, such as the header once the count is known, does not
    // shorten the upload.
    if (s->pos > u.size) {
        u.size = s->pos;
    }
    return int32_t(count);
}

int32_t HK_Filesystem_Mission::lseek(int fd, int32_t offset, int whence)
{
    Slot *s = slot_of(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    switch (whence) {
    case SEEK_SET:
        if (offset < 0) {
            errno = EINVAL; // before the start
            return -1;
        }
        s->pos = uint32_t(offset);
        break;
    case SEEK_CUR:
        s->pos += uint32_t(offset);
        break;
    case SEEK_END:
        errno = EINVAL; // the length is known only by reading
        return -1;
    default:
        break;
    }
    return int32_t(s->pos);
}

int HK_Filesystem_Mission::stat(const char *name, struct stat *stbuf)
{
    if (type_of(name) < 0) {
        errno = ENOENT;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_size = STAT_SIZE;
    return 0;
}

bool HK_Filesystem_Mission::finish_upload(const Slot &s)
{
    const Upload &u = *s.upload;
    // The size test comes first: it keeps the header reads inside the buffer and also catches an
    // upload with no writes, whose data is null.
    if (u.size < HEADER_BYTES || get_u16(u.data) != MAGIC) {
        return false;
    }
    const uint32_t count = get_u16(u.data + 8);
    // Two items need 86 to 123 bytes. The match also keeps the loop below inside the buffer. A
    // sender that began with COUNT_UNKNOWN therefore has to write the real count before closing.
    if (count != (u.size - HEADER_BYTES) / ITEM_BYTES) {
        return false; // trailing bytes short of an item are ignored
    }
    const uint8_t *items = u.data + HEADER_BYTES;
    for (uint32_t i = 0; i < count; i++) {
        // An item of nothing but zeros is treated as a hole that no write filled.
        if (all_zero(items + i * ITEM_BYTES, ITEM_BYTES)) {
            return false;
        }
    }
    const bool partial = (get_u16(u.data + 4) & OPTION_PARTIAL) != 0;
    if (partial && s.type != MISSION) {
        return false; // fence and rally are replaced whole
    }
    HK_MissionFileOwner *owner = _owners[s.type];
    if (owner == nullptr) {
        return false; // no such store on this vehicle
    }
    const HK_MissionFileOwner::Items list{items, uint16_t(count)};
    // The list points into the upload buffer, which close() frees right after this call, so the
    // owner must copy what it keeps.
    return owner->apply_upload(list, partial, get_u16(u.data + 6));
}
