// halvark-sim is deterministic: two runs from the same wiped state, with
// no host input, print the same text and leave byte-identical flash, card
// (and so log) images. Everything the firmware sees comes from virtual
// time and the program, never from the host's clock or scheduling.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Where the next data of fd lies at or after off; size when only a hole
// follows.
off_t next_data(int fd, off_t off, off_t size)
{
    const off_t at = lseek(fd, off, SEEK_DATA);
    return at < 0 ? size : at;
}

off_t next_hole(int fd, off_t off, off_t size)
{
    const off_t at = lseek(fd, off, SEEK_HOLE);
    return at < 0 ? size : at;
}

// Byte-for-byte comparison of two files; empty when they are the same.
// The card image is a sparse 1 GiB file, so stretches that are holes in
// both (zeros in both) are skipped; everything else is read from both.
std::string compare_files(const std::string &a, const std::string &b)
{
    const int fa = open(a.c_str(), O_RDONLY);
    const int fb = open(b.c_str(), O_RDONLY);
    struct stat sa {};
    struct stat sb {};
    std::string result;
    if (fa < 0 || fb < 0 || fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0) {
        result = "cannot read both files";
    } else if (sa.st_size != sb.st_size) {
        result = "sizes differ";
    }
    const off_t size = sa.st_size;
    std::vector<char> ba(1 << 20);
    std::vector<char> bb(1 << 20);
    off_t off = 0;
    while (result.empty() && off < size) {
        const off_t start = std::min(next_data(fa, off, size), next_data(fb, off, size));
        if (start >= size) {
            break;
        }
        const off_t end = std::max(next_hole(fa, start, size), next_hole(fb, start, size));
        for (off = start; off < end && result.empty();) {
            const size_t n = size_t(std::min<off_t>(end - off, off_t(ba.size())));
            if (pread(fa, ba.data(), n, off) != ssize_t(n) ||
                pread(fb, bb.data(), n, off) != ssize_t(n)) {
                result = "read failed";
            } else if (memcmp(ba.data(), bb.data(), n) != 0) {
                size_t i = 0;
                while (ba[i] == bb[i]) {
                    i++;
                }
                result = "first difference at byte " + std::to_string(uint64_t(off) + i);
            }
            off += off_t(n);
        }
    }
    if (fa >= 0) {
        close(fa);
    }
    if (fb >= 0) {
        close(fb);
    }
    return result;
}

class SimRepeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simrepeatXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/log.parm") << "LOG_DISARMED 1\n";
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // One wiped run over dir/state; its output, and the state files moved
    // to dir/<name>.
    void run_once(const std::string &name, std::string &out)
    {
        const std::string cmd =
            "'" + std::string(HK_SIM_BINARY) + "' --speedup 0 --duration 20 --wipe --state-dir '" +
            dir + "/state' --defaults '" + dir +
            "/log.parm' --serial0 none --serial1 none --serial2 none --serial3 none";
        ASSERT_EQ(host_tools::run(cmd, out), 0) << out;
        ASSERT_EQ(system(("mv '" + dir + "/state' '" + dir + "/" + name + "'").c_str()), 0);
    }

    std::string dir;
};

TEST_F(SimRepeat, TwoRunsFromTheSameWipedStateAreIdentical)
{
    std::string first;
    std::string second;
    run_once("first", first);
    run_once("second", second);
    EXPECT_EQ(first, second);
    for (const char *file : {"flash.bin", "sdcard.img"}) {
        EXPECT_EQ(compare_files(dir + "/first/" + file, dir + "/second/" + file), "") << file;
    }
    // A log was written (so the card comparison covered one), when the
    // host can read the card.
    const std::string mcopy = host_tools::mtools("mcopy");
    if (!mcopy.empty()) {
        std::string out;
        EXPECT_EQ(host_tools::run(mcopy + " -n -i '" + dir +
                                      "/first/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                      "/log.bin'",
                                  out),
                  0)
            << out;
    }
}

} // namespace
