#pragma once
// HK_Filesystem_Mission: the files "@MISSION/mission.dat", "fence.dat" and
// "rally.dat", which serve the stored mission, geofence and rally points so
// a ground station can download or replace each with one file transfer.
//
// Format (little-endian): a 10-byte header {magic 0x763D, data type (0
// mission, 1 fence, 2 rally), options (bit 0: partial mission update),
// start index (partial mission upload), item count}, then one 38-byte
// MISSION_ITEM_INT payload per item in MAVLink wire order. A download
// gives type, options 0, start 0 and the count at open; items are fetched
// one by one as they are read. An upload changes nothing until close, and
// then all or nothing: the owner checks every item before it changes its
// store, so a refused upload leaves the stored items as they were.
//
// The stores come through HK_MissionFileOwner, installed per file by the
// vehicle (set_owner); a file without an owner downloads as a header with
// 0 items and refuses uploads (EINVAL at close).
//
// Calling context: the ground station's file-transfer thread. Upload
// buffers are allocated at the first write and freed at close; they never
// grow beyond 10 + 38 x the owner's capacity, so a peer cannot take the
// heap with a large count.
#include "filesystem/HK_Filesystem_Backend.hpp"
#include "filesystem/HK_MissionFileOwner.hpp"

#include <cstdint>
#include <sys/stat.h>

class HK_Filesystem_Mission : public HK_Filesystem_Backend {
public:
    enum FileType : uint8_t {
        MISSION = 0,
        FENCE = 1,
        RALLY = 2,
        NUM_TYPES = 3,
    };
    static constexpr uint8_t NUM_SLOTS = 4;
    static constexpr uint16_t MAGIC = 0x763D;
    static constexpr uint8_t HEADER_BYTES = 10;
    static constexpr uint8_t ITEM_BYTES = 38;
    // A slot untouched this long is reclaimed by the next open.
    static constexpr uint32_t IDLE_TIMEOUT_MS = 30000;
    // stat() size: nominal, the length is known only by reading.
    static constexpr uint32_t STAT_SIZE = 1048576;
    static constexpr uint16_t OPTION_PARTIAL = 1;

    HK_Filesystem_Mission() = default;
    ~HK_Filesystem_Mission() override;
    HK_Filesystem_Mission(const HK_Filesystem_Mission &) = delete;
    HK_Filesystem_Mission &operator=(const HK_Filesystem_Mission &) = delete;

    // The store behind file type (borrowed; nullptr: absent). Start-up only.
    void set_owner(FileType type, HK_MissionFileOwner *owner);

    // Opens one of the three names. A slot idle for more than 30 s is
    // reclaimed first (its upload dropped). Writing opens get an upload
    // buffer. -1 with ENOENT (other name), EBUSY (a write while another
    // slot uploads), ENFILE (no free slot).
    int open(const char *fname, int flags, bool allow_absolute_paths = false) override;
    // Closes the slot; an upload is applied. 0, or -1 with EBADF (bad slot)
    // or EINVAL (the upload was malformed or refused; nothing changed).
    int close(int fd) override;
    // Header and items from the position; 0 at the end. EBADF for a bad,
    // closed or upload slot.
    int32_t read(int fd, void *buf, uint32_t count) override;
    // Copies into the upload at the position, growing it. -1 with EBADF (no
    // upload buffer) or ENOSPC (more than the store could hold, no memory,
    // or a position beyond 32 bits).
    int32_t write(int fd, const void *buf, uint32_t count) override;
    // SEEK_SET, SEEK_CUR; SEEK_END and a SEEK_SET before the start give
    // EINVAL; other origins leave the position. Returns the position.
    int32_t lseek(int fd, int32_t offset, int whence) override;
    // A zeroed record of size STAT_SIZE; ENOENT for other names.
    int stat(const char *name, struct stat *stbuf) override;

    // The names, by type.
    static const char *file_name(FileType type);

private:
    struct Upload {
        uint8_t *data;
        uint32_t size;     // highest position written
        uint32_t capacity; // bytes allocated
        uint32_t limit;    // most bytes it may hold
    };

    struct Slot {
        bool open;
        FileType type;
        uint32_t pos;
        uint16_t count; // items at open
        uint32_t last_access_ms;
        Upload *upload; // null for a read slot
    };

    static int type_of(const char *fname);
    Slot *slot_of(int fd);
    void release(Slot &s);
    bool grow(Upload &u, uint32_t size);
    bool finish_upload(const Slot &s);
    uint16_t item_count(FileType type);

    HK_MissionFileOwner *_owners[NUM_TYPES] = {};
    Slot _slots[NUM_SLOTS] = {};
};
