// The binary log on the booted board: the vehicle logs while
// disarmed to the SD card, and arming copies the board's system files into
// the log as FILE records, the storage image among them with its signing
// keys zeroed. The log is read back from the card image as a user would.
//
// A program of its own: the firmware's objects live on after the run, as
// they live until power-off on the chip (the logger would otherwise close
// its open file outside the board's kernel).

#include "tests/support/NoVehicleServices.hpp"
#include "board_port/Semaphore.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "hal/Util.hpp"
#include "storage/StorageManager.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "tests/support/HostTools.hpp"
#include "tests/support/ImuChips.hpp"
// --- barometers ---
#include "tests/support/BaroChips.hpp"
// --- end barometers ---
#include "vehicle/Trakon.hpp"

#include "sim/board/ImageFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

class ParamServices : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
};

// A FILE record: name, offset, the bytes it carries.
struct FileChunk {
    std::string name;
    uint32_t offset;
    std::string data;
};

// The FILE records of a log, found by walking its records with the
// lengths its FMT records give.
std::vector<FileChunk> file_chunks(const std::string &log)
{
    constexpr uint8_t FMT = 128;
    constexpr uint8_t FILE_ID = 197;
    std::map<uint8_t, uint8_t> length{{FMT, 89}};
    std::vector<FileChunk> chunks;
    size_t pos = 0;
    while (pos + 3 <= log.size() && uint8_t(log[pos]) == 0xA3 && uint8_t(log[pos + 1]) == 0x95) {
        const uint8_t id = uint8_t(log[pos + 2]);
        const auto len = length.find(id);
        if (len == length.end() || pos + len->second > log.size()) {
            break;
        }
        const char *p = log.data() + pos + 3;
        if (id == FMT) {
            length[uint8_t(p[0])] = uint8_t(p[1]);
        } else if (id == FILE_ID) {
            FileChunk c;
            c.name = std::string(p, strnlen(p, 16));
            memcpy(&c.offset, p + 16, 4);
            c.data.assign(p + 21, uint8_t(p[20]));
            chunks.push_back(c);
        }
        pos += len->second;
    }
    return chunks;
}

class BoardLog : public scenario_test::CardFixture {};

TEST_F(BoardLog, ArmingCopiesTheSystemFilesWithTheKeysZeroed)
{
    const std::string mcopy = host_tools::mtools("mcopy");
    if (mcopy.empty()) {
        GTEST_SKIP() << "mtools not installed: the card image cannot be read";
    }
    attach_card();
    hk_test::ImuChips imu_chips(*spi_buses);
    // --- barometers ---
    hk_test::BaroChips baro_chips(*spi_buses, imu_chips);
    // --- end barometers ---
    static ParamServices services;
    static ChibiOS::Semaphore sem;
    alignas(Trakon) static unsigned char area[sizeof(Trakon)];
    Trakon &firmware = *new (area) Trakon(services, &sem);
    static const char DEFAULTS[] = "LOG_DISARMED 1\nLOG_FILE_MB_FREE 10\n";
    // The board reads its defaults from the image's "defaults.parm".
    sim::ImageFile defaults_file;
    ASSERT_TRUE(defaults_file.install("defaults.parm", DEFAULTS));

    const std::vector<uint8_t> key(64, 0x5A);
    std::vector<uint8_t> mirror_keys(64);
    bool armed = false;
    vehicle.on_setup = [&] {
        // After setup: a first boot erases the blank store.
        firmware.setup();
        ASSERT_TRUE(StorageAccess(StorageManager::StorageKeys).write_block(0, key.data(), 64));
    };
    vehicle.on_loop = [&] {
        firmware.loop();
        if (!armed && HK_HAL::millis() > 3000) {
            armed = true;
            hal.util->set_soft_armed(true);
            firmware.logger.set_vehicle_armed(true);
            ASSERT_TRUE(
                StorageAccess(StorageManager::StorageKeys).read_block(mirror_keys.data(), 0, 64));
        }
    };
    boot(12000000);
    ASSERT_TRUE(armed);
    EXPECT_EQ(mirror_keys, key) << "the store itself keeps its keys";

    const std::string copy = dir + "/00000001.BIN";
    std::string out;
    ASSERT_EQ(host_tools::run(
                  mcopy + " -n -i '" + image() + "' ::/HKV/LOGS/00000001.BIN '" + copy + "'", out),
              0)
        << out;
    std::ifstream in(copy, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Each file in the order arming lists them, those that exist on this
    // board, each whole from offset 0 in order.
    std::vector<std::string> order;
    std::map<std::string, std::string> files;
    for (const FileChunk &c : file_chunks(log)) {
        if (order.empty() || order.back() != c.name) {
            order.push_back(c.name);
        }
        std::string &f = files[c.name];
        EXPECT_EQ(c.offset, f.size()) << c.name << ": a chunk out of order";
        EXPECT_LE(c.data.size(), 64U);
        f += c.data;
    }
    // Names of up to 16 characters stand whole, longer ones by their last
    // part; the crash dump does not exist on this board. The defaults file
    // is the board's own, with the defaults this boot used.
    const std::vector<std::string> expected = {
        "@SYS/uarts.txt",   "@SYS/memory.txt",  "@SYS/threads.txt", "@SYS/timers.txt",
        "@ROMFS/hwdef.dat", "@SYS/storage.bin", "defaults.parm"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(files["defaults.parm"], DEFAULTS);
    ASSERT_EQ(files["@SYS/storage.bin"].size(), size_t(StorageManager::STORAGE_SIZE));
    EXPECT_EQ(files["@SYS/threads.txt"].rfind("ThreadsV2\nISR ", 0), 0U)
        << files["@SYS/threads.txt"];
    EXPECT_NE(files["@SYS/threads.txt"].find("\nlog_io "), std::string::npos)
        << files["@SYS/threads.txt"];
    EXPECT_EQ(files["@SYS/memory.txt"].rfind("MemInfoV1\nSTART=0x", 0), 0U)
        << files["@SYS/memory.txt"];
    EXPECT_EQ(files["@SYS/timers.txt"].rfind("TIMERV1\n", 0), 0U) << files["@SYS/timers.txt"];
    EXPECT_EQ(files["@SYS/uarts.txt"].rfind("UARTV1\n", 0), 0U) << files["@SYS/uarts.txt"];

    // The signing keys' area reads as zeros; the rest is the store.
    const std::string &image_bytes = files["@SYS/storage.bin"];
    size_t key_bytes = 0;
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        if (a.type != StorageManager::StorageKeys) {
            continue;
        }
        key_bytes += a.length;
        EXPECT_EQ(image_bytes.substr(a.offset, a.length), std::string(a.length, '\0'))
            << "key area at " << a.offset;
    }
    EXPECT_GT(key_bytes, 0U);
    EXPECT_EQ(image_bytes.substr(0, 3), std::string("KH\x06", 3))
        << "the parameter area's header is as stored";
}

} // namespace
