// halvark-sim: the firmware on the simulated board, as a Linux process.
//
// It parses the options, prepares the state directory and runs the
// simulated board's CPU (the kernel stand-in) until the requested simulated
// duration has passed or SIGINT/SIGTERM arrives. What
// it prints on standard output mirrors the firmware's console, so it holds
// no wall-clock values: two runs from the same state print the same text.
#include "sim/SimKernel.hpp"
#include "sim/SimOptions.hpp"
#include "sim/StateDir.hpp"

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

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    printf("halvark-sim: %s on the simulated board, state in %s\n", sim::frame_name(opts.frame),
           opts.state_dir.c_str());
    fflush(stdout);
    sim::run_board(opts);
    printf("halvark-sim: stopped\n");
    return 0;
}
