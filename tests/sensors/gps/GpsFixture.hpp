#pragma once
// The GPS front end and the u-blox driver on a fake clock and a fake
// serial port: the port hands the driver the bytes a test queues and keeps
// what the driver sends; the GPS parameter group lives in the test HAL's
// RAM store; texts sent to the ground station and log records written are
// recorded. UBX frames are built here from the receiver maker's protocol
// description (sync, class, id, little-endian length, payload, Fletcher
// checksum), not with the driver's code.

#include "hal/StatusTextSink.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_UBLOX.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace gps_test {

// A serial port: rx the bytes the driver will read, tx what it wrote.
class FakePort : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    uint32_t space = 4096;
    uint32_t baud = 230400;

    uint32_t txspace() override { return space; }
    bool is_initialized() override { return true; }
    uint32_t get_baud_rate() const override { return baud; }
    void queue(const std::vector<uint8_t> &bytes)
    {
        rx.insert(rx.end(), bytes.begin(), bytes.end());
    }

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override { baud = b; }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        tx.insert(tx.end(), buffer, buffer + size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t _available() override { return uint32_t(rx.size()); }
};

// A whole UBX frame.
inline std::vector<uint8_t> ubx(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 8);
    for (uint8_t b : {uint8_t(0xB5), uint8_t(0x62), cls, id, uint8_t(payload.size() & 0xFF),
                      uint8_t(payload.size() >> 8)}) {
        f.push_back(b);
    }
    for (uint8_t b : payload) {
        f.push_back(b);
    }
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 2; i < f.size(); i++) {
        a = uint8_t(a + f[i]);
        b = uint8_t(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

inline void put32(std::vector<uint8_t> &p, size_t ofs, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[ofs + i] = uint8_t(v >> (8 * i));
    }
}
inline void put16(std::vector<uint8_t> &p, size_t ofs, uint16_t v)
{
    p[ofs] = uint8_t(v);
    p[ofs + 1] = uint8_t(v >> 8);
}
inline uint32_t get32(const std::vector<uint8_t> &p, size_t ofs)
{
    return uint32_t(p[ofs]) | uint32_t(p[ofs + 1]) << 8 | uint32_t(p[ofs + 2]) << 16 |
           uint32_t(p[ofs + 3]) << 24;
}

// The UBX frames in bytes (good checksums only).
struct Frame {
    uint8_t cls;
    uint8_t id;
    std::vector<uint8_t> payload;
};
inline std::vector<Frame> frames_in(const std::vector<uint8_t> &bytes)
{
    std::vector<Frame> out;
    for (size_t i = 0; i + 8 <= bytes.size(); i++) {
        if (bytes[i] != 0xB5 || bytes[i + 1] != 0x62) {
            continue;
        }
        const size_t len = size_t(bytes[i + 4] | bytes[i + 5] << 8);
        if (i + 8 + len > bytes.size()) {
            break;
        }
        const std::vector<uint8_t> f(bytes.begin() + long(i), bytes.begin() + long(i + 8 + len));
        const std::vector<uint8_t> payload(f.begin() + 6, f.end() - 2);
        if (ubx(f[2], f[3], payload) == f) {
            out.push_back({f[2], f[3], payload});
            i += 7 + len;
        }
    }
    return out;
}

struct Neighbours : HK_GPSNeighbours {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> events;
    bool should_log(uint32_t) override { return true; }
    void write_block(const void *record, uint16_t size) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(record);
        records.emplace_back(p, p + size);
    }
    void write_event(uint8_t id) override { events.push_back(id); }
    // The last notification flags given (fix status, satellites).
    int notify_status = -1;
    int notify_sats = -1;
    void set_gps_notify(uint8_t fix_status, uint8_t num_sats) override
    {
        notify_status = fix_status;
        notify_sats = num_sats;
    }
    // Self-described records, values read back by their format letters.
    struct Streamed {
        std::string name, labels, units, mults, fmt;
        std::vector<double> values;
    };
    std::vector<Streamed> streamed;
    void write_streaming_v(const char *name, const char *labels, const char *units,
                           const char *mults, const char *fmt, va_list ap) override
    {
        Streamed r{name, labels, units, mults, fmt, {}};
        for (const char *c = fmt; *c != 0; c++) {
            switch (*c) {
            case 'Q':
                r.values.push_back(double(va_arg(ap, uint64_t)));
                break;
            case 'f':
                r.values.push_back(va_arg(ap, double));
                break;
            default: // B, b, H, h, I, i
                r.values.push_back(double(va_arg(ap, int)));
                break;
            }
        }
        streamed.push_back(r);
    }
    size_t count(uint8_t msgid) const
    {
        size_t n = 0;
        for (const auto &r : records) {
            n += r.size() > 2 && r[2] == msgid ? 1 : 0;
        }
        return n;
    }
};

inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
inline bool sent(const std::string &text)
{
    for (const std::string &t : texts()) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

class GpsFixture : public ::testing::Test {
protected:
    std::unique_ptr<HK_GPS> gps;
    std::unique_ptr<mainloop_test::ParamStore> store;
    Neighbours neighbours;
    FakePort port;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(10000000);
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        gps.reset(new HK_GPS());
        gps->set_neighbours(&neighbours);
        gps->set_log_gps_bit(4);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("GPS", gps.get(), HK_GPS::var_info, 41);
        store->start();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        gps.reset();
    }
    void advance_ms(uint32_t ms)
    {
        hal_test::set_time_us(hal_test::now_us() + uint64_t(ms) * 1000U);
    }
    HK_GPS::GPS_State &state(uint8_t i)
    {
        return const_cast<HK_GPS::GPS_State &>(gps->get_state(i));
    }
};

// A driver on instance 0's record and the fixture's port.
class UbloxFixture : public GpsFixture {
protected:
    std::unique_ptr<HK_GPS_UBLOX> drv;

    void make_driver(HK_GPS::GPS_Role role = HK_GPS::GPS_ROLE_NORMAL)
    {
        drv.reset(new HK_GPS_UBLOX(*gps, state(0), &port, role));
        port.tx.clear();
    }
    void TearDown() override
    {
        drv.reset();
        GpsFixture::TearDown();
    }
    // Feeds a frame; true when it completed a fix.
    bool feed(const std::vector<uint8_t> &bytes)
    {
        bool fix = false;
        for (uint8_t b : bytes) {
            fix = drv->process_byte(b) || fix;
        }
        return fix;
    }
};

} // namespace gps_test
