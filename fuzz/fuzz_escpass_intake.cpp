// The ESC passthrough's byte intake with the bootloader faked: the first
// half of the input is the configurator's bytes, the second half the
// ESC's answers on the signal wire, handed out as the passthrough reads.
// Every reply written to the port must be a whole MSP or 4-way frame, and
// a released session must leave the port unlocked and the outputs as
// they were.
#include "io/srv/HK_EscPassthrough.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class FuzzBoard : public HK_EscPassthrough::Board {
public:
    const uint8_t *answers = nullptr;
    size_t answers_left = 0;
    uint32_t now_ms = 1;
    uint32_t disabled = 0x3;
    uint32_t key = 0;
    uint16_t pulse[32] = {};

    bool line_setup(uint8_t chan, uint32_t, uint32_t) override { return chan < 32; }
    bool line_write(const uint8_t *, uint16_t) override { return true; }
    uint16_t line_read(uint8_t *buf, uint16_t len) override
    {
        const size_t n = len < answers_left ? len : answers_left;
        memcpy(buf, answers, n);
        answers += n;
        answers_left -= n;
        return uint16_t(n);
    }
    void line_end() override {}
    uint32_t disabled_mask() override { return disabled; }
    void set_disabled_mask(uint32_t m) override { disabled = m; }
    void cork() override {}
    void write(uint8_t chan, uint16_t us) override
    {
        if (chan >= 32) {
            abort();
        }
        pulse[chan] = us;
    }
    void push() override {}
    uint16_t output_us(uint8_t chan) override { return chan < 32 ? pulse[chan] : 0; }
    void lock_port(void *, uint32_t k) override { key = k; }
    void write_port(void *, const uint8_t *b, uint16_t n, uint32_t k) override
    {
        if ((key != 0 && k != key) || n < 6) {
            abort();
        }
        if (b[0] == '$') {
            if (b[1] != 'M' || b[2] != '>' || n != b[3] + 6) {
                abort();
            }
        } else if (b[0] != '.' || n != (b[4] == 0 ? 256 : b[4]) + 8) {
            abort();
        }
    }
    uint32_t millis() override { return now_ms; }
    void delay_ms(uint32_t ms) override { now_ms += ms; }
    void delay_us(uint32_t) override {}
    void expect_delay_ms(uint32_t) override {}
    bool armed() override { return false; }
    bool moving() override { return false; }
    void unique_id(uint8_t id[12]) override { memset(id, 0x5A, 12); }
    void vtext(bool, const char *fmt, va_list ap) override
    {
        char t[128];
        vsnprintf(t, sizeof(t), fmt, ap);
    }
};

int PORT;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzBoard board;
    const size_t half = size / 2;
    board.answers = data + half;
    board.answers_left = size - half;
    HK_EscPassthrough pass(board);
    HK_EscPassthrough::Settings &s = pass.settings();
    s.num_motors = 3;
    s.motor_map[0] = 0;
    s.motor_map[1] = 2;
    s.motor_map[2] = 5;
    s.motor_mask = 0x25;
    s.debug_level = 1;
    pass.set_port(&PORT);
    for (size_t i = 0; i < half; i++) {
        (void)pass.process_byte(data[i], &PORT);
    }
    pass.release(true);
    if (pass.active() || board.key != 0 || board.disabled != 0x3) {
        abort();
    }
    return 0;
}
