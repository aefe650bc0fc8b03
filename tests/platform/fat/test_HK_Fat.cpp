/*
 * Runs the FAT layer against a real image file and checks the results from two sides: through the
 * layer's own calls and, where the host has them, with fsck.fat and mtools. The fixture gives each
 * of its tests a freshly formatted, mounted volume, and its helpers write, read and list files so
 * that a test can compare whole contents. Host tools that change the image run only while the
 * volume is unmounted, because a mounted volume keeps state in memory. Faults are injected through
 * the fixture's FileDisk, which the disk callbacks reach through a static pointer.
 */
#include "FileDisk.hpp"
#include "tests/support/HostTools.hpp"

#include "platform/fat/HK_Fat.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t CARD_SECTORS = 131072; // 64 MiB: the smallest FAT32 with 512-byte clusters

// A freshly formatted and mounted 64 MiB card image.
class FatFixture : public ::testing::Test {
protected:
    // The order matters: the FileDisk must be current before f_mkfs, which reaches the disk
    // through the callbacks, and the volume must be formatted before it can be mounted.
    void SetUp() override
    {
        // The process id and the test name keep images apart when several tests run at the same
        // time.
        _image = ::testing::TempDir() + "hk_fat_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        disk.reset(new FileDisk(_image, CARD_SECTORS));
        BYTE work[FF_SECTOR_SIZE];
        ASSERT_EQ(f_mkfs("0:", nullptr, work, sizeof(work)), FR_OK);
        // The last argument, 1, mounts at once instead of on first access, so a bad volume fails
        // here and not in the middle of a test.
        ASSERT_EQ(f_mount(&fs, "/", 1), FR_OK);
    }

    // Undoes SetUp in reverse: the volume is unmounted while its disk still exists, then the image
    // is closed and deleted. Tests that have already unmounted simply do it a second time.
    void TearDown() override
    {
        f_mount(nullptr, "/", 0);
        disk.reset();
        unlink(_image.c_str());
    }

    // Reproducible pseudo-random bytes from a linear congruential generator whose 32-bit state
    // wraps by design. The same size and seed give the same bytes, so a test can rebuild the
    // expected content instead of keeping it. Bits 16 to 23 are used because the low bits of such
    // a generator repeat with short periods.
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            v[i] = uint8_t(seed >> 16);
        }
        return v;
    }

    // Writes a whole file in one f_write and folds the open, write and close results into one. The
    // file is closed even when the write failed, so that it does not stay locked, and the write's
    // error takes precedence over the one from closing.
    FRESULT write_file(const char *path, const std::vector<uint8_t> &data,
                       BYTE mode = FA_WRITE | FA_CREATE_ALWAYS)
    {
        FIL f;
        FRESULT res = f_open(&f, path, mode);
        if (res != FR_OK) {
            return res;
        }
        UINT bw = 0;
        res = data.empty() ? FR_OK : f_write(&f, data.data(), UINT(data.size()), &bw);
        const FRESULT closed = f_close(&f);
        // On a full volume f_write returns FR_OK with a short count, so a short write is turned
        // into an error here.
        if (res == FR_OK && bw != data.size()) {
            res = FR_DENIED;
        }
        return res != FR_OK ? res : closed;
    }

    // Reads until f_read succeeds with zero bytes, which marks the end of the file. After an error
    // the bytes read so far are returned, so callers check res as well as the data.
    std::vector<uint8_t> read_file(const char *path, FRESULT &res)
    {
        FIL f;
        std::vector<uint8_t> out;
        res = f_open(&f, path, FA_READ);
        if (res != FR_OK) {
            return out;
        }
        // 700 is not a multiple of the 512-byte sector, so successive reads start and end in the
        // middle of sectors.
        uint8_t buf[700];
        for (;;) {
            UINT br = 0;
            res = f_read(&f, buf, sizeof(buf), &br);
            if (res != FR_OK || br == 0) {
                break;
            }
            out.insert(out.end(), buf, buf + br);
        }
        f_close(&f);
        return out;
    }

    // Collects the bare names in a directory, without their path. A directory that cannot be
    // opened gives an empty list too.
    std::vector<std::string> list(const char *path)
    {
        std::vector<std::string> names;
        FF_DIR d;
        if (f_opendir(&d, path) != FR_OK) {
            return names;
        }
        FILINFO fi;
        // The end of a directory is reported as FR_OK with an empty name, not as an error.
        while (f_readdir(&d, &fi) == FR_OK && fi.fname[0] != 0) {
            names.push_back(fi.fname);
        }
        f_closedir(&d);
        return names;
    }

    // fsck.fat -n finds nothing to repair.
    void expect_clean()
    {
        std::string out;
        bool skipped;
        // The checker reads the image file directly, so what the layer has not yet written to the
        // disk is not seen. Callers close their files first.
        const int rc = host_tools::fsck(_image, out, skipped);
        if (skipped) {
            GTEST_LOG_(INFO) << "fsck.fat not installed: image check skipped";
            return;
        }
        EXPECT_EQ(rc, 0) << out;
    }

    std::string _image;
    std::unique_ptr<FileDisk> disk;
    // The layer works on this object for as long as the volume is mounted, so it has to outlive
    // the mount; TearDown unmounts before it goes away.
    FATFS fs;
};

} // namespace

TEST_F(FatFixture, FreshVolumeIsCleanFat32)
{
    // 3 is FatFs's code for FAT32.
    EXPECT_EQ(fs.fs_type, 3);
    EXPECT_EQ(fs.csize, 1);
    DWORD free_clusters = 0;
    FATFS *vol = nullptr;
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    EXPECT_EQ(vol, &fs);
    // n_fatent is the number of clusters plus 2, as the first two FAT entries describe no cluster.
    // Subtracting 3 thus leaves all clusters but the one that holds the root directory.
    EXPECT_EQ(free_clusters, fs.n_fatent - 3); // all but the root directory
    // The FAT type follows from the cluster count alone: below 65525 clusters a volume counts as
    // FAT16 or FAT12.
    EXPECT_GE(fs.n_fatent - 2, 65525u);
    EXPECT_TRUE(list("/").empty());
    expect_clean();
}

// Files of sizes around the sector and cluster edges come back byte for
// byte, in the firmware and when copied out with mcopy.
TEST_F(FatFixture, FilesRoundTripAndCopyOutIdentically)
{
    struct Case {
        const char *path;
        size_t size;
    };
    const Case cases[] = {
        {"/empty.txt", 0},
        {"/one.bin", 1},
        {"/SECTOR.BIN", 512},
        {"/sector_plus_one.bin", 513},
        {"/HKV/LOGS/00000001.BIN", 100000},
        {"/HKV/a name with blanks and a long tail.dat", 4097},
    };
    // Opening a file does not create the directories above it, so they are made first, the parent
    // before the child.
    ASSERT_EQ(f_mkdir("/HKV"), FR_OK);
    ASSERT_EQ(f_mkdir("/HKV/LOGS"), FR_OK);
    uint32_t seed = 1;
    for (const Case &c : cases) {
        ASSERT_EQ(write_file(c.path, pattern(c.size, seed++)), FR_OK) << c.path;
    }
    // Each pass restarts the seed at 1 and walks the cases in the same order, so each file is
    // compared with the pattern it was written with.
    seed = 1;
    for (const Case &c : cases) {
        FRESULT res;
        EXPECT_EQ(read_file(c.path, res), pattern(c.size, seed++)) << c.path;
        EXPECT_EQ(res, FR_OK);
        FILINFO fi;
        ASSERT_EQ(f_stat(c.path, &fi), FR_OK) << c.path;
        EXPECT_EQ(fi.fsize, c.size);
        // The name must come back exactly as it was created, upper and lower case included.
        EXPECT_EQ(std::string(fi.fname), std::string(strrchr(c.path, '/') + 1));
        EXPECT_EQ(fi.fattrib & AM_DIR, 0);
    }
    // Unmounted before fsck.fat and mcopy look at the image, so that they see its final state.
    f_mount(nullptr, "/", 0);
    expect_clean();

    const std::string mcopy = host_tools::mtools("mcopy");
    if (mcopy.empty()) {
        // Only the copy-out part is lost by skipping here; the checks above have already run.
        GTEST_SKIP() << "mtools not installed: copy-out check skipped";
    }
    seed = 1;
    for (const Case &c : cases) {
        const std::string out = _image + ".out";
        std::string log;
        // Inside the image '::' stands for mtools' drive given by -i. The quotes keep names with
        // blanks in one argument, and -n stops mcopy from asking before it overwrites.
        ASSERT_EQ(host_tools::run(
                      mcopy + " -n -i '" + _image + "' '::" + c.path + "' '" + out + "'", log),
                  0)
            << c.path << ": " << log;
        std::ifstream in(out, std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        EXPECT_EQ(got, pattern(c.size, seed++)) << c.path;
        unlink(out.c_str());
    }
}

// Files put on the card by another system (mtools) are found by their long
// names and read back intact; names differing only in case are one name.
TEST_F(FatFixture, ReadsFilesWrittenByOtherSystems)
{
    const std::string mcopy = host_tools::mtools("mcopy");
    const std::string mmd = host_tools::mtools("mmd");
    if (mcopy.empty() || mmd.empty()) {
        GTEST_SKIP() << "mtools not installed";
    }
    // mtools is about to change the image behind the layer's back. A volume left mounted could go
    // on using sectors and free-space data from before the change, so it is unmounted here and
    // mounted again afterwards.
    f_mount(nullptr, "/", 0);
    const std::string src = _image + ".src";
    const std::vector<uint8_t> data = pattern(3000, 7);
    {
        // The inner scope closes the stream, which flushes the data to the file before mcopy reads
        // it.
        std::ofstream o(src, std::ios::binary);
        o.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }
    std::string log;
    ASSERT_EQ(host_tools::run(mmd + " -i '" + _image + "' ::/Mixed_Case_Directory", log), 0) << log;
    ASSERT_EQ(host_tools::run(mcopy + " -i '" + _image + "' '" + src +
                                  "' '::/Mixed_Case_Directory/parameters backup.parm'",
                              log),
              0)
        << log;
    ASSERT_EQ(host_tools::run(mcopy + " -i '" + _image + "' '" + src + "' ::/short.txt", log), 0)
        << log;
    unlink(src.c_str());
    ASSERT_EQ(f_mount(&fs, "/", 1), FR_OK);
    // Each file is opened by its stored name and again in upper case; both spellings must lead to
    // the same data.
    for (const char *path :
         {"/Mixed_Case_Directory/parameters backup.parm",
          "/MIXED_CASE_DIRECTORY/PARAMETERS BACKUP.PARM", "/short.txt", "/SHORT.TXT"}) {
        FRESULT res;
        EXPECT_EQ(read_file(path, res), data) << path;
        EXPECT_EQ(res, FR_OK) << path;
    }
    const std::vector<std::string> top = list("/");
    // Compared as sets, because the order of directory entries is not part of what is tested. The
    // names are expected in the case mtools stored them.
    EXPECT_EQ(std::set<std::string>(top.begin(), top.end()),
              (std::set<std::string>{"Mixed_Case_Directory", "short.txt"}));
}

// Names that could climb out of a directory, or that FAT cannot hold, are
// refused before anything is written.
TEST_F(FatFixture, RefusesBadNames)
{
    ASSERT_EQ(f_mkdir("/HKV"), FR_OK);
    // One character more than the 255 that a long file name can have.
    const std::string too_long = "/HKV/" + std::string(256, 'x');
    // Both components are short enough by themselves, but the whole path has 5 + 200 + 1 + 60 =
    // 266 characters, so it is the path length that is refused.
    const std::string path_too_long = "/HKV/" + std::string(200, 'y') + "/" + std::string(60, 'z');
    struct Case {
        std::string path;
        FRESULT open_result;
        FRESULT mkdir_result;
    };
    // The two calls can differ for the same path. An existing directory is no file to open
    // (FR_NO_FILE), yet its name is taken for f_mkdir (FR_EXIST). The root has no name that could
    // be opened, but it exists as well.
    const Case cases[] = {
        {"/HKV/../escape.txt", FR_INVALID_NAME, FR_INVALID_NAME},
        {"/../escape.txt", FR_INVALID_NAME, FR_INVALID_NAME},
        {"..", FR_INVALID_NAME, FR_INVALID_NAME},
        {too_long, FR_INVALID_NAME, FR_INVALID_NAME},
        {path_too_long, FR_INVALID_NAME, FR_INVALID_NAME},
        {"/HKV/what?.txt", FR_INVALID_NAME, FR_INVALID_NAME},
        {"/missing/dir/file.txt", FR_NO_PATH, FR_NO_PATH},
        {"/HKV", FR_NO_FILE, FR_EXIST},
        {"/", FR_INVALID_NAME, FR_EXIST},
        {"2:/x", FR_INVALID_DRIVE, FR_INVALID_DRIVE},
    };
    for (const Case &c : cases) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path.c_str(), FA_WRITE | FA_CREATE_ALWAYS), c.open_result) << c.path;
        EXPECT_EQ(f_mkdir(c.path.c_str()), c.mkdir_result) << c.path;
    }
    // After all the refused calls only the directory made at the start may exist, and it must
    // still be empty.
    EXPECT_EQ(list("/"), std::vector<std::string>{"HKV"});
    EXPECT_TRUE(list("/HKV").empty());
    expect_clean();
}

TEST_F(FatFixture, OpenModes)
{
    ASSERT_EQ(write_file("/f.txt", {'a', 'b', 'c'}), FR_OK);
    struct Case {
        BYTE mode;
        const char *write;
        const char *expect;
    };
    // The cases build on each other, so their order matters: the file goes from abc to Xbc, Y, YZ
    // and finally WZ.
    const Case cases[] = {
        {FA_WRITE | FA_OPEN_ALWAYS, "X", "Xbc"}, // kept, written from the start
        {FA_WRITE | FA_CREATE_ALWAYS, "Y", "Y"}, // emptied
        {FA_WRITE | FA_OPEN_APPEND, "Z", "YZ"},  // appended
        {FA_READ | FA_WRITE | FA_OPEN_EXISTING, "W", "WZ"},
    };
    for (const Case &c : cases) {
        FIL f;
        ASSERT_EQ(f_open(&f, "/f.txt", c.mode), FR_OK);
        // FA_OPEN_APPEND consists of more than one bit and shares one with FA_OPEN_ALWAYS, so the
        // whole value is compared; testing for any common bit would match the first case too.
        if ((c.mode & FA_OPEN_APPEND) == FA_OPEN_APPEND) {
            // Puts the position at the end, so that Z lands after Y and does not replace it.
            ASSERT_EQ(f_lseek(&f, f.fsize), FR_OK);
        }
        UINT bw;
        ASSERT_EQ(f_write(&f, c.write, UINT(strlen(c.write)), &bw), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        FRESULT res;
        const std::vector<uint8_t> got = read_file("/f.txt", res);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expect) << int(c.mode);
    }
    FIL f;
    EXPECT_EQ(f_open(&f, "/nope.txt", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "/f.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    ASSERT_EQ(f_open(&f, "/f.txt", FA_READ), FR_OK);
    UINT n;
    // The mode given at opening decides: a file opened for reading refuses writes even though the
    // volume is writable.
    EXPECT_EQ(f_write(&f, "q", 1, &n), FR_DENIED);
    f_close(&f);
    expect_clean();
}

// Seeking past the end of a writable file grows it with zeros; a read-only
// file stops at its size.
TEST_F(FatFixture, SeekPastTheEnd)
{
    ASSERT_EQ(write_file("/s.bin", pattern(100, 3)), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/s.bin", FA_READ), FR_OK);
    // The seek itself succeeds, but the position is held at the file's 100 bytes.
    EXPECT_EQ(f_lseek(&f, 5000), FR_OK);
    EXPECT_EQ(f.fptr, 100u);
    f_close(&f);
    ASSERT_EQ(f_open(&f, "/s.bin", FA_READ | FA_WRITE), FR_OK);
    ASSERT_EQ(f_lseek(&f, 2000), FR_OK);
    EXPECT_EQ(f.fptr, 2000u);
    EXPECT_EQ(f.fsize, 2000u);
    ASSERT_EQ(f_close(&f), FR_OK);
    FRESULT res;
    std::vector<uint8_t> expect = pattern(100, 3);
    // The 1900 bytes between the old end and the new one must read as zeros, not as whatever the
    // clusters held before.
    expect.resize(2000, 0);
    EXPECT_EQ(read_file("/s.bin", res), expect);
    expect_clean();
}

// A growth the volume cannot hold fails and is undone: the size, the
// position and the free clusters are as before.
TEST_F(FatFixture, FailedGrowthLeavesTheFileAsItWas)
{
    DWORD free_clusters;
    FATFS *vol;
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    // The arithmetic below treats one cluster as one sector, so the test stops if the format ever
    // chooses larger clusters.
    ASSERT_EQ(vol->csize, 1) << "the image's clusters are one sector";
    ASSERT_EQ(write_file("/s.bin", pattern(100, 3)), FR_OK);
    // Counted again because /s.bin has just taken a cluster.
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    // Leave ten clusters free.
    FIL fill;
    ASSERT_EQ(f_open(&fill, "/fill.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    // Filling all but ten clusters with whole sectors makes the remaining space exact. The last
    // chunk is cut to what is left, so the loop ends at zero without wrapping below it.
    uint64_t left = (uint64_t(free_clusters) - 10) * FF_SECTOR_SIZE;
    while (left > 0) {
        UINT bw = 0;
        const UINT n = UINT(left < chunk.size() ? left : chunk.size());
        ASSERT_EQ(f_write(&fill, chunk.data(), n, &bw), FR_OK);
        ASSERT_EQ(bw, n);
        left -= n;
    }
    ASSERT_EQ(f_close(&fill), FR_OK);
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    // Also shows that creating the file cost no further cluster: its entry fitted into the root
    // directory's existing one.
    ASSERT_EQ(free_clusters, 10u);

    FIL f;
    ASSERT_EQ(f_open(&f, "/s.bin", FA_READ | FA_WRITE), FR_OK);
    // A position that is neither the start nor the end, so that the check after the failed seek
    // can tell a restored position from a reset one.
    ASSERT_EQ(f_lseek(&f, 50), FR_OK);
    // 100 bytes use one cluster; 20 more would need 21.
    EXPECT_EQ(f_lseek(&f, 100 + 20 * FF_SECTOR_SIZE), FR_DENIED);
    EXPECT_EQ(f.fsize, 100u);
    EXPECT_EQ(f.fptr, 50u);
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    // Clusters taken before the space ran out must have been given back, or the count would be
    // below ten.
    EXPECT_EQ(free_clusters, 10u);
    // What fits still grows.
    EXPECT_EQ(f_lseek(&f, 100 + 5 * FF_SECTOR_SIZE), FR_OK);
    // The new size is 2660 bytes, which needs six clusters: the one the file had and five of the
    // ten that are free.
    EXPECT_EQ(f.fsize, 100u + 5 * FF_SECTOR_SIZE);
    ASSERT_EQ(f_close(&f), FR_OK);
    FRESULT res;
    std::vector<uint8_t> expect = pattern(100, 3);
    expect.resize(100 + 5 * FF_SECTOR_SIZE, 0);
    EXPECT_EQ(read_file("/s.bin", res), expect);
    ASSERT_EQ(f_unlink("/fill.bin"), FR_OK);
    f_mount(nullptr, "/", 0);
    expect_clean();
}

// A file that is open cannot be removed, renamed or emptied under its
// FIL, nor opened by a second writer while a writer has it, whichever of
// its names is used; once closed it can.
TEST_F(FatFixture, OpenFilesCannotBeRemovedRenamedOrEmptied)
{
    ASSERT_EQ(write_file("/Long Name.bin", pattern(700, 1)), FR_OK);
    ASSERT_EQ(write_file("/SHORT.BIN", pattern(300, 2)), FR_OK);
    struct Case {
        const char *open_as;
        const char *other_name; // the same file by another spelling
        BYTE mode;
    };
    // The other names cover a different case, the generated 8.3 alias (LONGNA~1.BIN) and an
    // explicit drive prefix. Locking has to recognise the file itself, as comparing path strings
    // would miss all of these.
    const Case cases[] = {
        {"/Long Name.bin", "/LONG NAME.BIN", FA_WRITE},
        {"/Long Name.bin", "/LONGNA~1.BIN", FA_READ},
        {"/SHORT.BIN", "/short.bin", FA_READ | FA_WRITE},
        {"/SHORT.BIN", "0:/SHORT.BIN", FA_READ},
    };
    for (const Case &c : cases) {
        FIL f;
        ASSERT_EQ(f_open(&f, c.open_as, c.mode), FR_OK) << c.open_as;
        EXPECT_EQ(f_unlink(c.other_name), FR_LOCKED) << c.other_name;
        EXPECT_EQ(f_rename(c.other_name, "/moved.bin"), FR_LOCKED) << c.other_name;
        FIL g;
        // FA_CREATE_ALWAYS would empty the file, so it is refused even when f has it open only for
        // reading.
        EXPECT_EQ(f_open(&g, c.other_name, FA_WRITE | FA_CREATE_ALWAYS), FR_LOCKED) << c.other_name;
        ASSERT_EQ(f_open(&g, c.other_name, FA_READ), FR_OK) << "reading beside it is allowed";
        EXPECT_EQ(f_close(&g), FR_OK);
        // A second writer only beside a reader.
        const FRESULT second = f_open(&g, c.other_name, FA_WRITE);
        // The first and third cases hold the file for writing, so the second writer is locked out.
        // The other two only read, so it is let in.
        EXPECT_EQ(second, (c.mode & FA_WRITE) != 0 ? FR_LOCKED : FR_OK) << c.other_name;
        // g is closed only if it was opened. Left open, it would keep the file locked for the
        // checks that follow.
        if (second == FR_OK) {
            EXPECT_EQ(f_close(&g), FR_OK);
        }
        // Closing g must release only g's own hold on the file, not the one that f still has.
        EXPECT_EQ(f_unlink(c.other_name), FR_LOCKED) << "still open in f";
        EXPECT_EQ(f_close(&f), FR_OK);
    }
    FRESULT res;
    // None of the refused calls may have touched the data, and with the last FIL closed the rename
    // and removal now go through.
    EXPECT_EQ(read_file("/Long Name.bin", res), pattern(700, 1));
    EXPECT_EQ(f_rename("/Long Name.bin", "/moved.bin"), FR_OK);
    EXPECT_EQ(f_unlink("/SHORT.BIN"), FR_OK);
    EXPECT_EQ(read_file("/moved.bin", res), pattern(700, 1));
    f_mount(nullptr, "/", 0);
    expect_clean();
}

// Sixteen files may be open at once; a seventeenth is refused before it is
// created, and closing one makes room.
TEST_F(FatFixture, SeventeenthOpenFileIsRefusedBeforeItIsMade)
{
    FIL files[17];
    char name[32];
    for (int i = 0; i < 16; i++) {
        snprintf(name, sizeof(name), "/open%02d.bin", i);
        ASSERT_EQ(f_open(&files[i], name, FA_WRITE | FA_CREATE_NEW), FR_OK) << name;
    }
    // The name is new and the volume has room, so only the limit on open files can cause this
    // refusal.
    EXPECT_EQ(f_open(&files[16], "/open16.bin", FA_WRITE | FA_CREATE_NEW), FR_TOO_MANY_OPEN_FILES);
    FILINFO fi;
    // A file made before the limit was checked would leave an empty entry behind, which f_stat
    // would find.
    EXPECT_EQ(f_stat("/open16.bin", &fi), FR_NO_FILE);
    ASSERT_EQ(f_close(&files[3]), FR_OK);
    ASSERT_EQ(f_open(&files[16], "/open16.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    for (int i = 0; i < 17; i++) {
        // files[3] was closed above to make room, so it is left out here.
        if (i != 3) {
            EXPECT_EQ(f_close(&files[i]), FR_OK) << i;
        }
    }
    f_mount(nullptr, "/", 0);
    expect_clean();
}

// Directories grow past one cluster; removal, renames and moves keep the
// volume consistent and the free count exact.
TEST_F(FatFixture, DirectoriesRenamesAndFreeSpace)
{
    DWORD free_start;
    FATFS *vol;
    ASSERT_EQ(f_getfree("/", &free_start, &vol), FR_OK);
    ASSERT_EQ(f_mkdir("/HKV"), FR_OK);
    ASSERT_EQ(f_mkdir("/HKV/STRG_BAK"), FR_OK);
    std::set<std::string> expect;
    // A directory entry takes 32 bytes, so a 512-byte cluster holds 16. Forty files need several
    // clusters even at one entry each, and long names take more.
    for (int i = 0; i < 40; i++) {
        const std::string name = "STRG" + std::to_string(i) + ".bak";
        ASSERT_EQ(write_file(("/HKV/STRG_BAK/" + name).c_str(), pattern(600, uint32_t(i))), FR_OK);
        expect.insert(name);
    }
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(
            write_file(("/HKV/long name number " + std::to_string(i) + ".txt").c_str(), {'x'}),
            FR_OK);
    }
    const std::vector<std::string> got = list("/HKV/STRG_BAK");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expect);
    // The set comparison above would hide a name listed twice; the count does not.
    EXPECT_EQ(got.size(), expect.size());

    EXPECT_EQ(f_unlink("/HKV/STRG_BAK"), FR_DENIED); // not empty
    // A directory cannot be moved into itself, as that would cut it off from the root.
    EXPECT_EQ(f_rename("/HKV/STRG_BAK", "/HKV/STRG_BAK/inside"), FR_INVALID_NAME);
    EXPECT_EQ(f_rename("/HKV/STRG_BAK/STRG1.bak", "/HKV/STRG_BAK/STRG2.bak"), FR_EXIST);
    EXPECT_EQ(f_rename("/HKV/nothing", "/HKV/x"), FR_NO_FILE);
    ASSERT_EQ(f_rename("/HKV/STRG_BAK/STRG1.bak", "/renamed and moved.bak"), FR_OK);
    ASSERT_EQ(f_mkdir("/OTHER"), FR_OK);
    // Moves the directory with all its files to another parent, which also means rewriting its
    // '..' entry.
    ASSERT_EQ(f_rename("/HKV/STRG_BAK", "/OTHER/backups"), FR_OK);
    FRESULT res;
    EXPECT_EQ(read_file("/renamed and moved.bak", res), pattern(600, 1));
    EXPECT_EQ(read_file("/OTHER/backups/STRG2.bak", res), pattern(600, 2));
    expect_clean(); // includes the ".." of the moved directory

    // list returns a finished copy of the names, so removing files does not disturb a directory
    // scan in progress.
    for (const std::string &name : list("/OTHER/backups")) {
        ASSERT_EQ(f_unlink(("/OTHER/backups/" + name).c_str()), FR_OK);
    }
    // Only the files with long names are left here, since STRG_BAK now lives under /OTHER.
    for (const std::string &name : list("/HKV")) {
        ASSERT_EQ(f_unlink(("/HKV/" + name).c_str()), FR_OK);
    }
    // Directories can be removed only when empty, so this goes from the inside out.
    ASSERT_EQ(f_unlink("/OTHER/backups"), FR_OK);
    ASSERT_EQ(f_unlink("/OTHER"), FR_OK);
    ASSERT_EQ(f_unlink("/HKV"), FR_OK);
    ASSERT_EQ(f_unlink("/renamed and moved.bak"), FR_OK);
    EXPECT_EQ(f_unlink("/renamed and moved.bak"), FR_NO_FILE);
    DWORD free_end;
    ASSERT_EQ(f_getfree("/", &free_end, &vol), FR_OK);
    // The root directory keeps the cluster it grew by.
    EXPECT_GE(free_end + 1, free_start);
    // With the check above, the volume may end up with at most one free cluster fewer than at the
    // start and never with more, which would mean that a cluster had been freed twice.
    EXPECT_LE(free_end, free_start);
    f_mount(nullptr, "/", 0);
    expect_clean();
}

TEST_F(FatFixture, TimeStamps)
{
    ASSERT_EQ(write_file("/t.txt", {'1'}), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("/t.txt", &fi), FR_OK);
    // get_fattime's fixed time, split into halves: the date is year 46 (2026 less 1980), month 12
    // and day 21, and the time is 12:34 with 28 units of two seconds.
    EXPECT_EQ(fi.fdate, (46 << 9) | (12 << 5) | 21);
    EXPECT_EQ(fi.ftime, (12 << 11) | (34 << 5) | 28);
    FILINFO set = {};
    // 2020-01-02, 03:04:10 in the same packing, different in each field from the creation time, so
    // a field that f_utime leaves alone shows up.
    set.fdate = (40 << 9) | (1 << 5) | 2;
    set.ftime = (3 << 11) | (4 << 5) | 5;
    ASSERT_EQ(f_utime("/t.txt", &set), FR_OK);
    ASSERT_EQ(f_stat("/t.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fdate, set.fdate);
    EXPECT_EQ(fi.ftime, set.ftime);
    EXPECT_EQ(f_utime("/none", &set), FR_NO_FILE);
}

// A full card: the write stops short, nothing is lost, the volume stays
// consistent.
TEST_F(FatFixture, FullVolumeGivesShortWrite)
{
    DWORD free_clusters;
    FATFS *vol;
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/big.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::vector<uint8_t> chunk(64 * 1024, 0xA5);
    uint64_t total = 0;
    for (;;) {
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
        total += bw;
        // A full volume shows itself as a short count, not as an error code. If the free space
        // were a multiple of the chunk size, the last write would return a count of 0 and end the
        // loop as well.
        if (bw < chunk.size()) {
            break;
        }
    }
    ASSERT_EQ(f_close(&f), FR_OK);
    // With one-sector clusters each free cluster must have ended up as 512 bytes of the file, so
    // none is wasted or lost.
    EXPECT_EQ(total, uint64_t(free_clusters) * FF_SECTOR_SIZE);
    ASSERT_EQ(f_getfree("/", &free_clusters, &vol), FR_OK);
    EXPECT_EQ(free_clusters, 0u);
    // A new directory needs a cluster of its own, and none is left.
    EXPECT_EQ(f_mkdir("/more"), FR_DENIED);
    FILINFO fi;
    ASSERT_EQ(f_stat("/big.bin", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, total);
    ASSERT_EQ(f_unlink("/big.bin"), FR_OK);
    f_mount(nullptr, "/", 0);
    expect_clean();
}

// Disk faults come back as FR_DISK_ERR; an absent disk and a blank one do
// not mount; a write-protected one mounts for reading only.
TEST_F(FatFixture, DiskFaults)
{
    ASSERT_EQ(write_file("/x.bin", pattern(2000, 9)), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/x.bin", FA_READ), FR_OK);
    // Setting the limit to the number of reads made so far makes the very next one fail. The file
    // is already open, so the failure hits f_read and not f_open.
    disk->fail_reads_after = int(disk->reads);
    uint8_t buf[100];
    UINT br;
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &br), FR_DISK_ERR);
    // The fault is lifted before closing, so that it does not reach into the next part of the
    // test.
    disk->fail_reads_after = -1;
    f_close(&f);

    ASSERT_EQ(f_open(&f, "/y.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    disk->fail_writes_after = int(disk->writes);
    std::vector<uint8_t> data = pattern(1500, 1);
    UINT bw;
    EXPECT_EQ(f_write(&f, data.data(), UINT(data.size()), &bw), FR_DISK_ERR);
    // The write fault is still active here, and closing must report it as well, since a caller may
    // look only at that result.
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    disk->fail_writes_after = -1;

    disk->write_protected = true;
    // Mounting again starts from a clean state after the failed write and makes the layer ask for
    // the disk's status, which now says write-protected.
    ASSERT_EQ(f_mount(&fs, "/", 1), FR_OK);
    FRESULT res;
    EXPECT_EQ(read_file("/x.bin", res), pattern(2000, 9));
    EXPECT_EQ(f_open(&f, "/z.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkdir("/d"), FR_WRITE_PROTECTED);
    disk->write_protected = false;

    disk->absent = true;
    EXPECT_EQ(f_mount(&fs, "/", 1), FR_NOT_READY);
    disk->absent = false;

    // Constructing this FileDisk makes it the current one, so the mount below looks at its
    // zero-filled image and finds no boot sector. When it is destroyed at the end of the test no
    // disk is current, and TearDown only has to unmount and delete the fixture's own image.
    FileDisk blank(_image + ".blank", CARD_SECTORS);
    EXPECT_EQ(f_mount(&fs, "/", 1), FR_NO_FILESYSTEM);
    unlink((_image + ".blank").c_str());
}

// Objects of an earlier mount are refused, not used on the new volume.
TEST_F(FatFixture, StaleObjectsAfterRemount)
{
    ASSERT_EQ(write_file("/a.txt", {'a'}), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/a.txt", FA_READ), FR_OK);
    FF_DIR d;
    ASSERT_EQ(f_opendir(&d, "/"), FR_OK);
    // The same FATFS object is mounted again on the same disk, so its address cannot tell the old
    // mount from the new one; f and d must still be recognised as belonging to the earlier one.
    ASSERT_EQ(f_mount(&fs, "/", 1), FR_OK);
    uint8_t c;
    UINT br;
    EXPECT_EQ(f_read(&f, &c, 1, &br), FR_INVALID_OBJECT);
    FILINFO fi;
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    f_mount(nullptr, "/", 0);
    // With nothing mounted the path has no volume to refer to, which is a different error from
    // that of a stale object.
    EXPECT_EQ(f_open(&f, "/a.txt", FA_READ), FR_NOT_ENABLED);
}

// Uses no fixture, as that would format a full-size card first. With 60000 sectors even one-sector
// clusters stay below the 65525 that FAT32 needs, so formatting gives up.
TEST(HK_FatMkfs, RefusesDisksTooSmallForFat32)
{
    const std::string image =
        ::testing::TempDir() + "hk_fat_small_" + std::to_string(getpid()) + ".img";
    FileDisk disk(image, 60000);
    BYTE work[FF_SECTOR_SIZE];
    EXPECT_EQ(f_mkfs("0:", nullptr, work, sizeof(work)), FR_MKFS_ABORTED);
    // The disk is still too small, so this result also shows that the work buffer, here shorter
    // than a sector, is checked before the disk's size.
    EXPECT_EQ(f_mkfs("0:", nullptr, work, 100), FR_INVALID_PARAMETER);
    unlink(image.c_str());
}

// The image check has teeth: a free-cluster count that is off by one, which
// fsck.fat only warns about, fails it.
TEST_F(FatFixture, ImageCheckCatchesAWrongFreeCount)
{
    // Unmounted first, so that the layer cannot write its own count over the altered one.
    f_mount(nullptr, "/", 0);
    uint8_t fsinfo[FF_SECTOR_SIZE];
    // Goes straight to the image, past the FAT layer. Sector 1 is the FSINFO sector, which stores
    // the free-cluster count in bytes 488 to 491, least significant byte first.
    ASSERT_TRUE(disk->read(fsinfo, 1, 1));
    const uint32_t count = uint32_t(fsinfo[488]) | (uint32_t(fsinfo[489]) << 8) |
                           (uint32_t(fsinfo[490]) << 16) | (uint32_t(fsinfo[491]) << 24);
    const uint32_t wrong = count - 1;
    for (int i = 0; i < 4; i++) {
        // Puts the altered count back in the same byte order: i = 0 stores the lowest eight bits
        // and i = 3 the highest.
        fsinfo[488 + i] = uint8_t(wrong >> (8 * i));
    }
    ASSERT_TRUE(disk->write(fsinfo, 1, 1));
    std::string out;
    bool skipped;
    const int rc = host_tools::fsck(_image, out, skipped);
    if (skipped) {
        GTEST_SKIP() << "fsck.fat not installed";
    }
    EXPECT_NE(rc, 0) << out;
}
