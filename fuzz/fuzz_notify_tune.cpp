// The tune player on arbitrary text, played to its end (or 60 s) on a
// 1 ms clock: it must never read past 99 characters, never hand the board
// a frequency outside 10..22000 Hz or a volume outside 0..1, and must
// always end a finite tune.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/notify/MMLPlayer.hpp"

namespace {
struct CheckingSink : MMLPlayer::ToneSink {
    int8_t percent = 100;
    void tone(float f, float v, uint32_t) override
    {
        if (f != 0.0f && (f < 10.0f || f > 22000.0f)) {
            abort();
        }
        if (!(v >= 0.0f && v <= 1.0f)) {
            abort();
        }
    }
    int8_t volume_percent() const override { return percent; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    CheckingSink sink;
    sink.percent = int8_t(data[0]);
    // Exactly 99 characters with no NUL after them: the player must stop
    // at its limit on its own (the sanitizer sees any read beyond).
    const size_t n = size - 1 < MMLPlayer::MAX_TEXT ? size - 1 : MMLPlayer::MAX_TEXT;
    char *text = static_cast<char *>(malloc(n == MMLPlayer::MAX_TEXT ? n : n + 1));
    memcpy(text, data + 1, n);
    if (n < MMLPlayer::MAX_TEXT) {
        text[n] = '\0';
    }
    MMLPlayer player(sink);
    player.play(text, 0);
    for (uint32_t t_us = 1000; t_us < 60000000U && player.playing(); t_us += 1000) {
        player.update(t_us);
    }
    free(text);
    return 0;
}
