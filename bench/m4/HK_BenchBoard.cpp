// The benchmark image's stand-ins for the board: HK_HAL::panic and the HAL
// object behind `hal`.
//
// Firmware objects under test refer to both (a singleton's panic, a
// serial-port lookup through hal), which would otherwise pull the board's
// own panic and HAL_ChibiOS into the image: its console, its drivers'
// static construction and the chip's reset code, for peripherals this
// machine does not have. Here the HAL has no drivers (every pointer null;
// the rows never reach one), and a panic is a broken benchmark set-up: its
// message goes to the emulator's output and the run ends with a failure
// status, so `make bench-m4` fails.
#include "bench/m4/HK_Semihost.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"

namespace {

class BenchHAL : public HK_HAL::HAL {
public:
    BenchHAL()
        : HK_HAL::HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, NO_SERIAL_PORTS)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}

private:
    static constexpr HK_HAL::UARTDriver *const NO_SERIAL_PORTS[NUM_SERIAL_PORTS] = {};
};

BenchHAL &bench_hal()
{
    static BenchHAL h;
    return h;
}

} // namespace

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return bench_hal();
}

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return bench_hal();
}

void HK_HAL::panic(const char *errormsg, ...)
{
    // Printed as given, its arguments unformatted: enough to name the
    // set-up that broke.
    HK_Semihost::write("\nbench-m4: panic: ");
    HK_Semihost::write(errormsg);
    HK_Semihost::write("\n");
    HK_Semihost::exit(false);
}
