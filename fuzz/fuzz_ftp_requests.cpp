// libFuzzer target: the file server's request handling over files in
// memory and a transport that checks every reply. The input is a series
// of requests: opcode, session, requester, size, offset, a clock step, a
// refused-send count and data bytes. Faults: a crash or sanitizer report,
// a reply that is not ACK or NAK of the request's opcode, a size over 239,
// a NAK without a known code, and any path reaching the files with a ".."
// component, "\", ":" or a control character.
#include "gcs/GCS_FTP.hpp"
#include "tests/support/RamFiles.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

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
};

// The roots rule, written again here rather than taken from the server.
bool inside_roots(const std::string &path)
{
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); i++) {
        const unsigned char c = i < path.size() ? static_cast<unsigned char>(path[i]) : '/';
        if (c == '/') {
            if (path.compare(start, i - start, "..") == 0 && i - start == 2) {
                return false;
            }
            start = i + 1;
        } else if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

class CheckingTransport : public GCS_FTP::Transport {
public:
    uint8_t opcode = 0;
    uint32_t now_ms = 1;
    int refusals = 0;
    bool send_reply(const GCS_FTP::Request &r) override
    {
        if (refusals > 0) {
            refusals--;
            return false;
        }
        if ((r.opcode != uint8_t(GCS_FTP::Op::Ack) && r.opcode != uint8_t(GCS_FTP::Op::Nack)) ||
            r.size > GCS_FTP::DATA_LEN || r.req_opcode != opcode) {
            __builtin_trap();
        }
        if (r.opcode == uint8_t(GCS_FTP::Op::Nack) &&
            (r.size < 1 || r.size > 2 || r.data[0] == 0 || r.data[0] > 10)) {
            __builtin_trap();
        }
        uint8_t wire[GCS_FTP::PAYLOAD_LEN];
        GCS_FTP::encode(r, wire);
        return true;
    }
    uint32_t millis() override { return now_ms; }
    void delay_ms(uint32_t ms) override { now_ms += ms; }
    uint32_t burst_pause_ms(uint8_t, uint32_t) override { return 0; }
    void send_text_all(const char *) override {}
    void mark_banner(uint8_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ram_files::RamFiles files;
    files.add_dir("HKV");
    files.add_dir("HKV/LOGS");
    files.add_file("HKV/a.bin", std::string(600, 'a'));
    files.add_dir("@SYS");
    files.add_file("@SYS/uarts.txt", "u");
    CheckingTransport link;
    GCS_FTP ftp(files, link);
    Reader in{data, size};
    uint16_t seq = 0;
    while (in.left > 0) {
        GCS_FTP::Request r = {};
        const uint8_t op = in.byte();
        // Mostly known opcodes, sometimes anything.
        r.opcode = (op & 0x80) != 0 ? op : uint8_t(op % 16);
        const uint8_t who = in.byte();
        r.session = who & 3;
        r.compid = (who & 4) != 0 ? 191 : 190;
        r.chan = (who >> 3) & 1;
        r.sysid = 255;
        r.seq_number = (who & 0x10) != 0 ? seq : ++seq; // repeats too
        r.size = in.byte();
        r.offset = uint32_t(in.byte()) | (uint32_t(in.byte()) << 8);
        link.now_ms += uint32_t(in.byte()) * 20U;
        link.refusals = (who & 0x20) != 0 ? 1 : 0;
        const uint8_t n = in.byte() % (GCS_FTP::DATA_LEN + 1);
        for (uint8_t i = 0; i < n; i++) {
            r.data[i] = in.byte();
        }
        link.opcode = r.opcode;
        files.seen.clear();
        ftp.handle_request(r);
        for (const std::string &p : files.seen) {
            if (!inside_roots(p)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
