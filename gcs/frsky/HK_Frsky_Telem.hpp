#pragma once
// HK_Frsky_Telem: the FrSky telemetry front end. At the ground-station
// link's serial set-up it picks one backend by the port protocols the
// serial manager holds: FrSky D (3) gives HK_Frsky_D at 9600 baud, FrSky
// SPort (4) HK_Frsky_SPort at 57600, SPort passthrough (10)
// HK_Frsky_SPort_Passthrough at 57600; the backend opens its port on its
// own thread. Without a port of these protocols the passthrough can run on
// external data for an FPort receiver: the front end installs itself into
// the FPort decoders' seam, and the decoders' first poll while disarmed
// makes that backend (so a board without FPort never pays for it). A
// backend whose init fails is destroyed.
//
// One object (HK::frsky_telem()), made by the ground-station front end,
// living as long as the program. Texts sent with GCS::send_text reach the
// backend's queue (queue_text).

#include "gcs/frsky/HK_Frsky_Backend.hpp"
#include "gcs/frsky/HK_Frsky_Parameters.hpp"

#include <atomic>

class HK_Frsky_Telem {
public:
    // params and state: borrowed, outlive the object.
    HK_Frsky_Telem(HK_Frsky_Parameters &params, HK_RCTelemetryState &state);
    ~HK_Frsky_Telem();
    HK_Frsky_Telem(const HK_Frsky_Telem &) = delete;
    HK_Frsky_Telem &operator=(const HK_Frsky_Telem &) = delete;

    // Chooses and starts the backend for the ports of FrSky protocols.
    // use_external_data: a receiver protocol carries the packets (the
    // passthrough without a port). True when a backend runs.
    bool init(bool use_external_data = false);
    // Installs the FPort decoders' telemetry source: the external-data
    // passthrough, made at the first poll while disarmed when no port
    // backend runs.
    void install_external();
    // A status text for the transmitter (any thread).
    void queue_text(uint8_t severity, const char *text);
    HK_Frsky_Backend *backend() { return _backend.load(); }
    HK_Frsky_Parameters &params() { return _params; }

    static HK_Frsky_Telem *get_singleton() { return _singleton; }

private:
    // The I/O thread's call: the backend's uplink work.
    void io_process();

    static HK_Frsky_Telem *_singleton;
    HK_Frsky_Parameters &_params;
    HK_RCTelemetryState &_state;
    // Made by init: the main thread, or the rcin thread for external data.
    std::atomic<HK_Frsky_Backend *> _backend{nullptr};
};

namespace HK {
// The front end, or null before the ground-station link made it.
HK_Frsky_Telem *frsky_telem();
} // namespace HK
