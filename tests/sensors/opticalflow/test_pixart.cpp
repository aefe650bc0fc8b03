// The PMW3900/PMW3901 driver against a fake chip on SPI: identification of
// the two models and the PMW3900's image upload and checks, the motion
// bursts the bus thread sums, and the main thread's rates from the sums.
#include "sensors/opticalflow/HK_OpticalFlow_Pixart.hpp"
#include "tests/sensors/opticalflow/FlowFixture.hpp"

#include "hal/SPIDeviceManager.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace flow_test;

// A flow chip on SPI as the driver talks to it: with the chip selected,
// the first byte sent is a register (bit 7 set: a write, whose value is
// the next byte sent); reads return the register's value, and after a
// motion-burst register the burst's bytes in turn. After the upload
// command 0xE2 every byte sent is counted as the image.
// What the chip saw, kept by the test beyond the chip's life.
struct ChipLog {
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    size_t image_bytes = 0;
    uint32_t period = 0;
};

class FakeChip : public HK_HAL::SPIDevice {
public:
    explicit FakeChip(ChipLog &log) : _log(log) {}
    std::map<uint8_t, uint8_t> regs;
    std::deque<std::vector<uint8_t>> bursts; // 12 bytes each
    uint8_t burst_reg = 0x16;
    PeriodicCb callback;

    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb cb) override
    {
        callback = cb;
        _log.period = period_us;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool transfer_fullduplex(const uint8_t *, uint8_t *, uint32_t) override { return false; }
    bool clock_pulse(uint32_t) override { return true; }
    void set_slowdown(uint8_t) override {}
    bool set_chip_select(bool set) override
    {
        _selected = set;
        _phase = Phase::REG;
        return true;
    }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        if (!_selected) {
            return false;
        }
        for (uint32_t i = 0; i < send_len; i++) {
            take(send[i]);
        }
        for (uint32_t i = 0; i < recv_len; i++) {
            recv[i] = give();
        }
        return true;
    }

private:
    enum class Phase { REG, VALUE, READ, BURST, IMAGE };
    void take(uint8_t b)
    {
        switch (_phase) {
        case Phase::REG:
            _reg = uint8_t(b & 0x7F);
            if (b == 0xE2) {
                _phase = Phase::IMAGE;
            } else if ((b & 0x80) != 0) {
                _phase = Phase::VALUE;
            } else if (b == burst_reg) {
                _phase = Phase::BURST;
                _burst_at = 0;
                _burst.assign(12, 0);
                if (!bursts.empty()) {
                    _burst = bursts.front();
                    bursts.pop_front();
                }
            } else {
                _phase = Phase::READ;
            }
            break;
        case Phase::VALUE:
            regs[_reg] = b;
            _log.writes.push_back({_reg, b});
            _phase = Phase::REG;
            break;
        case Phase::IMAGE:
            _log.image_bytes++;
            break;
        default:
            break;
        }
    }
    uint8_t give()
    {
        if (_phase == Phase::BURST) {
            return _burst_at < _burst.size() ? _burst[_burst_at++] : 0;
        }
        return regs.count(_reg) != 0 ? regs[_reg] : 0;
    }
    ChipLog &_log;
    bool _selected = false;
    Phase _phase = Phase::REG;
    uint8_t _reg = 0;
    std::vector<uint8_t> _burst;
    size_t _burst_at = 0;
};

// Hands out the fake chip under one name.
class FakeSpi : public HK_HAL::SPIDeviceManager {
public:
    std::string name = "pixartflow";
    FakeChip *chip = nullptr; // the latest, while its driver lives
    ChipLog log;
    std::map<uint8_t, uint8_t> regs;
    uint8_t burst_reg = 0x16;
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_device(const char *n) override
    {
        if (name != n) {
            return HK_HAL::OwnPtr<HK_HAL::SPIDevice>(nullptr);
        }
        log = ChipLog();
        chip = new FakeChip(log);
        chip->regs = regs;
        chip->burst_reg = burst_reg;
        return HK_HAL::OwnPtr<HK_HAL::SPIDevice>(chip);
    }
    void set_register_rw_callback(const char *, HK_HAL::Device::RegisterRWCb) override {}
};

class Pixart : public FlowFixture {
protected:
    FakeSpi spi;
    HK_HAL::SPIDeviceManager *saved_spi = nullptr;
    void SetUp() override
    {
        FlowFixture::SetUp();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        saved_spi = h.spi;
        h.spi = &spi;
        flow->_type.set(int8_t(HK_OpticalFlow::Type::PIXART));
    }
    void TearDown() override
    {
        flow->set_driver(nullptr);
        HK_HAL::get_HAL_mutable().spi = saved_spi;
        FlowFixture::TearDown();
    }
    std::string console() const { return hal_test::drivers().console.text; }
    // A PMW3901 that sets up.
    void pmw3901()
    {
        spi.regs = {{0x00, 0x49}, {0x5F, 0xB6}};
        spi.burst_reg = 0x16;
    }
    static std::vector<uint8_t> burst(int16_t dx, int16_t dy, uint8_t squal, bool motion = true)
    {
        std::vector<uint8_t> b(12, 0);
        b[0] = motion ? 0x80 : 0x00;
        b[2] = uint8_t(uint16_t(dx) & 0xFF);
        b[3] = uint8_t(uint16_t(dx) >> 8);
        b[4] = uint8_t(uint16_t(dy) & 0xFF);
        b[5] = uint8_t(uint16_t(dy) >> 8);
        b[6] = squal;
        return b;
    }
};

TEST_F(Pixart, IdentityAndTheImageDecideWhetherTheChipSetsUp)
{
    struct Case {
        std::map<uint8_t, uint8_t> regs;
        bool ready;
        const char *text;
    };
    const Case CASES[] = {
        {{{0x00, 0x49}, {0x5F, 0xB6}}, true, "Pixart 3901 ready"},
        {{{0x00, 0x3F}, {0x3F, 0xC0}, {0x2A, 0xED}, {0x25, 0xEF}, {0x26, 0xBE}},
         true,
         "Pixart 3900 ready"},
        // The image did not take: its identity register is not 0xED.
        {{{0x00, 0x3F}, {0x3F, 0xC0}, {0x2A, 0x00}}, false, "Pixart: bad SROM ID: 0x00"},
        {{{0x00, 0x3F}, {0x3F, 0xC0}, {0x2A, 0xED}, {0x25, 0xEE}, {0x26, 0xBE}},
         false,
         "Pixart: bad SROM CRC: 0xbeee"},
        // The PMW3901's id with the PMW3900's inverse, and nothing at all.
        {{{0x00, 0x49}, {0x5F, 0xC0}}, false, "Not a recognised device"},
        {{}, false, "id1=0x00 id2=0x00 ~id1=0xff"},
    };
    for (const Case &c : CASES) {
        hal_test::drivers().console.text.clear();
        spi.regs = c.regs;
        HK_OpticalFlow_Pixart *d = HK_OpticalFlow_Pixart::detect("pixartflow", *flow);
        EXPECT_EQ(d != nullptr, c.ready) << c.text;
        EXPECT_NE(console().find(c.text), std::string::npos) << c.text << "\n" << console();
        // Reset first, the 2 ms burst timer once ready.
        ASSERT_FALSE(spi.log.writes.empty());
        EXPECT_EQ(spi.log.writes[0], std::make_pair(uint8_t(0x3A), uint8_t(0x5A)));
        EXPECT_EQ(spi.log.period, c.ready ? 2000U : 0U);
        if (c.regs.count(0x00) != 0 && c.regs.at(0x00) == 0x3F) {
            EXPECT_EQ(spi.log.image_bytes, 3070U) << "the whole image is sent";
        }
        delete d;
    }
}

TEST_F(Pixart, WithoutItsSpiDeviceTheBoardHasNoDriver)
{
    spi.name = "imu1";
    flow->init(0);
    EXPECT_EQ(flow->driver(), nullptr);
    // The front end tries the second name when the first is missing.
    spi.name = "pixartPC15";
    pmw3901();
    flow->init(0);
    EXPECT_NE(flow->driver(), nullptr);
}

TEST_F(Pixart, BurstsSummedOnTheBusThreadGiveRatesOnTheMainThread)
{
    pmw3901();
    flow->set_driver(HK_OpticalFlow_Pixart::detect("pixartflow", *flow));
    ASSERT_NE(flow->driver(), nullptr);
    FakeChip *chip = spi.chip;
    ekf.gyro = Vector3<float>(0.2f, -0.1f, 0.0f);
    cycle(100000); // a first delivery with nothing summed: zero rates
    ASSERT_EQ(ekf.pushes.size(), 1U);
    EXPECT_EQ(ekf.pushes[0].flow.x, 0.0f);
    // Ten bursts 2 ms apart: 10 + 20 + ... counts, one without motion.
    int32_t sum_x = 0, sum_y = 0;
    for (int i = 1; i <= 10; i++) {
        const bool motion = i != 5;
        chip->bursts.push_back(burst(int16_t(10 * i), int16_t(-5 * i), 100, motion));
        if (motion) {
            sum_x += 10 * i;
            sum_y += -5 * i;
        }
    }
    // The burst time was taken at set-up, 100 ms before the first
    // callback's 2 ms step: 102 ms, nine 2 ms steps, 120 ms in all. One
    // more within 500 us of the last is skipped.
    for (int i = 0; i < 10; i++) {
        hal_test::set_time_us(hal_test::now_us() + 2000);
        chip->callback();
    }
    hal_test::set_time_us(hal_test::now_us() + 400);
    chip->callback();
    EXPECT_TRUE(chip->bursts.empty());
    // 100 ms after the first delivery.
    cycle(100000 - 20400);
    ASSERT_EQ(ekf.pushes.size(), 2U);
    const float t_s = 0.120f;
    // Sum x 0.00126 rad over the summed time; the body rate the
    // estimator's over the same time.
    EXPECT_NEAR(ekf.pushes[1].flow.x, float(sum_x) * 0.00126f / t_s, 1e-4f);
    EXPECT_NEAR(ekf.pushes[1].flow.y, float(sum_y) * 0.00126f / t_s, 1e-4f);
    EXPECT_NEAR(ekf.pushes[1].body.x, 0.2f, 1e-5f);
    EXPECT_NEAR(ekf.pushes[1].body.y, -0.1f, 1e-5f);
    EXPECT_EQ(ekf.pushes[1].quality, 100);
    cycle(50000); // within 100 ms of the last delivery: nothing
    EXPECT_EQ(ekf.pushes.size(), 2U);
}

} // namespace
