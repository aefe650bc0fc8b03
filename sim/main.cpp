// halvark-sim: the firmware on the simulated board, as a Linux process.
//
// It parses the options, prepares the state directory (the board's flash
// image among it), builds the vehicle that --frame selects and runs the
// simulated board's CPU (the kernel stand-in), with the vehicle's physics
// as a 1 kHz event on its virtual clock, until the requested simulated
// duration has passed or SIGINT/SIGTERM arrives. What it prints on standard output mirrors the
// firmware's console, so it holds no wall-clock values: two runs from the
// same state print the same text.
#include "board_port/HAL_ChibiOS.hpp"
#include "platform/stm32/host/BoardHardware.hpp"
#include "sim/BannerVehicle.hpp"
#include "sim/BoardFlash.hpp"
#include "sim/ChipModel.hpp"
#include "sim/SimSerialPorts.hpp"
#include "sim/OutputTimerModel.hpp"
#include "sim/SimKernel.hpp"
#include "sim/SimOptions.hpp"
#include "sim/SimVehicle.hpp"
#include "sim/StateDir.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Ends the kernel's run at its next scheduling point; only an atomic store,
// so it is safe here.
void on_signal(int)
{
    HK_HostKernel::request_stop();
}

// Runs the board until the duration has passed or a signal stops it: the
// vehicle's physics and the USB host start from the main thread, which then
// boots the board (console on the USB serial port) with the stand-in
// vehicle.
bool run_until_done(const sim::SimOptions &opts, sim::SimVehicle &vehicle,
                    sim::SimSerialPorts &ports)
{
    HK_HostKernel::Options kopts = sim::kernel_options(opts);
    kopts.stop_when_main_returns = false;
    bool started = false;
    sim::BannerVehicle banner;
    const HK_HostKernel::RunResult r = HK_HostKernel::run(kopts, [&] {
        started = vehicle.start();
        ports.start();
        hal_chibios_late_init();
        HAL_ChibiOS::instance().run(0, nullptr, &banner);
    });
    return started && r != HK_HostKernel::RunResult::HALTED;
}

} // namespace

int main(int argc, char *argv[])
{
    sim::SimOptions opts;
    std::string error;
    if (!sim::parse_sim_options(argc, argv, opts, error)) {
        fprintf(stderr, "halvark-sim: %s\nTry 'halvark-sim --help' for the options.\n",
                error.c_str());
        return 2;
    }
    if (opts.help) {
        fputs(sim::sim_usage(), stdout);
        return 0;
    }
    if (!sim::prepare_state_dir(opts.state_dir, opts.wipe, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    sim::BoardFlash flash;
    if (!flash.open(opts.state_dir, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The vehicle's servos and ESCs read the pulses on the output pins.
    sim::OutputTimerModel output_pins;
    output_pins.attach();
    sim::SimVehicle vehicle(opts, output_pins);

    sim::ChipModel chip;
    chip.power_on();
    stm32::attach_board_hardware(&chip);

    // The serial endpoints' I/O threads start before the kernel pins its
    // threads to one CPU.
    sim::SimSerialPorts ports;
    std::string summary;
    if (!ports.open(opts, summary, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    // Standard output mirrors the console as well.
    ports.mirror_console([](const uint8_t *data, size_t n) {
        fwrite(data, 1, n, stdout);
        fflush(stdout);
    });

    printf("halvark-sim: %s on the simulated board, state in %s\n", sim::frame_name(opts.frame),
           opts.state_dir.c_str());
    printf("halvark-sim: vehicle: %s\n", vehicle.world().model().description());
    fputs(summary.c_str(), stdout);
    fflush(stdout);
    const bool ok = run_until_done(opts, vehicle, ports);
    ports.close();
    stm32::attach_board_hardware(nullptr);
    printf("halvark-sim: stopped\n");
    return ok ? 0 : 1;
}
