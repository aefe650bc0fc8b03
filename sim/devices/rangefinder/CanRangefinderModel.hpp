// CanRangefinderModel: a rangefinder node on the board's CAN bus, sending
// its readings unasked, one protocol per variant (identifiers as each
// maker ships the device):
//
//   USD1       Ainstein US-D1 radar: standard id 0x090 every 10 ms,
//              distance cm big-endian in data 0-1 (4 bytes). Reach
//              0.5-50 m; no target: 50 m.
//   BENEWAKE   Benewake lidar (TF02-Pro class): standard id 0x003 every
//              10 ms, distance cm little-endian in 0-1, strength
//              little-endian in 2-3 (8 bytes). Reach 0.1-22 m; no target:
//              22 m at strength 0.
//   H30        Benewake H30 radar: extended id 0x0300 every 20 ms, distance
//              cm big-endian in 0-1; no target: 0. Reach 0.5-30 m.
//   TOFSENSE_P Nooploop TOFSense-P: standard id 0x200 + its id (0) every
//              33 ms, distance mm 24-bit little-endian in 0-2, status in 3
//              (0 valid, 1 no target), strength little-endian in 4-5.
//              Reach 0.02-5 m.
//   NRA24      Nanoradar NRA24: sensor status (id 0x60A) every 50 ms; a
//              target (id 0x70C) every 20 ms while there is one: index,
//              RCS, distance cm big-endian in 2-3, SNR + 128 in 7. Reach
//              0.2-50 m; set_no_status() leaves the status out.
//
// Kernel context only (the bus's timers).
#pragma once

#include "sim/board/KernelClock.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class CanRangefinderModel : public RangefinderModel, public VirtualCanBus::CanNode {
public:
    enum class Variant : uint8_t { USD1, BENEWAKE, H30, TOFSENSE_P, NRA24 };

    // The variant of a --rangefinder model name ("usd1-can", "benewake-can",
    // "h30-can", "tofsense-p-can", "nra24-can"); false when none.
    static bool variant_of(const std::string &model, Variant &v);

    CanRangefinderModel(const char *name, Variant variant, VirtualCanBus &bus, const Scene &scene,
                        const TruthHistory &truth, uint64_t run_seed);

    // Kernel context, once: the first frames one period after now_us.
    void start(uint64_t now_us);
    void on_frame(const VirtualCanBus::Frame &f, uint64_t time_us) override;
    // Whether the radar leaves out its status frames.
    void set_no_status(bool on) { _no_status = on; }

    uint32_t frames_sent() const { return _sent; }

private:
    static Spec spec_of(Variant v);
    void tick();
    void status_tick();
    void send(const VirtualCanBus::Frame &f);

    static KernelClock s_clock;
    const Variant _variant;
    VirtualCanBus &_bus;
    uint8_t _node = 0;
    bool _no_status = false;
    uint32_t _sent = 0;
};

} // namespace sim
