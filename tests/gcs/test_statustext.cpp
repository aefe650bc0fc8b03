// The front end's status-text queue over a fake port: how texts are cut
// into STATUSTEXT chunks (ids, sequence numbers, lengths, the 256-character
// buffer and the seven-chunk limit), and that what is queued leaves the
// port as frames another parser reads back whole.

#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gcs_test::LinkFixture;
using StatusTextTest = LinkFixture;

std::string text_of(const char *field)
{
    return std::string(field, strnlen(field, GCS::STATUSTEXT_CHUNK_LEN));
}

// A text of n characters whose every position is recognisable.
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += char('a' + (i * 7) % 26);
    }
    return s;
}

TEST_F(StatusTextTest, TextsAreCutIntoChunksOfFifty)
{
    struct Case {
        size_t length;
        std::vector<size_t> chunk_lengths; // one entry per queued chunk
        bool has_id;
    };
    const Case cases[] = {
        {1, {1}, false},
        {49, {49}, false},
        {50, {50}, false}, // one full, unterminated chunk, id 0
        {51, {50, 1}, true},
        {100, {50, 50, 0}, true}, // an empty chunk marks the end
        {120, {50, 50, 20}, true},
        {256, {50, 50, 50, 50, 50, 6}, true}, // the whole buffer
        {400, {50, 50, 50, 50, 50, 6}, true}, // cut at the buffer's 256
    };
    uint16_t last_id = 0;
    for (const Case &c : cases) {
        front.reset(new gcs_test::TestGCS()); // an empty queue, the same link count
        front->init();
        front->setup_console();
        const std::string text = pattern(c.length);
        front->send_text(MAV_SEVERITY_INFO, "%s", text.c_str());
        const std::string kept = text.substr(0, 256);
        ASSERT_EQ(front->statustext_count(), c.chunk_lengths.size()) << c.length;
        size_t pos = 0;
        for (uint8_t i = 0; i < front->statustext_count(); i++) {
            const GCS::statustext_t &e = front->statustext_entry(i);
            EXPECT_EQ(e.chunk_seq, i) << c.length;
            EXPECT_EQ(e.severity, MAV_SEVERITY_INFO);
            EXPECT_EQ(e.bitmask, 1U);
            EXPECT_EQ(text_of(e.text), kept.substr(pos, c.chunk_lengths[i]))
                << c.length << " chunk " << int(i);
            pos += c.chunk_lengths[i];
            if (c.has_id) {
                EXPECT_NE(e.id, 0U);
                EXPECT_EQ(e.id, front->statustext_entry(0).id);
            } else {
                EXPECT_EQ(e.id, 0U);
            }
        }
        if (c.has_id) {
            EXPECT_NE(front->statustext_entry(0).id, last_id) << "each long text gets its own id";
            last_id = front->statustext_entry(0).id;
        }
    }
}

TEST_F(StatusTextTest, FiftyCharacterTextFillsTheFieldUnterminated)
{
    front->send_text(MAV_SEVERITY_WARNING, "%s", pattern(50).c_str());
    ASSERT_EQ(front->statustext_count(), 1);
    const GCS::statustext_t &e = front->statustext_entry(0);
    EXPECT_EQ(e.id, 0U);
    EXPECT_NE(e.text[GCS::STATUSTEXT_CHUNK_LEN - 1], '\0');
    EXPECT_EQ(std::string(e.text, GCS::STATUSTEXT_CHUNK_LEN), pattern(50));
}

TEST_F(StatusTextTest, FullQueueDropsTheOldest)
{
    for (int i = 0; i < 8; i++) {
        front->send_text(MAV_SEVERITY_INFO, "text %d", i);
    }
    ASSERT_EQ(front->statustext_count(), GCS::STATUSTEXT_QUEUE_LEN);
    EXPECT_EQ(text_of(front->statustext_entry(0).text), "text 1");
    EXPECT_EQ(text_of(front->statustext_entry(6).text), "text 7");
}

TEST_F(StatusTextTest, QueuedChunksLeaveThePortInOrder)
{
    const std::string text = pattern(120);
    front->send_text(MAV_SEVERITY_NOTICE, "%s", text.c_str());
    front->service_statustext();
    EXPECT_EQ(front->statustext_count(), 0);
    const std::vector<mavlink_statustext_t> got = sent_texts();
    ASSERT_EQ(got.size(), 3U);
    std::string joined;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].chunk_seq, i);
        EXPECT_EQ(got[i].id, got[0].id);
        EXPECT_EQ(got[i].severity, MAV_SEVERITY_NOTICE);
        joined += text_of(got[i].text);
    }
    EXPECT_EQ(joined, text);
}

TEST_F(StatusTextTest, PortWithoutRoomKeepsTheQueue)
{
    // The frame overhead plus 54 bytes are needed; 50 are not enough.
    port.space = 50;
    front->send_text(MAV_SEVERITY_INFO, "waiting");
    front->service_statustext();
    EXPECT_EQ(front->statustext_count(), 1);
    EXPECT_TRUE(sent_texts().empty());
    port.space = 4096;
    front->service_statustext();
    EXPECT_EQ(front->statustext_count(), 0);
    ASSERT_EQ(sent_texts().size(), 1U);
}

TEST_F(StatusTextTest, OldEntriesArePrunedAfterFiveSeconds)
{
    port.space = 0;
    front->send_text(MAV_SEVERITY_INFO, "stale");
    hal_test::set_time_us(5000ULL * 1000ULL);
    front->service_statustext();
    EXPECT_EQ(front->statustext_count(), 1) << "5000 ms is not older than 5000 ms";
    hal_test::set_time_us(6200ULL * 1000ULL);
    front->service_statustext();
    EXPECT_EQ(front->statustext_count(), 0);
}

} // namespace
