/*
 * Owns the one FrSky backend and decides which kind it is. init picks it from the configured
 * serial ports, or makes a passthrough without a port for the FPort decoders. install_external
 * puts a hook between those decoders and this object, and the hook can create a missing backend on
 * first use. Text and the I/O step are passed on to the backend if there is one.
 */
#include "gcs/frsky/HK_Frsky_Telem.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/frsky/HK_Frsky_D.hpp"
#include "gcs/frsky/HK_Frsky_SPort.hpp"
#include "gcs/frsky/HK_Frsky_SPort_Passthrough.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "io/rcprotocol/HK_FrSkyTelemetrySource.hpp"

#include <new>

namespace {

// The FPort decoders' seam: one packet a poll from the external-data
// passthrough, uplink packets into it.
class FPortHook final : public HK_FrSkyTelemetrySource {
public:
    HK_Frsky_Telem *front = nullptr;
    HK_RCTelemetryState *state = nullptr;

    bool get_telem_data(Packet &packet) override
    {
        HK_Frsky_Backend *b = backend();
        if (b == nullptr) {
            return false;
        }
        HK_Frsky_Backend::sport_packet_t p{};
        uint8_t count = 0;
        // With a limit of 1 the passthrough's scheduler chooses the packet; a passthrough on its
        // own port returns false.
        if (!b->get_telem_data(&p, count, 1) || count == 0) {
            return false;
        }
        packet.frame = p.frame;
        packet.appid = p.appid;
        packet.data = p.data;
        return true;
    }
    void set_telem_data(uint8_t primitive, uint16_t appid, uint32_t data) override
    {
        if (HK_Frsky_Backend *b = backend()) {
            (void)b->set_telem_data(primitive, appid, data);
        }
    }

private:
    // Creates the external-data backend when a call finds none, but not while armed; an existing
    // one is used in either state. After a failed init the next call tries again.
    HK_Frsky_Backend *backend()
    {
        if (front == nullptr) {
            return nullptr;
        }
        HK_Frsky_Backend *b = front->backend();
        if (b == nullptr && state != nullptr && !state->armed()) {
            (void)front->init(true);
            b = front->backend();
        }
        return b;
    }
};
FPortHook g_fport_hook;

} // namespace

HK_Frsky_Telem *HK_Frsky_Telem::_singleton = nullptr;

HK_Frsky_Telem *HK::frsky_telem()
{
    return HK_Frsky_Telem::get_singleton();
}

HK_Frsky_Telem::HK_Frsky_Telem(HK_Frsky_Parameters &params, HK_RCTelemetryState &state)
    : _params(params), _state(state)
{
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

HK_Frsky_Telem::~HK_Frsky_Telem()
{
    // The hook is taken out before the backend is deleted, so later calls are not led to it.
    if (g_fport_hook.front == this) {
        HK_FrSkyTelemetrySource::install(nullptr);
        g_fport_hook.front = nullptr;
    }
    delete _backend.load();
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_Frsky_Telem::install_external()
{
    g_fport_hook.front = this;
    g_fport_hook.state = &_state;
    HK_FrSkyTelemetrySource::install(&g_fport_hook);
}

bool HK_Frsky_Telem::init(bool use_external_data)
{
    // An existing backend counts as success whatever use_external_data says, so a second call
    // neither replaces it nor registers io_process again.
    if (_backend.load() != nullptr) {
        return true;
    }
    HK_Frsky_Backend *backend = nullptr;
    if (use_external_data) {
        backend = new (std::nothrow) HK_Frsky_SPort_Passthrough(nullptr, _state, _params, true);
    } else {
        const HK_SerialManager *sm = HK::serialmanager();
        if (sm == nullptr) {
            return false;
        }
        // The first protocol with a port wins: D, then SPort, then passthrough; with none, init
        // fails.
        if (HK_HAL::UARTDriver *port =
                sm->find_serial(HK_SerialManager::SerialProtocol_FrSky_D, 0)) {
            backend = new (std::nothrow) HK_Frsky_D(port, _state);
        } else if (HK_HAL::UARTDriver *sport =
                       sm->find_serial(HK_SerialManager::SerialProtocol_FrSky_SPort, 0)) {
            backend = new (std::nothrow) HK_Frsky_SPort(sport, _state);
        } else if (HK_HAL::UARTDriver *pass = sm->find_serial(
                       HK_SerialManager::SerialProtocol_FrSky_SPort_Passthrough, 0)) {
            backend = new (std::nothrow) HK_Frsky_SPort_Passthrough(pass, _state, _params, false);
        }
    }
    if (backend == nullptr) {
        return false;
    }
    if (!backend->init()) {
        delete backend;
        return false;
    }
    // Stored only after its init succeeded, so other threads see either null or a started backend.
    _backend.store(backend);
    if (hal.scheduler != nullptr) {
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&HK_Frsky_Telem::io_process, void));
    }
    return true;
}

void HK_Frsky_Telem::io_process()
{
    if (HK_Frsky_Backend *b = _backend.load()) {
        b->process_rx_queue();
    }
}

// Text that arrives before there is a backend is dropped.
void HK_Frsky_Telem::queue_text(uint8_t severity, const char *text)
{
    if (HK_Frsky_Backend *b = _backend.load()) {
        b->queue_text_message(severity, text);
    }
}
