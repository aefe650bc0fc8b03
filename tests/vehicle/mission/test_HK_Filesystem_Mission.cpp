// The "@MISSION/" files over the mission store: downloads, uploads that
// must change all or nothing, partial updates, the bound on the upload
// buffer, the slots and their errors. Files are built here byte by byte
// from the file format, not with the back end's own packer.
#include "tests/vehicle/mission/MissionTestHal.hpp"

#include "filesystem/HK_Filesystem.hpp"
#include "filesystem/HK_Filesystem_Mission.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/HostTools.hpp"
#include "vehicle/mission/HK_Mission.hpp"
#include "vehicle/mission/HK_MissionFileLink.hpp"
#include "tests/support/LeBytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using le_bytes::Bytes;
using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;
using le_bytes::putf;
using mission_test::world;

// One item as the file carries it.
struct Item {
    // The cases fill this struct by position, as in {16, hold, 0, 0, 0, lat, lng, 10, 3}, so a
    // field moved or inserted here shifts every value behind it.
    uint16_t command;
    float p1, p2, p3, p4;
    int32_t x, y;
    float z;
    uint8_t frame;
};

// Header {magic, type, options, start, count} and 38-byte items in the
// wire order of MISSION_ITEM_INT.
Bytes mission_file(const std::vector<Item> &items, uint16_t options = 0, uint16_t start = 0,
                   int count = -1, uint16_t type = 0)
{
    // The header fields are independent of the items, so a case can build a header that
    // contradicts its body. A count below 0, the default, stands for the real number of items;
    // passing 3 with two items makes a file that promises more than it holds.
    Bytes b;
    put16(b, 0x763D);
    put16(b, type);
    put16(b, options);
    put16(b, start);
    put16(b, uint16_t(count < 0 ? int(items.size()) : count));
    for (size_t i = 0; i < items.size(); i++) {
        const Item &it = items[i];
        putf(b, it.p1);
        putf(b, it.p2);
        putf(b, it.p3);
        putf(b, it.p4);
        put32(b, uint32_t(it.x));
        put32(b, uint32_t(it.y));
        putf(b, it.z);
        // Items are numbered from start, so the second item of a partial file with start 5 carries
        // seq 6.
        put16(b, uint16_t(start + i)); // seq
        // The command occupies offsets 30 and 31 of the item and the frame lands at 34. The
        // download test compares by these offsets, so the order of the pushes must not change.
        put16(b, it.command);
        b.push_back(0); // target system
        b.push_back(0); // target component
        b.push_back(it.frame);
        b.push_back(0); // current
        b.push_back(1); // autocontinue
        b.push_back(0); // mission type
    }
    return b;
}

// Positions are in degrees times 1e7: this is -35.3632610 degrees, and LNG0 is 149.1652300.
constexpr int32_t LAT0 = -353632610;
constexpr int32_t LNG0 = 1491652300;

Item wp(int32_t north, float hold = 0)
{
    // north is added to the latitude in units of 1e-7 degree. Giving each waypoint its own north
    // value lets a test tell afterwards which item ended up in which place.
    return {16, hold, 0, 0, 0, LAT0 + north, LNG0, 10, 3};
}
Item jump(float target, float repeat)
{
    // Param1 is the index of the item to jump to and param2 the number of repeats. The command has
    // no position, so the rest stays 0.
    return {177, target, repeat, 0, 0, 0, 0, 0, 0};
}

// The mission is built on services and the link on the mission, so they are created in that order
// and deleted in reverse. The back end and the services are plain members that survive rebuild():
// a descriptor left open or a flag left set in one case is still there in the next.
struct FileFixture : ::testing::Test {
    mission_test::FakeMissionServices services;
    HK_Mission *mission = nullptr;
    HK_MissionFileLink *link = nullptr;
    HK_Filesystem_Mission files;
    // A direct view of the mission's storage area, so that a test can compare the raw bytes
    // without going through the mission.
    StorageAccess area{StorageManager::StorageMission};

    void SetUp() override { rebuild(); }
    void TearDown() override
    {
        // The link refers to the mission, so it goes first.
        delete link;
        delete mission;
    }

    // A fresh store, mission and link, as after a boot with empty storage.
    void rebuild()
    {
        // The reset comes before init(), so that the new mission starts from the emptied storage.
        // On the first call both pointers are null and the deletes do nothing.
        world().reset();
        delete link;
        delete mission;
        mission = new HK_Mission(services);
        mission->init();
        link = new HK_MissionFileLink(*mission);
        // The back end outlives the link that was just deleted, so it must be given the new one
        // before the next open.
        files.set_owner(HK_Filesystem_Mission::MISSION, link);
    }

    // Opens, writes in chunks, closes; the close result, errno in err.
    int upload(const Bytes &b, const char *name = "mission.dat", size_t chunk = 90)
    {
        // Only the open and the writes are checked here. Whether the file is accepted is decided
        // at close, so the caller gets that result.
        const int fd = files.open(name, O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_GE(fd, 0);
        // The default chunk of 90 does not line up with the format: header and two items make 86
        // bytes, so the first write ends 4 bytes into the third item. Uploads of three items or
        // more therefore also test the joining of split items.
        for (size_t at = 0; at < b.size(); at += chunk) {
            const size_t n = std::min(chunk, b.size() - at);
            EXPECT_EQ(files.write(fd, b.data() + at, uint32_t(n)), int32_t(n)) << at;
        }
        // errno is cleared so that err can only come from close(), and it is saved at once, before
        // another call can change it.
        errno = 0;
        const int r = files.close(fd);
        err = errno;
        return r;
    }

    Bytes download(const char *name = "mission.dat", uint32_t chunk = 64)
    {
        const int fd = files.open(name, O_RDONLY);
        EXPECT_GE(fd, 0);
        Bytes out;
        std::vector<uint8_t> buf(chunk);
        for (;;) {
            const int32_t n = files.read(fd, buf.data(), chunk);
            EXPECT_GE(n, 0);
            // Both end of file and an error stop the loop. The expectation above does not leave
            // the function, so without this a failing read would loop forever.
            if (n <= 0) {
                break;
            }
            // A read may return less than a full chunk, so only the first n bytes are taken.
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(files.close(fd), 0);
        return out;
    }

    Bytes stored() const
    {
        // The whole area is read, not just the items in use, so a stray write behind the last item
        // is noticed as well.
        Bytes b(area.size());
        EXPECT_TRUE(area.read_block(b.data(), 0, area.size()));
        return b;
    }

    // A failed ASSERT only returns from this helper. The calling test is marked as failed but runs
    // on.
    void store(const std::vector<Item> &items) { ASSERT_EQ(upload(mission_file(items)), 0); }

    int err = 0;
};

TEST_F(FileFixture, EmptyMissionDownloadsAsTheHeaderAlone)
{
    // The magic 0x763D is stored low byte first, as 3D 76. Type, options, start and count follow
    // as 16-bit zeros.
    const Bytes expected{0x3D, 0x76, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(download(), expected);
}

TEST_F(FileFixture, UploadedItemsDownloadAsSent)
{
    const std::vector<Item> items{
        wp(0), wp(1000, 3), {178, 1, 3, -1, 0, 0, 0, 0, 0}, jump(1, 1), wp(2000)};
    const Bytes sent = mission_file(items);
    ASSERT_EQ(upload(sent), 0);
    EXPECT_EQ(mission->num_commands(), 5);
    // Every read size gives the same file.
    const Bytes first = download();
    // The sizes cover single bytes, a size that divides neither header nor item, one below, at and
    // above the 38-byte item, and one larger than the file of 10 + 5 x 38 = 200 bytes.
    for (uint32_t chunk : {1u, 7u, 37u, 38u, 39u, 1000u}) {
        EXPECT_EQ(download("mission.dat", chunk), first) << chunk;
    }
    ASSERT_EQ(first.size(), sent.size());
    // Header: same but for the options and start, 0 on download.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 10, sent.begin()));
    // Items 1.. match in seq, command, params, position and frame; item 0
    // is home as the AHRS has it.
    for (size_t i = 1; i < items.size(); i++) {
        // Item 2, for example, starts at 10 + 76 = 86.
        const size_t at = 10 + 38 * i;
        // The first 32 bytes hold the four params, x, y, z, seq and command. The two target bytes
        // behind them were sent as 0 and come back as 1, so they are checked apart.
        EXPECT_TRUE(std::equal(sent.begin() + at, sent.begin() + at + 32, first.begin() + at)) << i;
        EXPECT_EQ(first[at + 34], sent[at + 34]) << "frame of " << i;
        EXPECT_EQ(first[at + 32], 1) << "target system";
        EXPECT_EQ(first[at + 33], 1) << "target component";
    }
    int32_t home_lat;
    // x follows the four float params, 16 bytes into the item. memcpy avoids reading an int32_t
    // through a pointer that may be unaligned.
    memcpy(&home_lat, &first[10 + 16], 4);
    EXPECT_EQ(home_lat, services.home_loc.lat);
}

TEST_F(FileFixture, TrailingBytesShortOfAnItemAreIgnored)
{
    Bytes b = mission_file({wp(0), wp(10), wp(20)});
    b.insert(b.end(), {1, 2, 3, 4, 5});
    ASSERT_EQ(b.size(), 10u + 38 * 3 + 5);
    EXPECT_EQ(upload(b), 0);
    EXPECT_EQ(mission->num_commands(), 3);
    // Byte 8 is the low byte of the count. Four items need 10 + 152 = 162 bytes and the file has
    // 129, so the five spare bytes do not pass for an item.
    b[8] = 4; // count 4: one item short
    EXPECT_EQ(upload(b), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(mission->num_commands(), 3);
}

TEST_F(FileFixture, RefusedUploadsLeaveTheMissionAsItWas)
{
    // Four items, while the refused files carry at most three, so a file taken by mistake would
    // show in the count.
    const std::vector<Item> before{wp(0), wp(100), wp(200), wp(300)};
    struct Case {
        const char *what;
        Bytes file;
        bool armed_running;
    };
    Bytes bad_magic = mission_file({wp(0), wp(1)});
    bad_magic[0] = 0x3E;
    Bytes zero_item = mission_file({wp(0), wp(1), wp(2)});
    // This clears bytes 48 to 85, the whole of item 1 with its seq and autocontinue, and leaves
    // its neighbours intact.
    std::fill(zero_item.begin() + 10 + 38, zero_item.begin() + 10 + 76, 0);
    // Each file has one fault and is otherwise acceptable. With three items the valid indices are
    // 0 to 2, so a jump to 3 just misses. The partial file starts at 5 while the stored mission
    // ends at 3, which would leave item 4 undefined. The NaN sits in the last item, so a store
    // that wrote items while still checking them would already have changed the first two.
    const Case cases[] = {
        {"wrong magic", bad_magic, false},
        {"header only, short", Bytes{0x3D, 0x76, 0, 0}, false},
        {"count larger than the items", mission_file({wp(0), wp(1)}, 0, 0, 3), false},
        {"count smaller than the items", mission_file({wp(0), wp(1)}, 0, 0, 1), false},
        {"an all-zero item", zero_item, false},
        {"NaN param1 in the last item", mission_file({wp(0), wp(1), wp(2, NAN)}), false},
        {"unsupported frame", mission_file({wp(0), {16, 0, 0, 0, 0, LAT0, LNG0, 5, 1}}), false},
        {"unknown command", mission_file({wp(0), {9999, 0, 0, 0, 0, 0, 0, 0, 0}}), false},
        {"latitude out of range", mission_file({wp(0), {16, 0, 0, 0, 0, 900000001, 0, 0, 0}}),
         false},
        {"jump to item 0", mission_file({wp(0), wp(1), jump(0, 1)}), false},
        {"jump past the end", mission_file({wp(0), wp(1), jump(3, 1)}), false},
        {"partial upload leaving a gap", mission_file({wp(9)}, 1, 5), false},
        {"clear while armed and running", mission_file({wp(0), wp(1)}), true},
    };
    for (const Case &c : cases) {
        // Every case gets its own mission, so damage done by one cannot hide or cause a failure in
        // the next.
        rebuild();
        store(before);
        const Bytes stored_before = stored();
        // The state is set after store(), because that upload must itself be accepted. The last
        // case is refused for the state alone, as its file is sound.
        mission->set_state(c.armed_running ? HK_Mission::MISSION_RUNNING
                                           : HK_Mission::MISSION_STOPPED);
        services.is_armed = c.armed_running;
        EXPECT_EQ(upload(c.file), -1) << c.what;
        EXPECT_EQ(err, EINVAL) << c.what;
        EXPECT_EQ(mission->num_commands(), 4) << c.what;
        // The count could survive a half-done upload; the raw bytes show whether an item was
        // overwritten.
        EXPECT_EQ(stored(), stored_before) << c.what;
        // rebuild() does not renew the services, so the armed flag would otherwise reach the next
        // case.
        services.is_armed = false;
    }
}

TEST_F(FileFixture, PartialUploadsReplaceOrAppend)
{
    struct Case {
        const char *what;
        uint16_t start;
        std::vector<Item> items;
        bool ok;
        uint16_t count_after;
    };
    // The stored mission has items 0 to 5, so start 6 appends and start 7 would leave item 6
    // undefined. Jump targets are judged against the mission as it will be: a jump to 7 is valid
    // when items 6 to 8 arrive together, but a jump to 6 is not when the count stays at six.
    const Case cases[] = {
        {"replace items 2 and 3", 2, {wp(5002), wp(5003)}, true, 6},
        {"append at the end", 6, {wp(5006), wp(5007)}, true, 8},
        {"replace the last and append one", 5, {wp(5005), wp(5006)}, true, 7},
        {"gap after the end", 7, {wp(5007)}, false, 6},
        // The target lies beyond this upload but inside the mission.
        {"jump into the kept items", 1, {jump(5, 2)}, true, 6},
        {"jump to an item the upload appends", 6, {wp(5006), jump(7, 1), wp(5008)}, true, 9},
        {"jump beyond the mission", 2, {jump(6, 1)}, false, 6},
    };
    for (const Case &c : cases) {
        rebuild();
        store({wp(0), wp(1), wp(2), wp(3), wp(4), wp(5)});
        // Option 1 marks the file as partial, which keeps the items outside its range.
        EXPECT_EQ(upload(mission_file(c.items, 1, c.start)) == 0, c.ok) << c.what;
        EXPECT_EQ(mission->num_commands(), c.count_after) << c.what;
        for (uint16_t i = 0; i < mission->num_commands(); i++) {
            HK_Mission::Mission_Command cmd;
            ASSERT_TRUE(mission->read_cmd_from_storage(i, cmd));
            // With start 2 and two items this holds for 2 and 3. After a refusal it holds for
            // none, so all the old items are checked.
            const bool replaced = c.ok && i >= c.start && i < c.start + c.items.size();
            if (i == 0 || !replaced) {
                if (i > 0) {
                    // Item i was stored with latitude LAT0 + i and the replacements use 5000 and
                    // up, so the two cannot be confused. Item 0 is left out because it reads back
                    // as home.
                    EXPECT_EQ(cmd.location.lat, LAT0 + i) << c.what << " kept " << i;
                }
                continue;
            }
            const Item &it = c.items[i - c.start];
            EXPECT_EQ(cmd.id, it.command) << c.what << " " << i;
            // A jump has no position, so only its id is compared.
            if (it.command == 16) {
                EXPECT_EQ(cmd.location.lat, it.x) << c.what << " " << i;
            }
        }
    }
}

TEST_F(FileFixture, UploadBufferIsBoundByTheCapacity)
{
    // 308 items fit: 10 + 38 x 308 bytes.
    const uint32_t limit = 10 + 38 * 308;
    struct Case {
        const char *what;
        uint16_t header_count;
        uint32_t write_at;
        uint32_t write_len;
        int expected_errno; // 0: accepted
    };
    // 0xFFFF means that the count is not known yet, so only the write position limits the upload,
    // whereas 65534 is taken as a real count. Writing 38 bytes at limit - 38 ends exactly at the
    // limit and 39 go one past it. In the last case 0x7FFFFF00 + 512 exceeds the signed 32-bit
    // range, so a bound computed in int32_t would not hold.
    const Case cases[] = {
        {"header announcing a full store", 308, 0, 10, 0},
        {"header announcing one more", 309, 0, 10, ENOSPC},
        {"header announcing 65534", 65534, 0, 10, ENOSPC},
        {"unknown count, writing to the limit", 0xFFFF, limit - 38, 38, 0},
        {"unknown count, one byte past the limit", 0xFFFF, limit - 38, 39, ENOSPC},
        {"a write far beyond", 3, 0x7FFFFF00u, 512, ENOSPC},
    };
    for (const Case &c : cases) {
        const int fd = files.open("mission.dat", O_WRONLY);
        ASSERT_GE(fd, 0);
        Bytes header = mission_file({}, 0, 0, c.header_count);
        Bytes data(c.write_len, 0x11);
        errno = 0;
        int32_t r;
        // Position 0 stands for the header itself being the write under test. The other cases
        // first send a header and then seek.
        if (c.write_at == 0) {
            r = files.write(fd, header.data(), uint32_t(header.size()));
        } else {
            ASSERT_EQ(files.write(fd, header.data(), 10), 10) << c.what;
            // Seeking past the received data succeeds; the bound applies to the write.
            ASSERT_EQ(files.lseek(fd, int32_t(c.write_at), SEEK_SET), int32_t(c.write_at));
            r = files.write(fd, data.data(), c.write_len);
        }
        EXPECT_EQ(r, c.expected_errno == 0 ? int32_t(c.write_len) : -1) << c.what;
        EXPECT_EQ(errno, c.expected_errno) << c.what;
        (void)files.close(fd);
    }
    // The announced count is checked at the first write.
    const int fd = files.open("mission.dat", O_WRONLY);
    Bytes header = mission_file({}, 0, 0, 309);
    errno = 0;
    EXPECT_EQ(files.write(fd, header.data(), 10), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(files.close(fd), -1) << "nothing was received";
}

TEST_F(FileFixture, OneUploadAtATime)
{
    // This upload stays open throughout and holds one slot.
    const int up = files.open("mission.dat", O_WRONLY);
    ASSERT_GE(up, 0);
    errno = 0;
    EXPECT_EQ(files.open("mission.dat", O_WRONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    // Another file name does not help, and opening for reading and writing counts as an upload
    // too.
    EXPECT_EQ(files.open("fence.dat", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    // Downloads still open until the slots run out.
    int readers[3];
    // Three readers and the upload fill the four slots, so the next open gets ENFILE instead of
    // EBUSY.
    for (int &r : readers) {
        r = files.open("mission.dat", O_RDONLY);
        EXPECT_GE(r, 0);
    }
    errno = 0;
    EXPECT_EQ(files.open("mission.dat", O_RDONLY), -1);
    EXPECT_EQ(errno, ENFILE);
    for (int r : readers) {
        EXPECT_EQ(files.close(r), 0);
    }
    (void)files.close(up);
}

TEST_F(FileFixture, IdleSlotsAreReclaimed)
{
    struct Case {
        uint32_t idle_ms;
        bool reclaimed;
    };
    // A slot must be idle for more than 30000 ms; at exactly 30000 it is still held.
    const Case cases[] = {{29999, false}, {30000, false}, {30001, true}, {31000, true}};
    for (const Case &c : cases) {
        world().now_ms = 1000;
        const int up = files.open("mission.dat", O_WRONLY);
        ASSERT_GE(up, 0);
        Bytes b = mission_file({wp(0), wp(1)});
        // Twenty bytes are the header and 10 bytes of the first item, so this upload can never be
        // complete.
        ASSERT_EQ(files.write(up, b.data(), 20), 20);
        world().now_ms = 1000 + c.idle_ms;
        // The reclaiming happens within this open, which finds the only upload slot either busy or
        // expired.
        const int next = files.open("mission.dat", O_WRONLY);
        EXPECT_EQ(next >= 0, c.reclaimed) << c.idle_ms;
        if (next >= 0) {
            // A fresh, empty upload in the reclaimed slot.
            EXPECT_EQ(files.lseek(next, 0, SEEK_CUR), 0);
            // Closing an upload that received nothing fails. The old descriptor is not closed
            // here, since its slot now belongs to next.
            EXPECT_EQ(files.close(next), -1);
        } else {
            EXPECT_EQ(files.close(up), -1) << "a partial upload fails";
        }
        EXPECT_EQ(mission->num_commands(), 0);
    }
}

TEST_F(FileFixture, ErrorsOfTheFileCalls)
{
    errno = 0;
    EXPECT_EQ(files.open("missions.dat", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_EQ(files.stat("rally.dat", &st), 0);
    // The reported size is a fixed figure and not the length of the contents: a download of this
    // file is just a 10-byte header.
    EXPECT_EQ(st.st_size, 1048576);
    errno = 0;
    EXPECT_EQ(files.stat("other", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    const int rd = files.open("mission.dat", O_RDONLY);
    uint8_t buf[8] = {};
    errno = 0;
    EXPECT_EQ(files.write(rd, buf, 8), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(files.lseek(rd, 0, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(files.lseek(rd, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(files.lseek(rd, 4, SEEK_SET), 4);
    EXPECT_EQ(files.lseek(rd, 2, SEEK_CUR), 6);
    // The seeks led to 4 and then to 6, so 4 of the 10 header bytes remain and the read comes back
    // short.
    EXPECT_EQ(files.read(rd, buf, 8), 4) << "the rest of the header";
    EXPECT_EQ(files.close(rd), 0);

    const int wr = files.open("mission.dat", O_WRONLY);
    errno = 0;
    EXPECT_EQ(files.read(wr, buf, 8), -1);
    EXPECT_EQ(errno, EBADF);
    (void)files.close(wr);

    // rd was valid once but has been closed; the others were never handed out by this test.
    for (int fd : {-1, 4, 255, rd}) {
        errno = 0;
        EXPECT_EQ(files.close(fd), -1) << fd;
        EXPECT_EQ(errno, EBADF) << fd;
        EXPECT_EQ(files.read(fd, buf, 1), -1) << fd;
    }
}

TEST_F(FileFixture, FilesWithoutAStore)
{
    struct Case {
        const char *name;
        uint8_t type;
    };
    const Case cases[] = {{"fence.dat", 1}, {"rally.dat", 2}};
    for (const Case &c : cases) {
        // The type is the second header field, so its low byte is at offset 2.
        const Bytes expected{0x3D, 0x76, c.type, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(download(c.name), expected) << c.name;
        EXPECT_EQ(upload(mission_file({}, 0, 0, 0, c.type), c.name), -1) << c.name;
        EXPECT_EQ(err, EINVAL) << c.name;
        // A partial upload with no items is refused as well, although it would change nothing.
        EXPECT_EQ(upload(mission_file({}, 1, 0, 0, c.type), c.name), -1) << c.name << " partial";
    }
}

TEST_F(FileFixture, ReachedThroughTheFileSystem)
{
    HK::FS().install_backend(HK_Filesystem::MISSION, &files);
    // The upload goes straight to the back end; only the download below takes the "@MISSION/"
    // route.
    store({wp(0), wp(1)});
    const int fd = HK::FS().open("@MISSION/mission.dat", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Exactly the size of the file, so the first read takes all of it and the second must report
    // the end with 0.
    uint8_t buf[10 + 2 * 38];
    EXPECT_EQ(HK::FS().read(fd, buf, sizeof(buf)), int32_t(sizeof(buf)));
    EXPECT_EQ(buf[8], 2);
    EXPECT_EQ(HK::FS().read(fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(HK::FS().close(fd), 0);
    // The file system would otherwise keep a pointer to a member that dies with this fixture.
    HK::FS().install_backend(HK_Filesystem::MISSION, nullptr);
}

} // namespace

namespace {

// The converter tool is written from the file format and the message
// layout, apart from this code: a file it encodes must upload, and the
// download must decode to the same text.
TEST_F(FileFixture, ConverterToolFilesRoundTrip)
{
    const std::string dir = testing::TempDir();
    const std::string txt = dir + "/hk_mission_in.txt";
    const std::string dat = dir + "/hk_mission.dat";
    const std::string back_dat = dir + "/hk_mission_back.dat";
    const std::string back_txt = dir + "/hk_mission_back.txt";
    // Line 0 is the fixture's home, as a download reports it.
    const std::string text = "QGC WPL 110\n"
                             "0\t0\t0\t16\t0\t0\t0\t0\t-35.3632610\t149.1652300\t584\t1\n"
                             "1\t0\t3\t16\t3\t0\t0\t0\t-35.3629910\t149.1652300\t10\t1\n"
                             "2\t0\t0\t178\t1\t3\t-1\t0\t0.0000000\t0.0000000\t0\t1\n"
                             "3\t0\t3\t18\t0.5\t0\t-1000\t1\t-35.3629910\t149.1655600\t-100\t1\n"
                             "4\t0\t0\t203\t1\t0\t0\t1\t0.0000000\t0.0000000\t0\t1\n"
                             "5\t0\t0\t177\t1\t2\t0\t0\t0.0000000\t0.0000000\t0\t1\n";
    FILE *f = fopen(txt.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    const std::string tool = std::string("python3 ") + HK_SOURCE_DIR + "/tools/hk_mission.py";
    std::string out;
    ASSERT_EQ(host_tools::run(tool + " encode " + txt + " " + dat, out), 0) << out;

    Bytes file;
    f = fopen(dat.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // c is an int so that a data byte of 0xFF stays distinct from EOF.
    for (int c; (c = fgetc(f)) != EOF;) {
        file.push_back(uint8_t(c));
    }
    fclose(f);
    ASSERT_EQ(upload(file), 0);
    EXPECT_EQ(mission->num_commands(), 6);

    const Bytes back = download();
    f = fopen(back_dat.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(back.data(), 1, back.size(), f);
    fclose(f);
    ASSERT_EQ(host_tools::run(tool + " decode " + back_dat + " " + back_txt, out), 0) << out;
    std::string decoded;
    f = fopen(back_txt.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (int c; (c = fgetc(f)) != EOF;) {
        decoded.push_back(char(c));
    }
    fclose(f);
    // The comparison covers number formatting too, so the input must be written just as the tool
    // prints it.
    EXPECT_EQ(decoded, text);
}

} // namespace
