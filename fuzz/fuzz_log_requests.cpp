// libFuzzer target: the logger's log download over arbitrary series of
// LOG_REQUEST_LIST, LOG_REQUEST_DATA, LOG_ERASE and LOG_REQUEST_END from two
// links, with the armed state, the links' room and heartbeats, the clock
// and read failures changing between them. The logs are held by a back end
// in memory. Faults: a crash or sanitizer report, a LOG_DATA of more than
// 90 bytes, past its log's end, of a log that does not exist or with bytes
// other than the log's, a LOG_ENTRY beyond the count, and a count-0
// LOG_DATA before a log's end (unless 0 bytes were asked for).
#include "core/logger/HK_Logger.hpp"
#include "core/logger/HK_Logger_Backend.hpp"
#include "core/logger/LogStructure.hpp"
#include "core/logger/LoggerMessageWriter.hpp"
#include "core/common/HK_FWVersion.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/NullHAL.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A cursor over the fuzzer's input. Once the input is used up every read gives 0 and left stays at
// 0, so a record cut short is completed with zero bytes and the callers need no length checks.
struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (left == 0) {
            return 0;
        }
        left--;
        return *p++;
    }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

// Every take succeeds at once and nothing is held. That is enough here because the target does all
// its work on one thread.
class NullSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

class Services : public HK_LoggerServices {
public:
    // The clock stands still except in the default case of the target's switch, so any series of
    // requests between two such steps arrives at the same instant.
    uint64_t now_us = 1000000;
    uint64_t micros64() override { return now_us; }
    uint32_t millis() override { return uint32_t(now_us / 1000U); }
    uint16_t scheduler_ticks() override { return 0; }
    uint32_t time_available_usec() override { return 1000; }
    bool utc_usec(uint64_t &) override { return false; }
    bool in_main_thread() override { return true; }
    // Reports success but drops the function it is given, so no second thread ever runs beside the
    // target's loop.
    bool thread_create(Functor<void>, const char *, uint32_t, int8_t) override { return true; }
    void sleep_us(uint16_t) override {}
    void expect_delay_ms(uint32_t) override {}
    bool system_initialized() override { return true; }
    HK_HAL::Semaphore *create_semaphore() override { return new NullSemaphore; }
    bool usb = false;
    bool usb_connected() override { return usb; }
    bool was_watchdog_reset() override { return false; }
    bool watchdog_reset_while_armed() override { return false; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() override { return 0; }
    uint8_t safety_state() override { return 0; }
    void console(const char *) override {}
    void send_text(uint8_t, const char *) override {}
    // The file calls from here on fail or find nothing, which leaves the vector in RamLogs as the
    // only source of logs.
    int open(const char *, int) override { return -1; }
    int close(int) override { return -1; }
    int32_t read(int, void *, uint32_t) override { return -1; }
    int32_t write(int, const void *, uint32_t) override { return -1; }
    int fsync(int) override { return -1; }
    int32_t lseek(int, int32_t, int) override { return -1; }
    int64_t file_size(const char *) override { return -1; }
    int unlink(const char *) override { return -1; }
    int mkdir(const char *) override { return -1; }
    void *opendir(const char *) override { return nullptr; }
    const char *readdir(void *) override { return nullptr; }
    void closedir(void *) override {}
    int64_t disk_free(const char *) override { return 0; }
    int64_t disk_space(const char *) override { return 0; }
    bool set_mtime(const char *, uint32_t) override { return false; }
    bool file_mtime(const char *, uint32_t &) override { return false; }
    const char *strerror(int) override { return "E"; }
    bool param_first(ParamEntry &) override { return false; }
    bool param_next(ParamEntry &) override { return false; }
    bool param_space(uint32_t &, uint32_t &) override { return false; }
    bool system_id(char buf[50]) override
    {
        buf[0] = 0;
        return false;
    }
    const char *rc_protocol() override { return nullptr; }
    bool output_banner(char *, uint8_t) override { return false; }
    int32_t item_count(ItemKind) override { return 0; }
    uint16_t item_record(ItemKind, uint16_t, uint8_t *, uint16_t) override { return 0; }
};

// Logs in memory: log i (1-based) holds bytes (i * 7 + offset) & 0xFF.
class RamLogs : public HK_Logger_Backend {
public:
    RamLogs(HK_Logger &front) : HK_Logger_Backend(front, nullptr) {}
    std::vector<uint32_t> sizes;
    bool fail_reads = false;
    // The expected content is computed, not stored, so CheckingIO can recompute any byte by
    // itself. Log 2 at offset 300 gives 14 + 300 = 314, kept as 58; log 1 at the same offset gives
    // 51, so data from the wrong log shows.
    static uint8_t byte_of(uint16_t id, uint32_t ofs) { return uint8_t(id * 7U + ofs); }

    bool CardInserted() const override { return true; }
    // The same vector is what CheckingIO compares against, so after an erase every log id is out
    // of range and a LOG_DATA sent later traps.
    void EraseAll() override { sizes.clear(); }
    // Every log is said to begin at page 0, the one page get_log_data accepts.
    void get_log_boundaries(uint16_t, uint32_t &start, uint32_t &end) override
    {
        start = 0;
        end = 0;
    }
    void get_log_info(uint16_t id, uint32_t &size, uint32_t &utc) override
    {
        size = id >= 1 && id <= sizes.size() ? sizes[id - 1U] : 0;
        utc = 0;
    }
    int16_t get_log_data(uint16_t id, uint16_t page, uint32_t offset, uint16_t len,
                         uint8_t *data) override
    {
        // A refusal is -1, distinct from the 0 returned for a read at or past the end of a log.
        // The id is tested here before it is used as an index.
        if (fail_reads || page != 0 || id < 1 || id > sizes.size()) {
            return -1;
        }
        const uint32_t size = sizes[id - 1U];
        uint16_t n = 0;
        // Stops at the end of the log, so a read across it is short: with 100 bytes, offset 90 and
        // len 90, 10 bytes are copied. Sizes stay below 2000, so the count fits the int16_t
        // returned.
        while (n < len && offset + n < size) {
            data[n] = byte_of(id, offset + n);
            n++;
        }
        return int16_t(n);
    }
    uint16_t get_num_logs() override { return uint16_t(sizes.size()); }
    bool logging_started() const override { return false; }
    void Init() override {}
    uint32_t bufferspace_available() override { return 0; }
    void stop_logging() override {}
    bool logging_failed() const override { return true; }

protected:
    bool WritesOK() const override { return false; }
    void start_new_log() override {}
    bool _WritePrioritisedBlock(const void *, uint16_t, bool) override { return false; }
    const float &rate_limit_param() const override { return _rate; }

private:
    // A member because rate_limit_param hands out a reference, which must stay valid as long as
    // the back end does.
    float _rate = 0.0f;
};

class Link : public HK_LoggerLink {
public:
    uint8_t chan = 1;
    uint32_t heard_ms = 0;
    bool flow = false;
    uint16_t space = 4096;
    uint8_t log_chan() const override { return chan; }
    uint32_t last_heartbeat_ms() const override { return heard_ms; }
    bool locked() const override { return false; }
    bool have_flow_control() const override { return flow; }
    uint8_t packet_overhead() const override { return 12; }
    // Sending does not use this room up; it keeps its value until a case 5 record sets another.
    uint16_t txspace() const override { return space; }
    void out_of_space_to_send() override {}
    void send_log_text(uint8_t, const char *) override {}
};

// Checks each LOG_DATA and LOG_ENTRY as the runtime writes it.
class CheckingIO : public HK_MAVLinkChannelIO {
public:
    RamLogs *logs = nullptr;
    // Never cleared within one input: after one request for 0 bytes, an early count of 0 is
    // accepted for the rest of the run.
    bool asked_nothing = false; // a data request for 0 bytes was made
    uint16_t txspace(uint8_t) override { return 8192; }
    void send_lock(uint8_t, uint16_t) override {}
    void send_buffer(uint8_t, const uint8_t *bytes, uint16_t length) override
    {
        mavlink_message_t rx;
        for (uint16_t i = 0; i < length; i++) {
            // A packet may arrive in several pieces. The parser keeps its state per channel
            // between calls, so the check runs on whichever call brings the last byte. Channel 4
            // is set apart for this, away from the 0 and 1 the links use.
            if (mavlink_parse_char(MAVLINK_COMM_4, bytes[i], &rx) == MAVLINK_FRAMING_OK) {
                check(rx);
            }
        }
    }
    void send_unlock(uint8_t) override {}

private:
    void check(const mavlink_message_t &m)
    {
        if (m.msgid == MAVLINK_MSG_ID_LOG_DATA) {
            mavlink_log_data_t d;
            mavlink_msg_log_data_decode(&m, &d);
            // This must come first, since the id indexes sizes just below and the count bounds the
            // loop over data.
            if (d.id < 1 || d.id > logs->sizes.size() || d.count > 90) {
                __builtin_trap();
            }
            const uint32_t size = logs->sizes[d.id - 1U];
            // Holds while reads are failing too: a failed read must not be reported as a count of
            // 0 before the log's end.
            if (d.count == 0 && d.ofs < size && !asked_nothing) {
                __builtin_trap(); // an end of file before the end
            }
            // Added in 64 bits, because an offset near the top of the 32-bit range would wrap to a
            // small sum and pass.
            if (d.count > 0 && uint64_t(d.ofs) + d.count > size) {
                __builtin_trap();
            }
            for (uint8_t k = 0; k < d.count; k++) {
                if (d.data[k] != RamLogs::byte_of(d.id, d.ofs + k)) {
                    __builtin_trap();
                }
            }
        } else if (m.msgid == MAVLINK_MSG_ID_LOG_ENTRY) {
            mavlink_log_entry_t e;
            mavlink_msg_log_entry_decode(&m, &e);
            // Requires id <= last_log_num <= num_logs, with num_logs equal to the logs now held.
            // With no logs, an entry of all zeros passes.
            if (e.id > e.last_log_num || e.last_log_num > e.num_logs ||
                e.num_logs != logs->sizes.size()) {
                __builtin_trap();
            }
        }
    }
};

const LogStructure STRUCTURES[] = {LOG_CORE_STRUCTURES};

} // namespace

// What the logger links to but this target never reaches: the board's
// panic, the version record and the storage layout (the system-file
// records). The HAL is the empty one of the tests.
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}
const HK_FWVersion &HK::fwversion()
{
    // Static because the caller receives a reference that must outlive the call.
    static const HK_FWVersion version = {};
    return version;
}
const StorageManager::StorageArea StorageManager::layout[StorageManager::LAYOUT_NUM_AREAS] = {};

// Builds a logger over RamLogs, then replays the input as records against two links. Replies go
// through CheckingIO, which traps on a wrong one, so the loop itself checks nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    Services sv;
    int32_t bitmask = -1;
    CheckingIO io;
    mavlink_set_channel_io(&io);
    mavlink_system = {1, 1};
    // Parser state is global and outlives a run; without the reset, a frame left half read by one
    // input would spill into the next and a crash might not reproduce.
    mavlink_reset_channel_status(MAVLINK_COMM_4);
    {
        HK_Logger logger(bitmask, sv);
        logger.params().backend_type = 0;
        RamLogs *logs = new RamLogs(logger);
        io.logs = logs;
        // From 0 to 5 logs, each of 0 to 1999 bytes. The longest takes 23 messages of up to 90
        // bytes, 22 full ones and a last one of 19.
        const uint8_t count = in.byte() % 6;
        for (uint8_t i = 0; i < count; i++) {
            logs->sizes.push_back(in.u16() % 2000U);
        }
        (void)logger.add_backend(logs);
        (void)logger.Init(STRUCTURES, sizeof(STRUCTURES) / sizeof(STRUCTURES[0]));
        Link links[2];
        links[1].chan = 0;
        while (in.left > 0) {
            // The low three bits choose the action, the top bit the link, and bits 3 to 5 are
            // flags whose meaning depends on the action. 0xAD is action 5 on links[1] with flow
            // control on, USB off and reads failing.
            const uint8_t op = in.byte();
            Link &link = links[op >> 7];
            mavlink_message_t msg;
            switch (op & 7) {
            case 0: {
                const uint16_t a = in.u16();
                const uint16_t b = in.u16();
                mavlink_msg_log_request_list_pack(255, 190, &msg, 1, 1, a, b);
                logger.handle_log_message(link, msg);
                break;
            }
            case 1: {
                // Ids run from 0 to 7 while at most five logs exist, so ids below and above the
                // valid range are asked for as well.
                const uint16_t id = uint16_t(in.byte() % 8);
                const uint32_t ofs = in.u16();
                const uint32_t cnt = in.u32();
                io.asked_nothing = io.asked_nothing || cnt == 0;
                mavlink_msg_log_request_data_pack(255, 190, &msg, 1, 1, id, ofs, cnt);
                logger.handle_log_message(link, msg);
                break;
            }
            case 2:
                mavlink_msg_log_erase_pack(255, 190, &msg, 1, 1);
                logger.handle_log_message(link, msg);
                break;
            case 3:
                mavlink_msg_log_request_end_pack(255, 190, &msg, 1, 1);
                logger.handle_log_message(link, msg);
                break;
            case 4:
                logger.set_vehicle_armed((op & 8) != 0);
                break;
            case 5:
                // Room and flow control belong to the chosen link; the USB state and read failures
                // apply to both.
                link.space = in.u16();
                link.flow = (op & 8) != 0;
                sv.usb = (op & 16) != 0;
                logs->fail_reads = (op & 32) != 0;
                break;
            default: {
                // Up to 19 steps of 20 ms, so one record moves the clock by at most 380 ms and a
                // long silence takes several records.
                const uint8_t n = in.byte() % 20;
                for (uint8_t i = 0; i < n; i++) {
                    sv.now_us += 20000;
                    // Both links are refreshed, whichever one the record chose. Without the flag
                    // their last heartbeat ages as the clock advances.
                    if ((op & 8) != 0) {
                        links[0].heard_ms = links[1].heard_ms = sv.millis();
                    }
                    logger.handle_log_send();
                }
                break;
            }
            }
        }
        // The back end was added, not made: the front end does not own it.
        delete logs;
    }
    // The channel output is a global pointer to io, which lives on this stack frame, so it is
    // cleared before returning.
    mavlink_set_channel_io(nullptr);
    return 0;
}
