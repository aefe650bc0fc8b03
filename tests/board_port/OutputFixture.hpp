// A simulated board around ChibiOS::RCOutput: the timer/DMA waveform model,
// the pads (safety button and LED, serial pin), DShot ESCs and LED string
// decoders on the output pins, and fake services. run() executes a test
// body on the simulated CPU's main thread with the driver initialised and,
// optionally, the "rcout" thread and a 1 kHz safety tick running.
#pragma once

#include "board_port/RCOutput.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/EscModel.hpp"
#include "sim/board/LedStringDecoder.hpp"
#include "tests/support/OutputPadModel.hpp"
#include "sim/board/OutputTimerModel.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FakeOutputServices : ChibiOS::RCOutputServices {
    bool initialised = true;
    bool armed = false;
    uint32_t mask = 0;
    bool main_thread = true;
    bool dma_memory = true; // false: DMA buffers cannot be had
    std::vector<std::string> texts;

    void *malloc_dma(size_t size) override
    {
        return dma_memory ? RCOutputServices::malloc_dma(size) : nullptr;
    }

    bool system_initialised() override { return initialised; }
    bool soft_armed() override { return armed; }
    uint32_t safety_mask() override { return mask; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
    bool in_main_thread() override { return main_thread; }
};

class OutputFixture {
public:
    struct Options {
        bool rcout_thread = true; // run the output thread
        bool safety_tick = false; // call safety_update() every ms
        uint64_t limit_us = 20000000;
        // Main RAM below the heap; lowering it leaves room for long LED
        // strings (the kernel's default leaves about 51 KB of heap).
        uint32_t main_ram_static_bytes = HK_HostKernel::Options().main_ram_static_bytes;
    };

    sim::OutputTimerModel timers;
    board_test::OutputPadModel pads;
    sim::EscModel escs;
    sim::LedStringDecoder leds;
    FakeOutputServices services;
    std::unique_ptr<ChibiOS::RCOutput> rcout;

    // Runs body on the main thread (priority 128) after init(). Returns
    // false when the run did not end by body returning.
    bool run(const std::function<void()> &body) { return run(Options{}, body); }
    bool run(const Options &o, const std::function<void()> &body)
    {
        HK_HostKernel::Options kopts;
        kopts.duration_us = o.limit_us;
        kopts.main_ram_static_bytes = o.main_ram_static_bytes;
        bool done = false;
        HK_HostKernel::run(kopts, [&] {
            ChibiOS::Shared_DMA::init();
            timers.attach();
            timers.add_observer(&escs);
            timers.add_observer(&leds);
            for (BurstHook &h : _extra) {
                timers.add_observer(h.obs);
            }
            rcout.reset(new ChibiOS::RCOutput());
            rcout->set_services(&services);
            rcout->set_pads(&pads);
            rcout->init();
            if (o.rcout_thread) {
                chThdCreateFromHeap(nullptr, 4096, "rcout", ChibiOS::RCOutput::RCOUT_PRIORITY,
                                    rcout_entry, rcout.get());
            }
            if (o.safety_tick) {
                chThdCreateFromHeap(nullptr, 4096, "timer", 181, safety_entry, rcout.get());
            }
            body();
            done = true;
        });
        timers.detach();
        return done;
    }

    void add_observer(sim::BurstObserver *obs) { _extra.push_back({obs}); }

    // Sleeps the calling kernel thread.
    static void sleep_us(uint32_t us) { chThdSleepMicroseconds(us); }
    static void sleep_ms(uint32_t ms) { chThdSleepMilliseconds(ms); }

    // A main-loop cycle: write, push, wait one loop period.
    void loop_for(uint32_t cycles, uint32_t period_us)
    {
        for (uint32_t i = 0; i < cycles; i++) {
            rcout->push();
            sleep_us(period_us);
        }
    }

private:
    struct BurstHook {
        sim::BurstObserver *obs;
    };
    static void rcout_entry(void *arg) { static_cast<ChibiOS::RCOutput *>(arg)->rcout_thread(); }
    static void safety_entry(void *arg)
    {
        auto *r = static_cast<ChibiOS::RCOutput *>(arg);
        while (true) {
            r->safety_update();
            chThdSleepMicroseconds(1000);
        }
    }
    std::vector<BurstHook> _extra;
};
