// The log download over the file back end on the fake card: listings
// (ranges, the empty card, a start past the end), data requests (packet
// counts and bytes, offsets at and past the end, unknown ids), the
// per-call budgets, the armed refusal, a second link, erase, end, and a
// read failure, which must not end the client's file with a count-0
// packet.

#include "tests/core/logger/LoggerFakes.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

#include "core/logger/HK_Logger_File.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class LoggerDownload : public LoggerFixture {
protected:
    HK_MAVLinkTestIO io;
    FakeLogLink link1;
    FakeLogLink link2;

    void SetUp() override
    {
        for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
            mavlink_reset_channel_status(c);
        }
        mavlink_system = {1, 1};
        mavlink_set_channel_io(&io);
        link2.chan = 2;
        sv.now_us = 100000000ULL; // 100 s after boot
    }
    void TearDown() override { mavlink_set_channel_io(nullptr); }

    // Logs 1..sizes.size() on the card, with LASTLOG naming the last.
    void logs(const std::vector<uint32_t> &sizes)
    {
        sv.dirs.insert("/HKV");
        sv.dirs.insert("/HKV/LOGS");
        for (size_t i = 0; i < sizes.size(); i++) {
            char name[64];
            snprintf(name, sizeof(name), "/HKV/LOGS/%08u.BIN", unsigned(i + 1));
            std::vector<uint8_t> &d = sv.files[name];
            d.resize(sizes[i]);
            for (uint32_t k = 0; k < sizes[i]; k++) {
                d[k] = uint8_t(k * 31 + i);
            }
        }
        const std::string last = std::to_string(sizes.size()) + "\r\n";
        sv.files["/HKV/LOGS/LASTLOG.TXT"] = std::vector<uint8_t>(last.begin(), last.end());
        start(0); // no logging while disarmed: the card holds only these
        link1.heard_ms = link2.heard_ms = sv.millis();
    }
    void request_list(FakeLogLink &link, uint16_t start, uint16_t end)
    {
        mavlink_message_t msg;
        mavlink_msg_log_request_list_pack(255, 190, &msg, 1, 1, start, end);
        logger->handle_log_message(link, msg);
    }
    void request_data(FakeLogLink &link, uint16_t id, uint32_t ofs, uint32_t count)
    {
        mavlink_message_t msg;
        mavlink_msg_log_request_data_pack(255, 190, &msg, 1, 1, id, ofs, count);
        logger->handle_log_message(link, msg);
    }
    void request(FakeLogLink &link, uint32_t msgid)
    {
        mavlink_message_t msg = {};
        if (msgid == MAVLINK_MSG_ID_LOG_ERASE) {
            mavlink_msg_log_erase_pack(255, 190, &msg, 1, 1);
        } else {
            mavlink_msg_log_request_end_pack(255, 190, &msg, 1, 1);
        }
        logger->handle_log_message(link, msg);
    }
    // Frames of one channel since the last call.
    std::vector<mavlink_message_t> frames(uint8_t chan)
    {
        std::vector<mavlink_message_t> out;
        mavlink_message_t rx;
        for (uint8_t b : io.out[chan]) {
            if (mavlink_parse_char(MAVLINK_COMM_4, b, &rx) == MAVLINK_FRAMING_OK) {
                out.push_back(rx);
            }
        }
        io.out[chan].clear();
        return out;
    }
    std::vector<mavlink_log_entry_t> entries(uint8_t chan)
    {
        std::vector<mavlink_log_entry_t> out;
        for (const mavlink_message_t &m : frames(chan)) {
            if (m.msgid == MAVLINK_MSG_ID_LOG_ENTRY) {
                mavlink_log_entry_t e;
                mavlink_msg_log_entry_decode(&m, &e);
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<mavlink_log_data_t> data(uint8_t chan)
    {
        std::vector<mavlink_log_data_t> out;
        for (const mavlink_message_t &m : frames(chan)) {
            if (m.msgid == MAVLINK_MSG_ID_LOG_DATA) {
                mavlink_log_data_t d;
                mavlink_msg_log_data_decode(&m, &d);
                out.push_back(d);
            }
        }
        return out;
    }
    // n 50 Hz calls with the links still heard from.
    void calls(int n)
    {
        for (int i = 0; i < n; i++) {
            sv.now_us += 20000;
            link1.heard_ms = link2.heard_ms = sv.millis();
            logger->handle_log_send();
        }
    }
};

TEST_F(LoggerDownload, ListingGivesEveryLogOncePerCall)
{
    logs({500, 1000, 250});
    request_list(link1, 0, 65535);
    std::vector<mavlink_log_entry_t> got = entries(1);
    ASSERT_EQ(got.size(), 1U); // the first at once
    calls(5);
    for (const mavlink_log_entry_t &e : entries(1)) {
        got.push_back(e);
    }
    ASSERT_EQ(got.size(), 3U);
    const uint32_t sizes[] = {500, 1000, 250};
    for (uint16_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].id, i + 1);
        EXPECT_EQ(got[i].num_logs, 3);
        EXPECT_EQ(got[i].last_log_num, 3);
        EXPECT_EQ(got[i].size, sizes[i]);
    }
    EXPECT_EQ(logger->transfer_state(), HK_Logger::TransferState::IDLE);
}

TEST_F(LoggerDownload, ListingRanges)
{
    struct Case {
        uint16_t start, end;
        std::vector<uint16_t> ids;
    };
    const Case cases[] = {
        {0, 65535, {1, 2, 3}}, {2, 2, {2}}, {2, 9, {2, 3}}, {1, 0, {}}, {5, 2, {}}, {4, 65535, {}},
    };
    logs({10, 20, 30});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        request_list(link1, c.start, c.end);
        calls(5);
        std::vector<uint16_t> ids;
        for (const mavlink_log_entry_t &e : entries(1)) {
            ids.push_back(e.id);
        }
        EXPECT_EQ(ids, c.ids);
        // Whatever the range, the next request is served at once.
        EXPECT_EQ(logger->transfer_state(), HK_Logger::TransferState::IDLE);
    }
}

TEST_F(LoggerDownload, AnEmptyCardListsEntryZero)
{
    logs({});
    request_list(link1, 0, 65535);
    calls(3);
    const std::vector<mavlink_log_entry_t> got = entries(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].id, 0);
    EXPECT_EQ(got[0].size, 0U);
    EXPECT_EQ(got[0].num_logs, 0);
}

TEST_F(LoggerDownload, DataComesInPacketsOfNinetyBytes)
{
    struct Case {
        uint16_t id;
        uint32_t ofs, count;
        std::vector<uint8_t> counts;
    };
    const Case cases[] = {
        {2, 0, 200, {90, 90, 20}},
        {2, 0, 180, {90, 90}},
        {2, 950, 200, {50}}, // the last bytes of the 1000-byte log
        {2, 910, 90, {90}},  // ends exactly at the end
        {2, 1000, 90, {0}},  // at the end: one count 0
        {2, 5000, 90, {0}},  // past it
        {1, 100, 0xFFFFFFFF, {90, 90, 90, 90, 40}},
        {0, 0, 90, {}}, // no log 0
        {4, 0, 90, {}}, // above the count
    };
    logs({500, 1000, 250});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.ofs));
        request_data(link1, c.id, c.ofs, c.count);
        calls(10);
        EXPECT_EQ(logger->transfer_state(), HK_Logger::TransferState::IDLE);
        const std::vector<mavlink_log_data_t> got = data(1);
        ASSERT_EQ(got.size(), c.counts.size());
        char name[64];
        snprintf(name, sizeof(name), "/HKV/LOGS/%08u.BIN", unsigned(c.id));
        const std::vector<uint8_t> &file = card(name);
        uint32_t ofs = c.ofs;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].count, c.counts[i]);
            EXPECT_EQ(got[i].id, c.id);
            EXPECT_EQ(got[i].ofs, ofs);
            for (uint8_t k = 0; k < 90; k++) {
                const uint8_t want = k < got[i].count ? file[ofs + k] : 0;
                ASSERT_EQ(got[i].data[k], want) << "byte " << int(k);
            }
            ofs += got[i].count;
        }
    }
}

TEST_F(LoggerDownload, PacketsPerCallFollowTheLink)
{
    struct Case {
        uint8_t chan;
        bool usb, flow;
        size_t per_call;
    };
    const Case cases[] = {
        {0, true, false, 250},
        {0, false, false, 1},
        {1, true, false, 1},
        {1, false, true, 10},
    };
    logs({100000});
    for (const Case &c : cases) {
        link1.chan = c.chan;
        link1.flow = c.flow;
        sv.usb = c.usb;
        request_data(link1, 1, 0, 100000); // the first call's packets at once
        EXPECT_EQ(data(c.chan).size(), c.per_call);
        calls(1);
        EXPECT_EQ(data(c.chan).size(), c.per_call);
        request(link1, MAVLINK_MSG_ID_LOG_REQUEST_END);
        calls(1);
        EXPECT_TRUE(data(c.chan).empty());
    }
}

TEST_F(LoggerDownload, NothingGoesOutWithoutRoomOrHeartbeat)
{
    logs({1000});
    link1.space = 12 + 96; // one byte short of a LOG_DATA
    request_data(link1, 1, 0, 1000);
    EXPECT_TRUE(data(1).empty());
    EXPECT_GT(link1.out_of_space, 0U);
    link1.space = 4096;
    sv.now_us += 3001000;
    logger->handle_log_send(); // silent link: waits
    EXPECT_TRUE(data(1).empty());
    calls(1);
    EXPECT_EQ(data(1).size(), 1U);
}

TEST_F(LoggerDownload, ArmedRequestsAreRefusedOnce)
{
    logs({100});
    logger->set_vehicle_armed(true);
    request_list(link1, 0, 65535);
    request_data(link1, 1, 0, 10);
    ASSERT_EQ(link1.texts.size(), 1U);
    EXPECT_EQ(link1.texts[0], std::make_pair(uint8_t(3), std::string("Disarm for log download")));
    EXPECT_TRUE(frames(1).empty());
    logger->set_vehicle_armed(false);
    request_list(link1, 0, 65535);
    EXPECT_EQ(entries(1).size(), 1U);
    logger->set_vehicle_armed(true);
    request_list(link1, 0, 65535);
    EXPECT_EQ(link1.texts.size(), 2U); // warned again after a disarmed message
}

TEST_F(LoggerDownload, OneTransferAtATime)
{
    logs({1000, 1000});
    request_data(link1, 1, 0, 1000);
    (void)data(1);
    request_list(link2, 0, 65535);
    request_data(link2, 2, 0, 10);
    request(link2, MAVLINK_MSG_ID_LOG_ERASE);
    ASSERT_EQ(link2.texts.size(), 3U);
    for (const auto &t : link2.texts) {
        EXPECT_EQ(t, std::make_pair(uint8_t(6), std::string("Log download in progress")));
    }
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 1U); // nothing erased
    request_data(link1, 2, 0, 10);                           // its own channel: ignored
    request(link2, MAVLINK_MSG_ID_LOG_REQUEST_END);          // not the transferring link
    EXPECT_TRUE(link1.texts.empty());
    calls(1);
    const std::vector<mavlink_log_data_t> got = data(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].id, 1);
    EXPECT_EQ(got[0].ofs, 90U);
    request(link1, MAVLINK_MSG_ID_LOG_REQUEST_END);
    EXPECT_EQ(logger->transfer_state(), HK_Logger::TransferState::IDLE);
    calls(2);
    EXPECT_TRUE(data(1).empty());
}

TEST_F(LoggerDownload, EraseEmptiesTheLogDirectoryWhenIdle)
{
    logs({10, 20});
    request_data(link1, 2, 0, 10); // log 2 is read, and left open for more
    calls(2);
    (void)frames(1);
    request(link1, MAVLINK_MSG_ID_LOG_ERASE);
    // Half erased, the numbers would list as a wrapped set of 500 logs:
    // requests meanwhile get no answer, and the client asks again.
    logger->io_thread_iteration();
    ASSERT_TRUE(file().erase_in_progress());
    request_list(link1, 0, 65535);
    request_data(link1, 2, 0, 10);
    EXPECT_TRUE(frames(1).empty());
    calls(50);
    run_ms(2000);
    EXPECT_FALSE(file().erase_in_progress());
    request_list(link1, 0, 65535);
    const std::vector<mavlink_log_entry_t> after = entries(1);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].id, 0);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 0U);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000002.BIN"), 0U);
}

TEST_F(LoggerDownload, AReadFailureEndsTheTransferWithoutAnEndOfFilePacket)
{
    logs({1000});
    request_data(link1, 1, 0, 1000);
    calls(2);
    EXPECT_EQ(data(1).size(), 3U);
    sv.fail_reads = true;
    calls(3);
    EXPECT_TRUE(data(1).empty()); // no count-0 packet
    ASSERT_EQ(link1.texts.size(), 1U);
    EXPECT_EQ(link1.texts[0], std::make_pair(uint8_t(3), std::string("Log read failed")));
    EXPECT_EQ(logger->transfer_state(), HK_Logger::TransferState::IDLE);
    // The client asks again from where it got to.
    sv.fail_reads = false;
    request_data(link1, 1, 270, 1000);
    calls(20);
    const std::vector<mavlink_log_data_t> got = data(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().ofs, 270U);
    EXPECT_EQ(got.back().ofs + got.back().count, 1000U);
}

TEST_F(LoggerDownload, DownloadOnlyModeCountsAListingAsADownload)
{
    logs({10, 20, 30});
    logger->params().backend_type = 1 | 4;
    request_list(link1, 0, 65535);
    EXPECT_TRUE(logger->in_log_download());
    calls(5);
    EXPECT_FALSE(logger->in_log_download());
    logger->params().backend_type = 1;
    request_list(link1, 0, 65535);
    EXPECT_FALSE(logger->in_log_download());
    request_data(link1, 1, 0, 10);
    EXPECT_FALSE(logger->in_log_download()); // 10 bytes: done at once
}

} // namespace

namespace {

// A log open at the erase is closed first; afterwards logging goes on in
// a new log 1 that the list (and LASTLOG.TXT) name.
TEST_F(LoggerDownload, EraseWhileLoggingLeavesANumberedNewLog)
{
    sv.dirs.insert("/HKV");
    sv.dirs.insert("/HKV/LOGS");
    start(1);
    run_until_logging();
    run_ms(3000);
    link1.heard_ms = sv.millis();
    request(link1, MAVLINK_MSG_ID_LOG_ERASE);
    run_ms(5000);
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT").substr(0, 1), "1");
    link1.heard_ms = sv.millis();
    request_list(link1, 0, 65535);
    calls(3);
    const std::vector<mavlink_log_entry_t> got = entries(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].num_logs, 1);
}
} // namespace
