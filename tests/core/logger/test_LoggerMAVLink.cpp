// The streaming back end over a fake link: buffer sizes and block counts,
// the start and stop values, acknowledgements, gaps reported by the peer,
// resends after 100 ms, the peer going silent, messages from stations
// that are not the peer, the stream's own frame numbering and the DMS
// statistics record, with the stream's bytes read back by the
// independent reader in tools/.

#include "tests/core/logger/LoggerFakes.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

#include "core/logger/HK_Logger_MAVLink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t START = 2147483646U; // MAVLink's start value
constexpr uint32_t STOP = 2147483645U;  // and its stop value
constexpr uint8_t GCS_SYS = 255;
constexpr uint8_t GCS_COMP = 190;

struct Block {
    uint32_t seqno;
    uint8_t seq; // frame sequence number
    std::vector<uint8_t> data;
};

class LoggerStream : public LoggerFixture {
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
        link1.chan = 1;
        link2.chan = 2;
        sv.now_us = 100000000ULL;
    }
    void TearDown() override { mavlink_set_channel_io(nullptr); }

    void start_stream_logger(int8_t bufsize_kb = 8)
    {
        logger.reset(); // one logger at a time
        logger.reset(new HK_Logger(bitmask, sv));
        logger->params().backend_type = 2;
        logger->params().mav_bufsize_kb = bufsize_kb;
        logger->params().log_disarmed = 1;
        ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
    }
    HK_Logger_MAVLink &stream() { return *static_cast<HK_Logger_MAVLink *>(logger->backend(0)); }

    void status(FakeLogLink &link, uint32_t seqno, uint8_t st, uint8_t sys = GCS_SYS,
                uint8_t comp = GCS_COMP)
    {
        mavlink_message_t msg;
        mavlink_msg_remote_log_block_status_pack(sys, comp, &msg, 1, 1, seqno, st);
        logger->remote_log_block_status_msg(link, msg);
    }
    // Blocks sent on a channel since the last call; every frame must be a
    // data block from component 155 addressed to the peer.
    std::vector<Block> blocks(uint8_t chan)
    {
        std::vector<Block> out;
        mavlink_message_t rx;
        for (uint8_t b : io.out[chan]) {
            if (mavlink_parse_char(MAVLINK_COMM_4, b, &rx) != MAVLINK_FRAMING_OK) {
                continue;
            }
            EXPECT_EQ(rx.msgid, MAVLINK_MSG_ID_REMOTE_LOG_DATA_BLOCK);
            EXPECT_EQ(rx.sysid, 1);
            EXPECT_EQ(rx.compid, 155);
            mavlink_remote_log_data_block_t d;
            mavlink_msg_remote_log_data_block_decode(&rx, &d);
            EXPECT_EQ(d.target_system, GCS_SYS);
            EXPECT_EQ(d.target_component, GCS_COMP);
            out.push_back({d.seqno, rx.seq, std::vector<uint8_t>(d.data, d.data + 200)});
        }
        io.out[chan].clear();
        return out;
    }
    static std::vector<uint32_t> seqnos(const std::vector<Block> &bs)
    {
        std::vector<uint32_t> out;
        for (const Block &b : bs) {
            out.push_back(b.seqno);
        }
        return out;
    }
    void ack_all(FakeLogLink &link, const std::vector<Block> &bs)
    {
        for (const Block &b : bs) {
            status(link, b.seqno, 1);
        }
    }
    // Runs ms of main loop (50 Hz task) in 20 ms steps.
    void run_main(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 20) {
            sv.now_us += 20000;
            logger->periodic_tasks();
        }
    }
};

TEST_F(LoggerStream, BufferSizeGivesBlockCountAndStream)
{
    // blocks = KB * 1024 / 212, at most 52 KB' worth; fewer than 8 blocks
    // never start a stream, 0 KB or below makes no back end.
    struct Case {
        int8_t kb;
        bool backend;
        uint8_t blocks;
        bool streams;
    } cases[] = {
        {-1, false, 0, false}, {0, false, 0, false},  {1, true, 4, false},   {2, true, 9, true},
        {8, true, 38, true},   {52, true, 251, true}, {53, true, 251, true}, {127, true, 251, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.kb));
        start_stream_logger(c.kb);
        if (!c.backend) {
            EXPECT_EQ(logger->num_backends(), 0);
            continue;
        }
        ASSERT_EQ(logger->num_backends(), 1);
        EXPECT_EQ(stream().num_blocks(), c.blocks);
        status(link1, START, 1);
        EXPECT_EQ(stream().sending(), c.streams);
        run_main(200);
        EXPECT_EQ(blocks(1).empty(), !c.streams);
    }
}

TEST_F(LoggerStream, StartSendsNumberedBlocksOfTheStartupRecords)
{
    start_stream_logger(8);
    run_main(500);
    EXPECT_TRUE(blocks(1).empty()); // nothing before the start value
    EXPECT_TRUE(stream().logging_failed());
    status(link1, START, 1);
    ASSERT_TRUE(stream().sending());

    std::vector<uint8_t> log;
    uint32_t expect = 0;
    for (int i = 0; i < 300 && !stream().startup_writer()->finished(); i++) {
        run_main(20);
        const std::vector<Block> bs = blocks(1);
        for (const Block &b : bs) {
            ASSERT_EQ(b.seqno, expect++);
            log.insert(log.end(), b.data.begin(), b.data.end());
        }
        ack_all(link1, bs);
    }
    ASSERT_TRUE(stream().startup_writer()->finished());
    ASSERT_GT(expect, 3U);
    // A log starts with the FMT record of FMT: header A3 95, id 128.
    EXPECT_EQ(log[0], 0xA3);
    EXPECT_EQ(log[1], 0x95);
    EXPECT_EQ(log[2], 128);
    sv.files["/stream.BIN"] = log;
    std::string out;
    EXPECT_EQ(reader("/stream.BIN", "--check", out), 0) << out;
    EXPECT_EQ(stream().num_resends(), 0U);
}

TEST_F(LoggerStream, FramesCarryTheStreamsOwnSequence)
{
    start_stream_logger(8);
    status(link1, START, 1);
    run_main(20);
    std::vector<Block> bs = blocks(1);
    ASSERT_GE(bs.size(), 2U);
    for (size_t i = 0; i < bs.size(); i++) {
        EXPECT_EQ(bs[i].seq, uint8_t(i));
    }
    // The channel's own numbering did not move: its next frame is its first.
    mavlink_msg_heartbeat_send(MAVLINK_COMM_1, 0, 0, 0, 0, 0);
    mavlink_message_t rx;
    uint8_t seq = 99;
    for (uint8_t b : io.out[1]) {
        if (mavlink_parse_char(MAVLINK_COMM_4, b, &rx) == MAVLINK_FRAMING_OK) {
            seq = rx.seq;
        }
    }
    io.out[1].clear();
    EXPECT_EQ(seq, 0);
    run_main(20);
    bs = blocks(1);
    ASSERT_FALSE(bs.empty());
    EXPECT_GE(bs[0].seq, 2);
}

TEST_F(LoggerStream, OnlyThePeerCountsWhileStreaming)
{
    // Each row: a status message after two blocks have gone out unacknowledged.
    struct Case {
        const char *what;
        bool other_link;
        uint8_t sys;
        uint8_t comp;
        uint32_t seqno; // 0 and 1 are the blocks sent
        uint8_t st;
        bool sending_after;
        bool block0_acked; // block 0 not sent again after 100 ms
        bool block1_first; // block 1 comes back before the pending ones
    } cases[] = {
        {"peer ack", false, GCS_SYS, GCS_COMP, 0, 1, true, true, false},
        {"peer nack", false, GCS_SYS, GCS_COMP, 1, 0, true, false, true},
        {"peer stop", false, GCS_SYS, GCS_COMP, STOP, 1, false, false, false},
        {"peer second start", false, GCS_SYS, GCS_COMP, START, 1, true, false, false},
        {"unknown status", false, GCS_SYS, GCS_COMP, 0, 2, true, false, false},
        {"other link ack", true, GCS_SYS, GCS_COMP, 0, 1, true, false, false},
        {"other link nack", true, GCS_SYS, GCS_COMP, 1, 0, true, false, false},
        {"other link stop", true, GCS_SYS, GCS_COMP, STOP, 1, true, false, false},
        {"other system stop", false, 254, GCS_COMP, STOP, 1, true, false, false},
        {"other component ack", false, GCS_SYS, 191, 0, 1, true, false, false},
        {"other component nack", false, GCS_SYS, 191, 1, 0, true, false, false},
        {"ack of a block never given", false, GCS_SYS, GCS_COMP, 777, 1, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_stream_logger(2); // 9 blocks: the stream fills quickly
        status(link1, START, 1);
        link1.space = 4096;
        run_main(20);
        std::vector<Block> bs = blocks(1);
        ASSERT_GE(bs.size(), 2U);
        // Everything but blocks 0 and 1 acknowledged by the peer.
        for (size_t i = 2; i < bs.size(); i++) {
            status(link1, bs[i].seqno, 1);
        }
        const uint32_t next_before = stream().next_seqno();
        status(c.other_link ? link2 : link1, c.seqno, c.st, c.sys, c.comp);
        EXPECT_EQ(stream().sending(), c.sending_after);
        if (!c.sending_after) {
            continue;
        }
        EXPECT_GE(stream().next_seqno(), next_before); // a second start restarts nothing
        // The next pass: a NACKed block goes out before any pending one.
        run_main(20);
        bs = blocks(1);
        if (c.block1_first) {
            ASSERT_FALSE(bs.empty());
            EXPECT_EQ(bs[0].seqno, 1U);
            EXPECT_EQ(stream().num_retry_sends(), 1U);
        } else {
            for (const Block &b : bs) {
                EXPECT_GT(b.seqno, 1U);
            }
            EXPECT_EQ(stream().num_retry_sends(), 0U);
        }
        ack_all(link1, bs);
        // After 100 ms what is still unacknowledged goes out again.
        run_main(200);
        const std::vector<uint32_t> again = seqnos(blocks(1));
        const bool block0_again = std::count(again.begin(), again.end(), 0U) > 0;
        EXPECT_EQ(block0_again, !c.block0_acked);
        EXPECT_TRUE(blocks(2).empty());
    }
}

TEST_F(LoggerStream, UnacknowledgedBlockResentAfter100ms)
{
    start_stream_logger(8);
    status(link1, START, 1);
    run_main(20);
    std::vector<Block> bs = blocks(1);
    ASSERT_FALSE(bs.empty());
    for (size_t i = 1; i < bs.size(); i++) {
        status(link1, bs[i].seqno, 1);
    }
    // Within 100 ms of its sending block 0 stays where it is.
    sv.now_us += 60000;
    logger->periodic_tasks();
    for (const Block &b : blocks(1)) {
        EXPECT_NE(b.seqno, 0U);
        status(link1, b.seqno, 1);
    }
    EXPECT_EQ(stream().num_resends(), 0U);
    run_main(140);
    const std::vector<uint32_t> again = seqnos(blocks(1));
    EXPECT_EQ(std::count(again.begin(), again.end(), 0U), 1);
    EXPECT_EQ(stream().num_resends(), 1U);
}

TEST_F(LoggerStream, SilentPeerStopsTheStream)
{
    start_stream_logger(8);
    status(link1, START, 1);
    // Blocks keep going out (resends), nothing comes back.
    run_main(9000);
    EXPECT_TRUE(stream().sending());
    run_main(2500);
    EXPECT_FALSE(stream().sending());
    EXPECT_TRUE(stream().logging_failed());
    blocks(1);
    run_main(1000);
    EXPECT_TRUE(blocks(1).empty());
    // A new start begins a new stream at block 0.
    status(link1, START, 1);
    run_main(20);
    const std::vector<Block> bs = blocks(1);
    ASSERT_FALSE(bs.empty());
    EXPECT_EQ(bs[0].seqno, 0U);
}

TEST_F(LoggerStream, NoBlockWhileThePortIsShortOfSpace)
{
    start_stream_logger(8);
    status(link1, START, 1);
    link1.space = 499;
    run_main(200);
    EXPECT_TRUE(blocks(1).empty());
    link1.space = 500;
    run_main(20);
    EXPECT_FALSE(blocks(1).empty());
}

TEST_F(LoggerStream, DmsOncePerSecondWithCounts)
{
    start_stream_logger(8);
    status(link1, START, 1);
    std::vector<uint8_t> log;
    bool nacked = false;
    int after_startup = 0;
    for (int i = 0; i < 1000 && after_startup < 150; i++) { // 3 s past the start-up records
        if (stream().startup_writer()->finished()) {
            after_startup++;
            logger->Write_Message("filling the blocks");
        }
        run_main(20);
        const std::vector<Block> bs = blocks(1);
        for (const Block &b : bs) {
            if (!nacked && b.seqno == 3) {
                status(link1, b.seqno, 0); // asked again: counted in RT
                nacked = true;
                continue;
            }
            status(link1, b.seqno, 1);
            if (b.seqno >= log.size() / 200) {
                log.resize((b.seqno + 1) * 200);
            }
            std::copy(b.data.begin(), b.data.end(), log.begin() + b.seqno * 200);
        }
    }
    ASSERT_TRUE(nacked);
    sv.files["/stream.BIN"] = log;
    std::string out;
    ASSERT_EQ(reader("/stream.BIN", "--csv DMS", out), 0) << out;
    // The header, then one row per second: N rises, RT holds the one
    // block asked for again, nothing timed out (RS 0), and no count
    // exceeds the 38 blocks.
    std::vector<std::vector<long>> rows;
    size_t pos = out.find('\n');
    ASSERT_EQ(out.substr(0, pos), "TimeUS,N,Dp,RT,RS,Fa,Fmn,Fmx,Pa,Pmn,Pmx,Sa,Smn,Smx");
    while (pos != std::string::npos && pos + 1 < out.size() && isdigit(out[pos + 1])) {
        const size_t end = out.find('\n', pos + 1);
        std::vector<long> row;
        const std::string line = out.substr(pos + 1, end - pos - 1);
        for (const char *p = line.c_str(); *p != 0;) {
            char *next = nullptr;
            row.push_back(strtol(p, &next, 10));
            p = *next == ',' ? next + 1 : next;
        }
        rows.push_back(row);
        pos = end;
    }
    ASSERT_GE(rows.size(), 2U);
    ASSERT_LE(rows.size(), 4U);
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), 14U);
        EXPECT_EQ(rows[i][3], 1);
        EXPECT_EQ(rows[i][4], 0);
        for (size_t k = 5; k < 14; k++) {
            EXPECT_LE(rows[i][k], 38);
        }
        if (i > 0) {
            EXPECT_GT(rows[i][1], rows[i - 1][1]);
            EXPECT_GE(rows[i][0] - rows[i - 1][0], 1000000);
        }
    }
    EXPECT_EQ(stream().num_retry_sends(), 1U);
}

} // namespace
