// Bus devices: id packing, register operations with observer and banks,
// and the checked-register table.

#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A device whose registers live in a map, with injectable faults.
class FakeDevice : public HK_HAL::Device {
public:
    // The base constructor gets the bus type, then the whole id is replaced. SPI, bus 1, address 3
    // and type 0x21 pack to 0x0021030A, the value the id tests and the console messages expect.
    FakeDevice() : Device(BUS_TYPE_SPI) { _bus_id = make_bus_id(BUS_TYPE_SPI, 1, 3, 0x21); }

    std::map<uint8_t, uint8_t> regs;
    // One entry per transfer, holding the bytes sent. Its size tells the tests whether an
    // operation touched the bus at all.
    std::vector<std::vector<uint8_t>> sent;
    int fail_transfers = 0; // next n transfers fail
    int corrupt_reads = 0;  // next n register reads return value ^ 0xFF

    bool set_speed(Speed) override { return true; }
    // The shape of the call decides what happens: two bytes out and none in is a register write,
    // one byte out is a read starting at that register. Other shapes succeed without an effect.
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // Recorded before the fault check, so failed transfers are counted as well.
        sent.emplace_back(send, send + send_len);
        if (fail_transfers > 0) {
            fail_transfers--;
            return false;
        }
        if (send_len == 2 && recv_len == 0) {
            regs[send[0]] = send[1];
            return true;
        }
        if (send_len == 1) {
            // Drops the top bit that a read flag of 0x80 sets, so a sent 0x90 reads register 0x10.
            const uint8_t reg = uint8_t(send[0] & 0x7F);
            for (uint32_t i = 0; i < recv_len; i++) {
                // A longer read walks through consecutive registers. A register not yet in the map
                // is created with value 0.
                recv[i] = regs[uint8_t(reg + i)];
                // Counted per byte returned, not per transfer. Only the returned copy is flipped
                // and the map keeps the true value, so a second read gives the right answer.
                if (corrupt_reads > 0) {
                    corrupt_reads--;
                    recv[i] ^= 0xFF;
                }
            }
        }
        return true;
    }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }
};

// One observer call, reduced to the first data byte and the length.
struct Observed {
    uint8_t reg;
    uint8_t first_byte;
    uint32_t len;
    bool is_write;
};

class DeviceTest : public ::testing::Test {
public:
    void SetUp() override { hal_test::reset(); }

    // Reads data[0], so it needs at least one byte of data.
    void observe(uint8_t reg, uint8_t *data, uint32_t len, bool is_write)
    {
        observed.push_back({reg, data[0], len, is_write});
    }
    // Notes the bank before answering, so a refused selection is recorded too.
    bool select_bank(uint8_t bank)
    {
        banks.push_back(bank);
        return bank_ok;
    }

    FakeDevice dev;
    std::vector<Observed> observed;
    std::vector<uint8_t> banks;
    bool bank_ok = true;
};

TEST(DeviceId, PacksAndReplacesFields)
{
    struct Case {
        uint8_t bus_type, bus, address, devtype;
        uint32_t expected;
    };
    // The bus type fills bits 0 to 2, the bus bits 3 to 7, the address the second byte and the
    // device type the third. For the first row 2 + (1 << 3) is 0x0A, then come 0x03 and 0x21. In
    // the last row 0x0F is cut to 7 and 0x3F to 31, which together fill the low byte with 0xFF.
    const Case cases[] = {
        {2, 1, 3, 0x21, 0x0021030A},
        {1, 0, 0x1E, 0x05, 0x00051E01},
        {7, 31, 0xFF, 0xFF, 0x00FFFFFF}, // every field at its limit
        {0x0F, 0x3F, 0, 0, 0x000000FF},  // fields masked to their widths
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_HAL::Device::make_bus_id(c.bus_type, c.bus, c.address, c.devtype), c.expected)
            << int(c.bus_type) << "/" << int(c.bus);
    }
    EXPECT_EQ(HK_HAL::Device::devid_get_bus_type(0x0021030A), 2);
    // Only the device type byte changes; bus type, bus and address stay.
    EXPECT_EQ(HK_HAL::Device::change_bus_id(0x0021030A, 0x55), 0x0055030AU);
}

TEST_F(DeviceTest, OwnIdFollowsDeviceType)
{
    // This call only computes an id with another type, while set_device_type() below stores one.
    EXPECT_EQ(dev.get_bus_id_devtype(0x55), 0x0055030AU);
    EXPECT_EQ(dev.get_bus_id(), 0x0021030AU) << "get_bus_id_devtype must not change the id";
    dev.set_device_type(0x42);
    EXPECT_EQ(dev.get_bus_id(), 0x0042030AU);
    EXPECT_EQ(dev.bus_num(), 1);
    EXPECT_EQ(dev.get_bus_address(), 3);
}

TEST_F(DeviceTest, RegisterReadsUseReadFlagAndNotifyObserver)
{
    dev.regs[0x10] = 0xAB;
    dev.regs[0x11] = 0xCD;
    // The flag is merged into the address byte of reads only: 0x10 goes out as 0x90, while the
    // later write sends 0x20 unchanged.
    dev.set_read_flag(0x80);
    dev.set_register_rw_callback(
        FakeDevice::RegisterRWCb::bind<DeviceTest, &DeviceTest::observe>(this));
    uint8_t buf[2] = {};
    ASSERT_TRUE(dev.read_registers(0x10, buf, 2));
    // Both registers are fetched with one address byte, so the second value depends on the device
    // moving on to the next register.
    EXPECT_EQ(dev.sent.back(), std::vector<uint8_t>({0x90}));
    EXPECT_EQ(buf[1], 0xCD);
    ASSERT_TRUE(dev.write_register(0x20, 0x5A));
    EXPECT_EQ(dev.sent.back(), std::vector<uint8_t>({0x20, 0x5A}));

    ASSERT_EQ(observed.size(), 2U);
    EXPECT_EQ(observed[0].reg, 0x10) << "observer gets the register without the read flag";
    EXPECT_EQ(observed[0].len, 2U);
    EXPECT_FALSE(observed[0].is_write);
    EXPECT_EQ(observed[1].reg, 0x20);
    EXPECT_EQ(observed[1].first_byte, 0x5A);
    EXPECT_TRUE(observed[1].is_write);

    dev.fail_transfers = 1;
    EXPECT_FALSE(dev.read_registers(0x10, buf, 1));
    EXPECT_EQ(observed.size(), 2U) << "a failed read is not observed";
}

TEST_F(DeviceTest, BankedOperationsSelectTheBankFirst)
{
    dev.setup_bankselect_callback(
        FakeDevice::BankSelectCb::bind<DeviceTest, &DeviceTest::select_bank>(this));
    EXPECT_TRUE(dev.write_bank_register(2, 0x30, 0x01));
    EXPECT_EQ(banks, std::vector<uint8_t>({2}));
    bank_ok = false;
    // The count is taken before the refused read, so an unchanged size proves that the failure
    // stopped the operation before the bus.
    const size_t transfers = dev.sent.size();
    uint8_t v = 0;
    EXPECT_FALSE(dev.read_bank_registers(3, 0x30, &v, 1));
    EXPECT_EQ(dev.sent.size(), transfers) << "no transfer after a failed bank select";
}

TEST_F(DeviceTest, CheckedRegisterTableUpdatesAppendsAndRefusesWhenFull)
{
    // Room for two entries, with a check frequency of 1.
    ASSERT_TRUE(dev.setup_checked_registers(2, 1));
    dev.set_checked_register(0x01, 0x11);
    dev.set_checked_register(0x01, 0x12);    // same register: updated
    // An entry is identified by bank and register together, so register 0x01 may appear once for
    // each bank.
    dev.set_checked_register(1, 0x01, 0x13); // other bank: appended
    ASSERT_EQ(dev.checked_register_count(), 2);
    EXPECT_EQ(dev.checked_registers()[0].value, 0x12);

    auto &console = hal_test::drivers().console;
    // The table is full and neither register is in it, so both calls are refused, each with its
    // own console message, and the stored entries stay.
    dev.set_checked_register(0x02, 0x22);
    dev.set_checked_register(0x03, 0x33);
    EXPECT_EQ(dev.checked_register_count(), 2);
    EXPECT_EQ(console.text, "Not enough checked registers for reg 0x02 on device 0x21030a\n"
                            "Not enough checked registers for reg 0x03 on device 0x21030a\n");

    (void)dev.write_register(0x04, 0x44, true);
    EXPECT_EQ(dev.checked_register_count(), 2)
        << "a checked write into a full table stores nothing";
}

TEST_F(DeviceTest, CheckedRegistersWithoutTableAreIgnored)
{
    dev.set_checked_register(0x01, 0x11);
    EXPECT_EQ(dev.checked_register_count(), 0);
    // With nothing to check, the check counts as passed.
    EXPECT_TRUE(dev.check_next_register());
}

TEST_F(DeviceTest, CheckNextRegisterRunsAtItsFrequencyAndRepairs)
{
    // Two entries and a frequency of 3, so a check takes place on every third call.
    ASSERT_TRUE(dev.setup_checked_registers(2, 3));
    // The last argument also puts the value into the table. The order of these two writes is the
    // order in which the entries are checked.
    ASSERT_TRUE(dev.write_register(0x01, 0x11, true));
    ASSERT_TRUE(dev.write_register(0x02, 0x22, true));

    struct Case {
        const char *what;
        int corrupt_reads;
        uint8_t chip_value_before; // value in the chip before the check
        bool expected;
    };
    // The rows share one device and must run in this order: the first checks register 0x01, the
    // second 0x02, and the third returns to 0x01, where 0x10 stands in place of the expected 0x11.
    const Case cases[] = {
        {"good value", 0, 0x11, true},
        {"one bad read is retried", 1, 0x22, true},
        {"changed register is rewritten", 0, 0x10, false},
    };
    uint8_t reg = 0x01;
    for (const Case &c : cases) {
        // Set directly in the map, so the change adds nothing to dev.sent.
        dev.regs[reg] = c.chip_value_before;
        // Two calls below the frequency pass without touching the bus.
        const size_t transfers = dev.sent.size();
        EXPECT_TRUE(dev.check_next_register()) << c.what;
        EXPECT_TRUE(dev.check_next_register()) << c.what;
        EXPECT_EQ(dev.sent.size(), transfers) << c.what;
        // Set just before the call that reads. In the second row the first read returns 0x22 ^
        // 0xFF = 0xDD, and the repeated read then finds 0x22.
        dev.corrupt_reads = c.corrupt_reads;
        HK_HAL::Device::checkreg fail{};
        EXPECT_EQ(dev.check_next_register(fail), c.expected) << c.what;
        if (!c.expected) {
            EXPECT_EQ(fail.regnum, reg) << c.what;
            // The report holds the value found in the chip, 0x10, not the expected one.
            EXPECT_EQ(fail.value, c.chip_value_before) << c.what;
            EXPECT_EQ(dev.regs[reg], 0x11) << c.what << ": expected value written back";
        } else {
            // Follows the device's own step to the next entry after a passed check.
            reg = (reg == 0x01) ? 0x02 : 0x01;
        }
    }
}

TEST_F(DeviceTest, CheckFailsWhenBankSelectFails)
{
    ASSERT_TRUE(dev.setup_checked_registers(1, 1));
    dev.set_checked_register(4, 0x05, 0x55);
    dev.setup_bankselect_callback(
        FakeDevice::BankSelectCb::bind<DeviceTest, &DeviceTest::select_bank>(this));
    bank_ok = false;
    HK_HAL::Device::checkreg fail{};
    EXPECT_FALSE(dev.check_next_register(fail));
    EXPECT_EQ(fail.bank, 4);
    EXPECT_EQ(fail.regnum, 0x05);
    // The register could not be read, so the report carries the expected value from the table.
    // After a mismatch it carries the value read.
    EXPECT_EQ(fail.value, 0x55);
}

TEST_F(DeviceTest, OwnPtrDeletesAndMoves)
{
    // Static, because a local struct cannot use the automatic variables of the function around it.
    // The assignment below restarts the count if the test runs again in the same process.
    static int destroyed = 0;
    struct Counted : FakeDevice {
        ~Counted() override { destroyed++; }
    };
    destroyed = 0;
    {
        HK_HAL::OwnPtr<HK_HAL::Device> a(new Counted());
        // The move empties a, so the object has one owner and is deleted once.
        HK_HAL::OwnPtr<HK_HAL::Device> b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
        // The first object is deleted here, while b takes over the second.
        b.reset(new Counted());
        EXPECT_EQ(destroyed, 1);
        HK_HAL::OwnPtr<HK_HAL::Device> empty;
        EXPECT_FALSE(empty);
    }
    // Only the second object is added at the end of the scope. The moved-from and the empty
    // pointer delete nothing.
    EXPECT_EQ(destroyed, 2);
}

} // namespace
