// halvark-sim: the firmware on the simulated board, as a Linux process.
//
// It parses the options, prepares the state directory and runs until the
// requested simulated duration has passed or SIGINT/SIGTERM arrives. What
// it prints on standard output mirrors the firmware's console, so it holds
// no wall-clock values: two runs from the same state print the same text.
#include "sim/BoardFlash.hpp"
#include "sim/SimOptions.hpp"
#include "sim/StateDir.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Waits until the run is over. Until the simulated board's clock drives
// the run, simulated time is the wall clock scaled by the speedup.
void run_until_done(const sim::SimOptions &opts)
{
    if (opts.has_duration && opts.speedup == 0.0f) {
        return;
    }
    const double wall_limit_s =
        opts.has_duration ? double(opts.duration_s) / double(opts.speedup) : -1.0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!g_stop) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed =
            double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) * 1e-9;
        if (wall_limit_s >= 0.0 && elapsed >= wall_limit_s) {
            return;
        }
        timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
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

    printf("halvark-sim: %s on the simulated board, state in %s\n", sim::frame_name(opts.frame),
           opts.state_dir.c_str());
    fflush(stdout);
    run_until_done(opts);
    printf("halvark-sim: stopped\n");
    return 0;
}
