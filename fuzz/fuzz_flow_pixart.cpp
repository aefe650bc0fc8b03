// libFuzzer target: a PMW3900/PMW3901 flow chip whose every answer on SPI
// is the fuzzer's next byte (zero once the input runs out): the identity
// and image checks of the set-up, then the motion bursts of the bus
// thread's timer and the main thread's deliveries, interleaved and spaced
// as the input says. Writes and the image upload go nowhere. Every
// delivered rate must be finite (the harness's estimator traps otherwise).
#include "fuzz/flow_fuzz_harness.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_Pixart.hpp"

namespace {

// The input as a byte source shared by the chip and the schedule.
struct Input {
    const uint8_t *data = nullptr;
    size_t len = 0;
    bool empty() const { return len == 0; }
    uint8_t next()
    {
        if (len == 0) {
            return 0;
        }
        len--;
        return *data++;
    }
};

// A chip on SPI that answers every byte clocked in with the next input
// byte and takes whatever is sent.
class FuzzChip : public HK_HAL::SPIDevice {
public:
    explicit FuzzChip(Input &in) : _in(in) {}
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return this; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool transfer_fullduplex(const uint8_t *, uint8_t *recv, uint32_t len) override
    {
        fill(recv, len);
        return true;
    }
    bool clock_pulse(uint32_t) override { return true; }
    void set_slowdown(uint8_t) override {}
    bool set_chip_select(bool) override { return true; }
    bool transfer(const uint8_t *, uint32_t, uint8_t *recv, uint32_t recv_len) override
    {
        fill(recv, recv_len);
        return true;
    }

private:
    void fill(uint8_t *recv, uint32_t n)
    {
        for (uint32_t i = 0; recv != nullptr && i < n; i++) {
            recv[i] = _in.next();
        }
    }
    Input &_in;
};

class FuzzSpi : public HK_HAL::SPIDeviceManager {
public:
    explicit FuzzSpi(Input &in) : _in(in) {}
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_device(const char *) override
    {
        return HK_HAL::OwnPtr<HK_HAL::SPIDevice>(new FuzzChip(_in));
    }
    void set_register_rw_callback(const char *, HK_HAL::Device::RegisterRWCb) override {}

private:
    Input &_in;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Time to the next step: under the burst spacing, the timer's period,
    // the delivery period, and long stalls of either thread.
    static const uint32_t STEP_US[] = {0, 1, 499, 500, 2000, 100000, 3000000};
    if (size < 2) {
        return 0;
    }
    flow_fuzz::Bench b(data, HK_OpticalFlow::Type::PIXART);
    Input in{data + 2, size - 2};
    FuzzSpi spi(in);
    HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
    HK_HAL::SPIDeviceManager *const saved = h.spi;
    h.spi = &spi;
    HK_OpticalFlow_Pixart *d = HK_OpticalFlow_Pixart::detect("pixartflow", b.flow);
    if (d != nullptr) {
        b.flow.set_driver(d);
        // Bounded: each step takes a byte, bursts take more.
        while (!in.empty()) {
            const uint8_t step = in.next();
            fake_us += STEP_US[(step & 0x7F) % 7];
            if ((step & 0x80) != 0) {
                b.flow.update();
            } else {
                d->timer();
            }
        }
        b.cycle(100000);
        b.flow.set_driver(nullptr);
    }
    h.spi = saved;
    return 0;
}
