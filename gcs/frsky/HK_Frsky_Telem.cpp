#include "gcs/frsky/HK_Frsky_Telem.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/frsky/HK_Frsky_D.hpp"
#include "gcs/frsky/HK_Frsky_SPort.hpp"

#include <new>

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
    delete _backend;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

bool HK_Frsky_Telem::init(bool use_external_data)
{
    if (_backend != nullptr) {
        return true;
    }
    const HK_SerialManager *sm = HK::serialmanager();
    if (sm == nullptr || use_external_data) {
        return false;
    }
    if (HK_HAL::UARTDriver *port = sm->find_serial(HK_SerialManager::SerialProtocol_FrSky_D, 0)) {
        _backend = new (std::nothrow) HK_Frsky_D(port, _state);
    } else if (HK_HAL::UARTDriver *sport =
                   sm->find_serial(HK_SerialManager::SerialProtocol_FrSky_SPort, 0)) {
        _backend = new (std::nothrow) HK_Frsky_SPort(sport, _state);
    }
    if (_backend == nullptr) {
        return false;
    }
    if (!_backend->init()) {
        delete _backend;
        _backend = nullptr;
        return false;
    }
    return true;
}

void HK_Frsky_Telem::queue_text(uint8_t severity, const char *text)
{
    if (_backend != nullptr) {
        _backend->queue_text_message(severity, text);
    }
}
