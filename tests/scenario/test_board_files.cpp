// The file system on the booted board: the "@SYS" files come from the
// board's drivers (the storage mirror as the vehicle left it), and the
// microSD card on SPI3 mounts through the board's file-system services,
// and what is written to it is there after a remount.
#include "board_port/HAL_ChibiOS.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "storage/StorageManager.hpp"
#include "tests/scenario/ScenarioFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

using BoardFiles = scenario_test::CardFixture;

// Whether all of line matches the extended regular expression pattern.
bool matches(const std::string &line, const char *pattern)
{
    regex_t re;
    if (regcomp(&re, (std::string("^") + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    const bool ok = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

TEST_F(BoardFiles, SysStorageFileIsTheMirror)
{
    const uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t read_back[8] = {};
    int32_t n = -1;
    vehicle.on_setup = [&] {
        ASSERT_TRUE(StorageAccess(StorageManager::StorageParam).write_block(0, written, 8));
        const int fd = HK::FS().open("@SYS/storage.bin", O_RDONLY);
        ASSERT_GE(fd, 0);
        n = HK::FS().read(fd, read_back, sizeof(read_back));
        HK::FS().close(fd);
    };
    // Opening the store first tries for 1 s to mount the card for its
    // backup; this board has none.
    boot(3000000);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(0, memcmp(written, read_back, sizeof(written)));
}

// The board's reports as files: every line of the thread and memory
// reports in its documented form, the main thread on its 7168-byte process
// stack and the interrupt stack's 1536 bytes.
TEST_F(BoardFiles, ThreadAndMemoryReportsDescribeTheBoard)
{
    std::string threads;
    std::string memory;
    vehicle.on_setup = [&] {
        for (auto f : {std::make_pair("@SYS/threads.txt", &threads),
                       std::make_pair("@SYS/memory.txt", &memory)}) {
            const int fd = HK::FS().open(f.first, O_RDONLY);
            ASSERT_GE(fd, 0) << f.first;
            char buf[512];
            int32_t n;
            while ((n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
                f.second->append(buf, size_t(n));
            }
            HK::FS().close(fd);
        }
    };
    boot(3000000);

    std::istringstream tl(threads);
    std::string line;
    std::getline(tl, line);
    EXPECT_EQ(line, "ThreadsV2");
    std::getline(tl, line);
    EXPECT_TRUE(matches(line, "ISR           PRI=255 sp=0x[0-9a-f]+ STACK=[0-9]+/1536")) << line;
    std::map<std::string, std::string> by_name;
    while (std::getline(tl, line)) {
        EXPECT_TRUE(matches(line, "[ -~]{13} PRI=[ 0-9]{3} sp=0x[0-9a-f]+ STACK=[0-9]+/[0-9]+"))
            << line;
        by_name[line.substr(0, line.find(' '))] = line;
    }
    for (const char *name : {"main", "monitor", "timer", "rcout", "rcin", "io", "storage"}) {
        EXPECT_EQ(by_name.count(name), 1U) << name << " missing in\n" << threads;
    }
    EXPECT_NE(by_name["main"].find("/7168"), std::string::npos) << by_name["main"];

    std::istringstream ml(memory);
    std::getline(ml, line);
    EXPECT_EQ(line, "MemInfoV1");
    const char *const kinds[] = {"LEN=128k", "LEN= 64k"};
    const char *const types[] = {"TYPE=1", "TYPE=2"};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(std::getline(ml, line)) << memory;
        EXPECT_TRUE(matches(
            line, "START=0x[0-9a-f]{8} LEN=[ 0-9]{3}k FREE=[ 0-9]{6} LRG=[ 0-9]{6} TYPE=[0-9]"))
            << line;
        EXPECT_NE(line.find(kinds[i]), std::string::npos) << line;
        EXPECT_NE(line.find(types[i]), std::string::npos) << line;
    }
}

// One boot: the card is in place of the simulator's state directory, a
// file written and the volume unmounted is there after mounting again.
TEST_F(BoardFiles, CardFileSurvivesARemount)
{
    const char text[] = "kept on the card";
    int32_t written = -1;
    int32_t n = -1;
    char seen[sizeof(text)] = {};
    attach_card();
    vehicle.on_setup = [&] {
        ASSERT_TRUE(HK::FS().retry_mount());
        int fd = HK::FS().open("/board.txt", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        written = HK::FS().write(fd, text, sizeof(text));
        EXPECT_EQ(HK::FS().close(fd), 0);
        HK::FS().unmount();

        ASSERT_TRUE(HK::FS().retry_mount());
        fd = HK::FS().open("/board.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        n = HK::FS().read(fd, seen, sizeof(seen));
        HK::FS().close(fd);
        HK::FS().unmount();
    };
    boot(3000000);
    EXPECT_EQ(written, int32_t(sizeof(text)));
    EXPECT_EQ(n, int32_t(sizeof(text)));
    EXPECT_STREQ(seen, text);
}

} // namespace
