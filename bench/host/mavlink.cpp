// MAVLink runtime speed: bytes per second through the frame parser and
// frames per second packed and framed, for a mixed telemetry stream (the
// messages a link streams most), unsigned and signed.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "mavlink/HK_MAVLinkMessages.hpp"

namespace {

// Takes the place of a link: bytes the library sends are gathered in a vector while keep is set,
// or dropped so that a packing run does not also pay for the vector's growth.
class Sink : public HK_MAVLinkChannelIO {
public:
    // The answer stays the same however much is already stored, so a sender never sees the output
    // fill up.
    uint16_t txspace(uint8_t) override { return 8192; }
    void send_lock(uint8_t, uint16_t) override {}
    void send_buffer(uint8_t, const uint8_t *b, uint16_t n) override
    {
        if (keep)
            bytes.insert(bytes.end(), b, b + n);
    }
    void send_unlock(uint8_t) override {}
    bool keep = true;
    std::vector<uint8_t> bytes;
};

// Channels hold only pointers to these two, so they live at file scope. Each use_signing call
// rewrites them, which means that one signed run is set up at a time.
mavlink_signing_t signing;
mavlink_signing_streams_t streams;

// Must match send_mix: one heartbeat, one system status, ten rounds of three messages, four rounds
// of two and one status text, 41 frames in all. BM_ParseMixedStream reports an error when its
// count disagrees.
constexpr int FRAMES_PER_MIX = 1 + 1 + 30 + 8 + 1;

// One second's worth of a typical stream, in rough proportion.
void send_mix(mavlink_channel_t chan)
{
    mavlink_msg_heartbeat_send(chan, 10, 3, 0x81, 4, 4);
    mavlink_msg_sys_status_send(chan, 0x3f, 0x3f, 0x3f, 250, 12400, -1, 87, 0, 0, 0, 0, 0, 0, 0, 0,
                                0);
    for (uint32_t i = 0; i < 10; i++) {
        mavlink_msg_attitude_send(chan, 1000u + i, 0.01f, -0.02f, 1.5f, 0.001f, 0.002f, 0.003f);
        mavlink_msg_global_position_int_send(chan, 1000u + i, 473977420, 85455940, 488000, 12000,
                                             150, -20, 3, 9000);
        mavlink_msg_vfr_hud_send(chan, 0.0f, 1.5f, 90, 40, 488.0f, 0.1f);
    }
    for (uint32_t i = 0; i < 4; i++) {
        mavlink_msg_gps_raw_int_send(chan, 123456789ull, 3, 473977420, 85455940, 488000, 120, 150,
                                     150, 9000, 14, 488500, 500, 600, 700, 800, 0);
        mavlink_msg_rc_channels_send(chan, 1000u + i, 8, 1500, 1500, 1000, 1500, 1800, 1200, 1500,
                                     1500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200);
    }
    mavlink_msg_statustext_send(chan, 6, "Halvark Ready", 0, 0);
}

// Callers reset the channel first, then attach signing here. Sender and receiver get the same key
// fill, so frames signed on channel 0 can be verified on channel 1.
void use_signing(uint8_t chan, bool receive)
{
    signing = {};
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    signing.timestamp = 1;
    memset(signing.secret_key, 0x5A, sizeof(signing.secret_key));
    mavlink_get_channel_status(chan)->signing = &signing;
    if (receive) {
        // An emptied table forgets the time stamps of the previous pass; without this, replaying
        // the same recorded bytes would be refused as old.
        streams = {};
        mavlink_get_channel_status(chan)->signing_streams = &streams;
    }
}

// Records one mix sent on channel 0. The output is detached before the local sink goes out of
// scope, and the caller gets its own copy of the bytes.
std::vector<uint8_t> make_stream(bool sign)
{
    Sink sink;
    mavlink_set_channel_io(&sink);
    mavlink_reset_channel_status(0);
    if (sign) {
        use_signing(0, false);
    }
    send_mix(MAVLINK_COMM_0);
    mavlink_set_channel_io(nullptr);
    return sink.bytes;
}

// The stream is recorded before timing starts. The channel reset and signing set-up fall inside
// the timed loop, once per 41 frames.
void BM_ParseMixedStream(benchmark::State &state)
{
    const bool sign = state.range(0) != 0;
    const std::vector<uint8_t> stream = make_stream(sign);
    mavlink_message_t frame;
    size_t frames = 0;
    for (auto _ : state) {
        // A fresh channel each pass, so signed time stamps count as new.
        mavlink_reset_channel_status(1);
        if (sign) {
            use_signing(1, true);
        }
        for (uint8_t b : stream) {
            // Only the byte that completes an accepted frame gives this result, so each frame is
            // counted once.
            if (mavlink_parse_char(1, b, &frame) == MAVLINK_FRAMING_OK) {
                frames++;
            }
        }
        benchmark::DoNotOptimize(frames);
    }
    // Guards against a fast figure earned by rejecting input: 100 iterations must yield exactly
    // 4100 frames.
    if (frames != size_t(state.iterations()) * FRAMES_PER_MIX) {
        state.SkipWithError("frames were refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMixedStream)->Arg(0)->Arg(1)->ArgNames({"signed"});

void BM_PackMixedStream(benchmark::State &state)
{
    Sink sink;
    sink.keep = false;
    mavlink_set_channel_io(&sink);
    mavlink_reset_channel_status(0);
    if (state.range(0) != 0) {
        use_signing(0, false);
    }
    for (auto _ : state) {
        send_mix(MAVLINK_COMM_0);
    }
    mavlink_set_channel_io(nullptr);
    state.counters["frames"] = benchmark::Counter(double(state.iterations()) * FRAMES_PER_MIX,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackMixedStream)->Arg(0)->Arg(1)->ArgNames({"signed"});

} // namespace
