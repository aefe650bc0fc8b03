// Test helpers for the MAVLink runtime: a channel glue that records every
// frame written per channel, and a fixture that gives each test clean
// channel state with that glue installed.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "platform/mavlink/HK_MAVLink.hpp"

class HK_MAVLinkTestIO : public HK_MAVLinkChannelIO {
public:
    uint16_t txspace(uint8_t) override { return space; }
    void send_lock(uint8_t chan, uint16_t length) override
    {
        EXPECT_FALSE(locked[chan]) << "lock taken twice on channel " << int(chan);
        locked[chan] = true;
        discard = length > space;
        announced = length;
        written = 0;
    }
    void send_buffer(uint8_t chan, const uint8_t *bytes, uint16_t length) override
    {
        EXPECT_TRUE(locked[chan]) << "write outside the lock on channel " << int(chan);
        written += length;
        if (!discard) {
            out[chan].insert(out[chan].end(), bytes, bytes + length);
        }
    }
    void send_unlock(uint8_t chan) override
    {
        EXPECT_TRUE(locked[chan]);
        EXPECT_EQ(written, announced)
            << "frame length announced to the lock differs from the bytes written";
        locked[chan] = false;
        frames[chan]++;
    }

    uint16_t space = 8192;
    bool discard = false;
    uint16_t announced = 0;
    uint16_t written = 0;
    bool locked[MAVLINK_COMM_NUM_BUFFERS] = {};
    unsigned frames[MAVLINK_COMM_NUM_BUFFERS] = {};
    std::vector<uint8_t> out[MAVLINK_COMM_NUM_BUFFERS];
};

class MAVLinkFixture : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { mavlink_set_channel_io(nullptr); }

    // Fresh channel state and an empty glue, for each row of a table too.
    void reset()
    {
        io = HK_MAVLinkTestIO();
        for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
            mavlink_reset_channel_status(c);
        }
        mavlink_system = {1, 1};
        mavlink_set_channel_io(&io);
    }

    mavlink_status_t &status(uint8_t chan) { return *mavlink_get_channel_status(chan); }

    // Feeds `bytes` to channel `chan`'s parser and returns every frame accepted.
    std::vector<mavlink_message_t> parse(uint8_t chan, const std::vector<uint8_t> &bytes)
    {
        std::vector<mavlink_message_t> frames;
        for (uint8_t b : bytes) {
            if (mavlink_parse_char(chan, b, &rx) == MAVLINK_FRAMING_OK) {
                do {
                    frames.push_back(rx);
                } while (mavlink_parse_resume(chan, &rx) == MAVLINK_FRAMING_OK);
            }
        }
        return frames;
    }

    HK_MAVLinkTestIO io;
    mavlink_message_t rx{};
};
