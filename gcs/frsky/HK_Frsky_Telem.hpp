#pragma once
// HK_Frsky_Telem: the FrSky telemetry front end. At the ground-station
// link's serial set-up it picks one backend by the port protocols the
// serial manager holds: FrSky D (3) gives HK_Frsky_D at 9600 baud, FrSky
// SPort (4) HK_Frsky_SPort at 57600; the backend opens its port on its own
// thread. Without a port of these protocols nothing runs. A backend whose
// init fails is destroyed.
//
// One object (HK::frsky_telem()), made by the ground-station front end,
// living as long as the program. Texts sent with GCS::send_text reach the
// backend's queue (queue_text).

#include "gcs/frsky/HK_Frsky_Backend.hpp"
#include "gcs/frsky/HK_Frsky_Parameters.hpp"

class HK_Frsky_Telem {
public:
    // params and state: borrowed, outlive the object.
    HK_Frsky_Telem(HK_Frsky_Parameters &params, HK_RCTelemetryState &state);
    ~HK_Frsky_Telem();
    HK_Frsky_Telem(const HK_Frsky_Telem &) = delete;
    HK_Frsky_Telem &operator=(const HK_Frsky_Telem &) = delete;

    // Chooses and starts the backend for the ports of FrSky protocols.
    // use_external_data: a receiver protocol carries the packets (not
    // built here: no backend then). True when a backend runs.
    bool init(bool use_external_data = false);
    // A status text for the transmitter (any thread).
    void queue_text(uint8_t severity, const char *text);
    HK_Frsky_Backend *backend() { return _backend; }
    HK_Frsky_Parameters &params() { return _params; }

    static HK_Frsky_Telem *get_singleton() { return _singleton; }

private:
    static HK_Frsky_Telem *_singleton;
    HK_Frsky_Parameters &_params;
    HK_RCTelemetryState &_state;
    HK_Frsky_Backend *_backend = nullptr;
};

namespace HK {
// The front end, or null before the ground-station link made it.
HK_Frsky_Telem *frsky_telem();
} // namespace HK
