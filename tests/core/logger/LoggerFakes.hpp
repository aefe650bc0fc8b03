#pragma once
// Test doubles for the logger: a services fake with a hand-driven clock,
// an in-memory SD card (files, directories, free space, injected
// failures), locks that a test can mark as held by another thread, and a
// small parameter list. LoggerFixture builds a logger with the file back
// end on top of it and helpers to run the main-loop task and the I/O
// thread, and to hand the card's log file to the independent reader in
// tools/.

#include "core/logger/HK_Logger.hpp"
#include "core/logger/HK_LoggerLink.hpp"
#include "core/logger/HK_Logger_File.hpp"
#include "core/logger/LoggerMessageWriter.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

class FakeSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override { return take_nonblocking(); }
    bool take_nonblocking() override
    {
        if (held_elsewhere) {
            return false;
        }
        depth++;
        return true;
    }
    bool give() override
    {
        depth--;
        return true;
    }
    bool held_elsewhere = false; // another thread holds it: every take fails
    int depth = 0;
};

class FakeLoggerServices : public HK_LoggerServices {
public:
    // clock
    uint64_t now_us = 1000000;
    uint16_t ticks = 0;
    uint32_t available_us = 5000;
    bool utc_known = false;
    uint64_t micros64() override { return now_us; }
    uint32_t millis() override { return static_cast<uint32_t>(now_us / 1000U); }
    uint16_t scheduler_ticks() override { return ticks; }
    uint32_t time_available_usec() override { return available_us; }
    bool utc_usec(uint64_t &utc_us) override
    {
        utc_us = 1700000000ULL * 1000000ULL;
        return utc_known;
    }

    // threads
    bool main_thread = true;
    bool initialized = true;
    std::vector<std::string> threads;
    std::vector<FakeSemaphore *> sems; // in creation order, owned by the logger
    bool in_main_thread() override { return main_thread; }
    bool thread_create(Functor<void>, const char *name, uint32_t, int8_t) override
    {
        threads.emplace_back(name);
        return true;
    }
    void sleep_us(uint16_t us) override { now_us += us; }
    // Expected delays nest like the board scheduler's: each declaration
    // raises the count, each end lowers it (never below zero).
    int delay_nesting = 0;
    int delay_declarations = 0;
    void expect_delay_ms(uint32_t ms) override
    {
        if (ms > 0) {
            delay_nesting++;
            delay_declarations++;
        } else if (delay_nesting > 0) {
            delay_nesting--;
        }
    }
    bool system_initialized() override { return initialized; }
    HK_HAL::Semaphore *create_semaphore() override
    {
        sems.push_back(new FakeSemaphore());
        return sems.back();
    }

    // board and vehicle
    bool usb = false;
    bool watchdog = false;
    bool watchdog_armed = false;
    const char *log_dir = nullptr;
    bool usb_connected() override { return usb; }
    const char *custom_log_directory() override { return log_dir; }
    bool was_watchdog_reset() override { return watchdog; }
    bool watchdog_reset_while_armed() override { return watchdog_armed; }
    uint16_t power_flags = 0;
    uint16_t accumulated_power_flags = 0;
    uint8_t safety = 0;
    uint16_t power_status_flags() override { return power_flags; }
    uint16_t accumulated_power_status_flags() override { return accumulated_power_flags; }
    uint8_t safety_state() override { return safety; }
    std::vector<uint16_t> outputs; // the board's outputs' last pulses
    uint8_t output_pulses(uint16_t *pulses_us, uint8_t max) override
    {
        for (size_t i = 0; i < outputs.size() && i < max; i++) {
            pulses_us[i] = outputs[i];
        }
        return static_cast<uint8_t>(outputs.size());
    }

    // text
    std::string console_text;
    std::vector<std::string> texts;
    void console(const char *text) override { console_text += text; }
    void send_text(uint8_t, const char *text) override { texts.emplace_back(text); }

    // the card
    struct OpenFile {
        std::string path;
        size_t pos;
        bool writable;
    };
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> dirs;
    std::map<int, OpenFile> fds;
    std::vector<uint32_t> write_sizes; // sizes of the writes to .BIN files
    int64_t free_bytes = 4000000000LL;
    int64_t total_bytes = 8000000000LL;
    bool fail_writes = false;
    bool fail_reads = false; // every read fails (EIO), as a card's data error
    std::set<std::string> fail_open;
    int closes = 0;
    int next_fd = 3;

    int open(const char *path, int flags) override
    {
        const std::string p(path);
        if (fail_open.count(p) != 0) {
            errno = EIO;
            return -1;
        }
        const bool exists = files.count(p) != 0;
        if (!exists && (flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
        if (p[0] == '/' && dirs.count(p.substr(0, p.rfind('/'))) == 0 && p.rfind('/') != 0) {
            errno = ENOENT;
            return -1;
        }
        if ((flags & O_TRUNC) != 0 || !exists) {
            files[p].clear();
        }
        fds[next_fd] = OpenFile{p, 0, (flags & (O_WRONLY | O_RDWR)) != 0};
        return next_fd++;
    }
    int close(int fd) override
    {
        closes++;
        return fds.erase(fd) == 1 ? 0 : (errno = EBADF, -1);
    }
    int32_t read(int fd, void *buf, uint32_t count) override
    {
        auto it = fds.find(fd);
        if (it == fds.end()) {
            errno = EBADF;
            return -1;
        }
        if (fail_reads) {
            errno = EIO;
            return -1;
        }
        const std::vector<uint8_t> &d = files[it->second.path];
        const size_t n =
            it->second.pos >= d.size() ? 0 : std::min<size_t>(count, d.size() - it->second.pos);
        memcpy(buf, d.data() + it->second.pos, n);
        it->second.pos += n;
        return static_cast<int32_t>(n);
    }
    int32_t write(int fd, const void *buf, uint32_t count) override
    {
        auto it = fds.find(fd);
        if (it == fds.end() || !it->second.writable) {
            errno = EBADF;
            return -1;
        }
        if (fail_writes) {
            errno = EIO;
            return -1;
        }
        std::vector<uint8_t> &d = files[it->second.path];
        if (d.size() < it->second.pos + count) {
            d.resize(it->second.pos + count);
        }
        memcpy(d.data() + it->second.pos, buf, count);
        it->second.pos += count;
        if (it->second.path.size() > 4 &&
            it->second.path.compare(it->second.path.size() - 4, 4, ".BIN") == 0) {
            write_sizes.push_back(count);
        }
        return static_cast<int32_t>(count);
    }
    int fsync(int) override { return 0; }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        auto it = fds.find(fd);
        if (it == fds.end() || whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        it->second.pos = static_cast<size_t>(offset);
        return offset;
    }
    int64_t file_size(const char *path) override
    {
        auto it = files.find(path);
        if (it == files.end()) {
            errno = ENOENT;
            return -1;
        }
        return static_cast<int64_t>(it->second.size());
    }
    int64_t free_step_bytes = 0; // space a deleted file gives back
    int unlink(const char *path) override
    {
        for (const auto &fd : fds) {
            if (fd.second.path == path) {
                errno = EBUSY; // the card refuses to remove an open file
                return -1;
            }
        }
        if (files.erase(path) == 0) {
            errno = ENOENT;
            return -1;
        }
        free_bytes += free_step_bytes;
        return 0;
    }
    int mkdir(const char *path) override
    {
        const std::string p(path);
        if (dirs.count(p) != 0) {
            errno = EEXIST;
            return -1;
        }
        // The parents come along, as on the card's file system.
        for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
            dirs.insert(p.substr(0, i));
        }
        dirs.insert(p);
        return 0;
    }
    struct Dir {
        std::vector<std::string> names;
        size_t next;
    };
    void *opendir(const char *path) override
    {
        const std::string p = std::string(path) + "/";
        if (dirs.count(path) == 0) {
            errno = ENOENT;
            return nullptr;
        }
        Dir *d = new Dir{{}, 0};
        for (const auto &f : files) {
            if (f.first.compare(0, p.size(), p) == 0 &&
                f.first.find('/', p.size()) == std::string::npos) {
                d->names.push_back(f.first.substr(p.size()));
            }
        }
        return d;
    }
    const char *readdir(void *dir) override
    {
        Dir *d = static_cast<Dir *>(dir);
        return d->next < d->names.size() ? d->names[d->next++].c_str() : nullptr;
    }
    void closedir(void *dir) override { delete static_cast<Dir *>(dir); }
    int64_t disk_free(const char *) override { return free_bytes; }
    int64_t disk_space(const char *) override { return total_bytes; }
    std::map<std::string, uint32_t> mtimes;
    bool set_mtime(const char *path, uint32_t mtime_s) override
    {
        mtimes[path] = mtime_s;
        return true;
    }
    bool file_mtime(const char *path, uint32_t &mtime_s) override
    {
        if (files.count(path) == 0) {
            return false;
        }
        const auto it = mtimes.find(path);
        mtime_s = it == mtimes.end() ? 0 : it->second;
        return true;
    }
    const char *strerror(int errnum) override { return errnum == ENOENT ? "ENOENT" : "EIO"; }

    // parameters
    struct Param {
        const char *name;
        float value;
        float default_value;
    };
    std::vector<Param> params = {{"LOG_BITMASK", 65535.0f, 65535.0f},
                                 {"LOG_DISARMED", 1.0f, 0.0f},
                                 {"SERVO1_MIN", 1000.0f, 1100.0f},
                                 {"FRAME_CLASS", 2.0f, NAN}};
    bool fill(ParamEntry &e)
    {
        if (e.token >= params.size()) {
            return false;
        }
        snprintf(e.name, sizeof(e.name), "%s", params[e.token].name);
        e.value = params[e.token].value;
        e.default_value = params[e.token].default_value;
        return true;
    }
    bool param_first(ParamEntry &e) override
    {
        e.token = 0;
        return fill(e);
    }
    bool param_next(ParamEntry &e) override
    {
        e.token++;
        return fill(e);
    }
    bool param_space(uint32_t &used, uint32_t &size) override
    {
        used = 1234;
        size = 3980;
        return true;
    }
    bool system_id(char buf[50]) override
    {
        snprintf(buf, 50, "STM32F405 0123456789ABCDEF");
        return true;
    }
    const char *rc_protocol() override { return nullptr; }
    bool output_banner(char *buf, uint8_t len) override
    {
        snprintf(buf, len, "RCOut: PWM:1-4");
        return true;
    }
    int32_t mission_items = 2;
    int32_t item_count(ItemKind kind) override
    {
        return kind == ItemKind::MISSION ? mission_items : -1;
    }
    uint16_t item_record(ItemKind, uint16_t index, uint8_t *buf, uint16_t buf_len) override
    {
        // A waypoint per item, as the vehicle's mission would give it.
        mavlink_mission_item_int_t item{};
        item.seq = index;
        item.command = 16;
        return HK_Logger::pack_mission_cmd(buf, buf_len, now_us, uint16_t(mission_items), item);
    }
};

// A few of a vehicle's own records: one streaming and one normal message.
#define TEST_VEHICLE_STRUCTURES                                                                    \
    {90, 19, "ATT", "Qff", "TimeUS,Roll,Pitch", "sdd", "F00", true},                               \
    {                                                                                              \
        91, 15, "SLOW", "Qf", "TimeUS,Val", "s-", "F-", false                                      \
    }

// A small vehicle table: the core's records and a few of the vehicle's.
static const LogStructure TEST_STRUCTURES[] = {
    LOG_CORE_STRUCTURES,
    LOG_CMD_STRUCTURE,
    TEST_VEHICLE_STRUCTURES,
};
static constexpr uint8_t NUM_TEST_STRUCTURES = sizeof(TEST_STRUCTURES) / sizeof(TEST_STRUCTURES[0]);

// A link as the logger sees it: a channel, a settable heartbeat time, room
// and flow control, and the texts sent to it.
class FakeLogLink : public HK_LoggerLink {
public:
    uint8_t chan = 1;
    uint32_t heard_ms = 1;
    bool flow = false;
    uint16_t space = 4096;
    unsigned out_of_space = 0;
    std::vector<std::pair<uint8_t, std::string>> texts;

    uint8_t log_chan() const override { return chan; }
    uint32_t last_heartbeat_ms() const override { return heard_ms; }
    bool locked() const override { return false; }
    bool have_flow_control() const override { return flow; }
    uint8_t packet_overhead() const override { return 12; }
    uint16_t txspace() const override { return space; }
    void out_of_space_to_send() override { out_of_space++; }
    void send_log_text(uint8_t severity, const char *text) override
    {
        texts.emplace_back(severity, text);
    }
};

class LoggerFixture : public ::testing::Test {
protected:
    FakeLoggerServices sv;
    int32_t bitmask = -1;
    std::unique_ptr<HK_Logger> logger;

    // Builds and starts the logger with the given disarmed-logging mode
    // over a vehicle table (the small test table by default).
    void start(int8_t log_disarmed = 1, int16_t bufsize_kb = 16,
               const LogStructure *structures = TEST_STRUCTURES,
               uint8_t num_structures = NUM_TEST_STRUCTURES)
    {
        logger.reset(new HK_Logger(bitmask, sv));
        logger->params().log_disarmed = log_disarmed;
        logger->params().file_bufsize_kb = bufsize_kb;
        ASSERT_TRUE(logger->Init(structures, num_structures));
    }
    HK_Logger_File &file() { return *static_cast<HK_Logger_File *>(logger->backend(0)); }
    // The back end's file lock (the fourth lock made: description list,
    // system files, ring, file).
    FakeSemaphore &file_lock() { return *sv.sems.at(3); }

    // Advances the clock by ms, running the 50 Hz main task and the 1 kHz
    // I/O thread as the board would.
    void run_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            sv.now_us += 1000;
            if (sv.now_us % 20000 == 0) {
                sv.ticks++;
                logger->periodic_tasks();
            }
            logger->io_thread_iteration();
        }
    }
    // Runs until a log file is open and its start-up records are written.
    void run_until_logging()
    {
        for (int i = 0;
             i < 5000 && !(file().logging_started() && file().startup_writer()->finished()); i++) {
            run_ms(1);
        }
        ASSERT_TRUE(file().logging_started());
        ASSERT_TRUE(file().startup_writer()->finished());
    }
    // Writes what is buffered to the card through the 2 s idle flush,
    // until no more than the latest DSF records are left in the ring.
    void flush()
    {
        for (int i = 0; i < 20 && (i == 0 || file().buffered_bytes() > 2 * LOG_DSF_LEN); i++) {
            run_ms(2100);
        }
    }

    const std::vector<uint8_t> &card(const std::string &path)
    {
        static const std::vector<uint8_t> none;
        auto it = sv.files.find(path);
        return it == sv.files.end() ? none : it->second;
    }
    std::string card_text(const std::string &path)
    {
        const std::vector<uint8_t> &d = card(path);
        return std::string(d.begin(), d.end());
    }

    // Runs the reader of tools/ on a copy of the card file; returns its
    // exit status and output.
    int reader(const std::string &path, const std::string &options, std::string &out)
    {
        // One file per process and test: test programs run side by side.
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string tmp = ::testing::TempDir() + "hk_log_" + std::to_string(getpid()) + "_" +
                                t->test_suite_name() + "_" + t->name() + ".BIN";
        FILE *f = fopen(tmp.c_str(), "wb");
        const std::vector<uint8_t> &d = card(path);
        fwrite(d.data(), 1, d.size(), f);
        fclose(f);
        std::string root(HK_TEST_DATA_DIR); // <source>/tests/data
        root.erase(root.rfind("/tests/data"));
        const int status = host_tools::run(
            "python3 " + root + "/tools/hk_logreader.py " + options + " " + tmp, out);
        remove(tmp.c_str());
        return status;
    }
};
