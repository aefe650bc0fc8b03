#pragma once
// The rangefinder front end on a fake clock, with its parameter group and
// a serial manager in the test HAL's RAM store. A serial driver is made by
// the front end from its TYPE on a rangefinder port and then given the
// fixture's fake port, which hands it the bytes a test queues and keeps
// what it sends. Frames are built here from the sensor makers' protocol
// descriptions, not with the drivers' code.

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace rangefinder_test {

// A serial port: rx the bytes the driver will read, tx what it wrote.
class FakePort : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    uint32_t baud = 0;

    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return true; }
    uint32_t get_baud_rate() const override { return baud; }
    void queue(const std::vector<uint8_t> &bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void queue(const std::string &text) { rx.insert(rx.end(), text.begin(), text.end()); }
    std::string sent() const { return std::string(tx.begin(), tx.end()); }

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
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

class RangeFinderFixture : public ::testing::Test {
protected:
    std::unique_ptr<HK_SerialManager> serial;
    std::unique_ptr<RangeFinder> rf;
    std::unique_ptr<mainloop_test::ParamStore> store;
    FakePort port;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(10000000);
        serial.reset(new HK_SerialManager());
        rf.reset(new RangeFinder());
        store.reset(new mainloop_test::ParamStore());
        store->add_group("SERIAL", serial.get(), HK_SerialManager::var_info, 121);
        store->add_group("RNGFND", rf.get(), RangeFinder::var_info, 197);
        store->start();
        // No port carries the rangefinder protocol unless a test says so.
        for (uint8_t i = 0; i < HK_SerialManager::NUM_PORTS; i++) {
            serial->state(i).protocol.set(i == 0 ? 2 : -1);
        }
    }
    void TearDown() override
    {
        store.reset();
        rf.reset();
        serial.reset();
    }
    void advance_ms(uint32_t ms) { hal_test::set_time_us(hal_test::now_us() + uint64_t(ms) * 1000U); }

    HK_RangeFinder_Params &params(uint8_t i) { return rf->params(i); }
    const RangeFinder::RangeFinder_State &state(uint8_t i) { return rf->state(i); }

    // Instance 0 with TYPE type on SERIAL1 (protocol 9), reading the fake port.
    HK_RangeFinder_Backend_Serial *make_serial(int8_t type)
    {
        serial->state(1).protocol.set(9);
        params(0).type.set(type);
        rf->init(ROTATION_PITCH_270);
        auto *b = static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(0));
        if (b != nullptr) {
            b->attach_uart(&port, 115200);
        }
        return b;
    }
    // Queues bytes and runs one front-end update.
    void feed(const std::vector<uint8_t> &bytes)
    {
        port.queue(bytes);
        rf->update();
    }
    void feed(const std::string &text)
    {
        port.queue(text);
        rf->update();
    }
};

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace rangefinder_test
