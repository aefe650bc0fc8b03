// Raw register access (DEVICE_OP_READ / DEVICE_OP_WRITE) over one link
// against a fake I2C bus whose one chip is a register file: the result
// codes (1 unknown bus type, 2 no device, 3 bus busy, 4 transfer failed, 5
// count above 128, 6 write refused while armed), reads and writes of
// registers and raw bytes, and that refusals touch no bus.

#include "hal/I2CDeviceManager.hpp"
#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace gcs_test {
namespace {

// Both forms of take answer straight from the busy flag and ignore the timeout, so a busy bus is
// refused at once rather than after a wait.
class FakeSemaphore : public HK_HAL::Semaphore {
public:
    bool busy = false;
    bool take(uint32_t) override { return !busy; }
    bool take_nonblocking() override { return !busy; }
    bool give() override { return true; }
};

// A chip of 256 registers at bus 1, address 0x76: a write is {reg, value},
// a read {reg} then the registers from there on (a raw read starts at
// register 0x10).
struct Chip {
    uint8_t regs[256] = {};
    // Counts attempts, failed ones included, so a test can tell a refusal made before the bus from
    // a transfer that went wrong on it.
    int transfers = 0;
    bool fail = false;
    // Lives in the chip rather than in the device, because a new device is made for each
    // successful get_device call and the busy setting has to carry over to it.
    FakeSemaphore sem;
};

class ChipDevice : public HK_HAL::I2CDevice {
public:
    explicit ChipDevice(Chip &chip) : _chip(chip) {}
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return &_chip.sem; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
    // Handles a write, a read or both in one call: the sent bytes are stored first, then the reply
    // is filled from the same starting register. A single sent byte stores nothing and just
    // selects where the read begins.
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        _chip.transfers++;
        if (_chip.fail) {
            return false;
        }
        uint8_t reg = 0x10;
        if (send_len > 0) {
            reg = send[0];
            // Byte 0 is the register number, so values start at index 1 and land at reg + i - 1.
            // Sending {0x20, 1, 2, 3} sets 0x20 to 1, 0x21 to 2 and 0x22 to 3.
            for (uint32_t i = 1; i < send_len; i++) {
                _chip.regs[uint8_t(reg + i - 1)] = send[i];
            }
        }
        for (uint32_t i = 0; i < recv_len; i++) {
            // The cast wraps the index within the 256 registers: after 0xFF comes 0x00, never an
            // access past the array.
            recv[i] = _chip.regs[uint8_t(reg + i)];
        }
        return true;
    }

private:
    // Held by reference, so the chip must outlive each device opened on it.
    Chip &_chip;
};

class ChipBus : public HK_HAL::I2CDeviceManager {
public:
    Chip chip;
    int opened = 0;
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t, bool,
                                                 uint32_t) override
    {
        // Any other bus or address yields an empty pointer and leaves the opened count alone.
        if (bus != 1 || address != 0x76) {
            return HK_HAL::OwnPtr<HK_HAL::I2CDevice>();
        }
        opened++;
        return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(new ChipDevice(chip));
    }
    uint32_t get_bus_mask() const override { return 0x3; }
    uint32_t get_bus_mask_external() const override { return 0x2; }
    uint32_t get_bus_mask_internal() const override { return 0x1; }
};

class DeviceOp : public LinkFixture {
protected:
    // The base fixture is set up first. The current bus manager is then saved before the fake
    // replaces it, so that TearDown can put it back.
    void SetUp() override
    {
        LinkFixture::SetUp();
        hal_test::set_time_us(2000000);
        saved_i2c = hal.i2c_mgr;
        HK_HAL::get_HAL_mutable().i2c_mgr = &bus;
        for (int i = 0; i < 256; i++) {
            // The XOR gives neighbouring registers different values, so a read that is off by one
            // shows up: 0x10 holds 0x4A and 0x11 holds 0x4B.
            bus.chip.regs[i] = uint8_t(i ^ 0x5A);
        }
        bus.chip.regs[0xD0] = 0x58; // an identity register
    }
    void TearDown() override
    {
        // The fake bus is a member of this fixture, so the shared HAL must stop pointing at it
        // before the fixture is destroyed.
        HK_HAL::get_HAL_mutable().i2c_mgr = saved_i2c;
        hal.util->set_soft_armed(false);
        LinkFixture::TearDown();
    }
    // Packs a request, feeds it to the link, runs one receive pass and decodes the reply from the
    // frames sent. Earlier output is cleared first so that an old reply cannot be picked up.
    mavlink_device_op_read_reply_t read(uint8_t bustype, uint8_t busnum, uint8_t address,
                                        uint8_t regstart, uint8_t count)
    {
        mavlink_device_op_read_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.request_id = 77;
        m.bustype = bustype;
        m.bus = busnum;
        m.address = address;
        m.regstart = regstart;
        m.count = count;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_device_op_read_pack_payload(p, &m);
        port.bytes.clear();
        receive(MAVLINK_MSG_ID_DEVICE_OP_READ, p);
        front->update_receive();
        mavlink_device_op_read_reply_t r{};
        // Stays 99 when no reply is sent, which matches none of the expected result codes.
        r.result = 99;
        for (const mavlink_message_t &msg : sent_frames()) {
            if (msg.msgid == MAVLINK_MSG_ID_DEVICE_OP_READ_REPLY) {
                mavlink_msg_device_op_read_reply_decode(&msg, &r);
            }
        }
        return r;
    }
    // The count is passed apart from the data so that a test can claim more bytes than it
    // supplies. The data itself must fit in the message's data array, since it is copied without a
    // length check.
    uint8_t write(uint8_t regstart, const std::vector<uint8_t> &data, uint8_t count)
    {
        mavlink_device_op_write_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.request_id = 78;
        m.bustype = 0;
        m.bus = 1;
        m.address = 0x76;
        m.regstart = regstart;
        m.count = count;
        // An empty vector may return a null data pointer, which memcpy must not be given.
        if (!data.empty()) {
            memcpy(m.data, data.data(), data.size());
        }
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_device_op_write_pack_payload(p, &m);
        port.bytes.clear();
        receive(MAVLINK_MSG_ID_DEVICE_OP_WRITE, p);
        front->update_receive();
        uint8_t result = 99;
        for (const mavlink_message_t &msg : sent_frames()) {
            if (msg.msgid == MAVLINK_MSG_ID_DEVICE_OP_WRITE_REPLY) {
                mavlink_device_op_write_reply_t r;
                mavlink_msg_device_op_write_reply_decode(&msg, &r);
                EXPECT_EQ(r.request_id, 78U);
                result = r.result;
            }
        }
        return result;
    }
    ChipBus bus;
    HK_HAL::I2CDeviceManager *saved_i2c = nullptr;
};

TEST_F(DeviceOp, ReadResults)
{
    struct Case {
        const char *what;
        uint8_t bustype, busnum, address, regstart, count;
        bool busy, fail;
        uint8_t result;
        // Whether a transfer was attempted. It is true for the failing transfer but false for the
        // busy bus, where the semaphore is refused first.
        bool bus_touched;
    };
    const Case cases[] = {
        {"identity register", 0, 1, 0x76, 0xD0, 1, false, false, 0, true},
        {"128 registers", 0, 1, 0x76, 0x00, 128, false, false, 0, true},
        {"129 registers", 0, 1, 0x76, 0x00, 129, false, false, 5, false},
        {"200 registers", 0, 1, 0x76, 0x00, 200, false, false, 5, false},
        {"bus type 2", 2, 1, 0x76, 0xD0, 1, false, false, 1, false},
        {"nothing at 0x77", 0, 1, 0x77, 0xD0, 1, false, false, 2, false},
        {"bus busy", 0, 1, 0x76, 0xD0, 1, true, false, 3, false},
        {"transfer fails", 0, 1, 0x76, 0xD0, 1, false, true, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The chip is shared by all the cases, so its counter and both fault flags are set afresh
        // for each one.
        bus.chip.transfers = 0;
        bus.chip.sem.busy = c.busy;
        bus.chip.fail = c.fail;
        const mavlink_device_op_read_reply_t r =
            read(c.bustype, c.busnum, c.address, c.regstart, c.count);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.request_id, 77U);
        EXPECT_EQ(bus.chip.transfers > 0, c.bus_touched);
        if (c.result == 0) {
            EXPECT_EQ(r.count, c.count);
            EXPECT_EQ(r.regstart, c.regstart);
            for (uint8_t i = 0; i < c.count; i++) {
                const uint8_t reg = uint8_t(c.regstart + i);
                // 0xD0 is the one register that breaks the XOR pattern, as SetUp overwrote it with
                // 0x58.
                EXPECT_EQ(r.data[i], reg == 0xD0 ? 0x58 : uint8_t(reg ^ 0x5A)) << int(i);
            }
        } else {
            EXPECT_EQ(r.count, 0);
            for (uint8_t b : r.data) {
                EXPECT_EQ(b, 0);
            }
        }
    }
}

TEST_F(DeviceOp, RawReadReportsRegisterZero)
{
    // A start register of 255 asks for a raw read, with no register number sent to the chip. The
    // reply then reports register 0 instead of echoing 255.
    const mavlink_device_op_read_reply_t r = read(0, 1, 0x76, 255, 2);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.regstart, 0);
    EXPECT_EQ(r.data[0], 0x10 ^ 0x5A); // the chip's raw read starts at 0x10
    EXPECT_EQ(r.data[1], 0x11 ^ 0x5A);
}

TEST_F(DeviceOp, WritesRegistersAndIsRefusedWhileArmed)
{
    EXPECT_EQ(write(0x20, {1, 2, 3}, 3), 0);
    EXPECT_EQ(bus.chip.regs[0x20], 1);
    EXPECT_EQ(bus.chip.regs[0x22], 3);
    // The register just past the three written must keep its initial pattern, which shows that the
    // write stopped at its count.
    EXPECT_EQ(bus.chip.regs[0x23], 0x23 ^ 0x5A);
    EXPECT_EQ(write(255, {0x30, 9}, 2), 0); // raw: register byte first
    EXPECT_EQ(bus.chip.regs[0x30], 9);
    EXPECT_EQ(write(0x20, {}, 129), 5);
    bus.chip.fail = true;
    EXPECT_EQ(write(0x40, {7}, 1), 4);
    // Cleared so that the armed write below cannot be turned down because of a failing transfer.
    bus.chip.fail = false;
    hal.util->set_soft_armed(true);
    // The earlier writes have already raised both counters, so the refusal is checked against
    // these snapshots rather than against zero.
    const int opened = bus.opened;
    const int transfers = bus.chip.transfers;
    EXPECT_EQ(write(0x20, {5}, 1), 6);
    // Still 1 from the first write; a 5 here would mean that the refused write had reached the
    // chip.
    EXPECT_EQ(bus.chip.regs[0x20], 1);
    EXPECT_EQ(bus.opened, opened); // no bus access at all
    EXPECT_EQ(bus.chip.transfers, transfers);
    // Reads stay allowed.
    EXPECT_EQ(read(0, 1, 0x76, 0xD0, 1).result, 0);
}

} // namespace
} // namespace gcs_test
