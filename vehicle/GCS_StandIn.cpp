#include "vehicle/GCS_StandIn.hpp"

#include <new>

GCS_StandIn::GCS_StandIn(const HK_Int8 &sysid_enforce) : _sysid_enforce(sysid_enforce)
{
    sysid_this_mav_param.set(1);
    sysid_my_gcs_param.set(255);
    telem_delay_param.set(0);
    gcs_pid_mask_param.set(0);
}

GCS_StandIn::~GCS_StandIn()
{
    // Slots from num_gcs() on hold nothing or a link the base destroyed.
    for (uint8_t i = 0; i < num_gcs(); i++) {
        delete _links[i];
        _links[i] = nullptr;
    }
}

GCS_MAVLINK *GCS_StandIn::new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                                  HK_HAL::UARTDriver &uart)
{
    if (num_gcs() >= MAX_LINKS) {
        return nullptr;
    }
    // A slot at num_gcs() may hold a link whose start failed, which the base
    // already destroyed: it is overwritten here.
    GCS_MAVLINK_StandIn *link = new (std::nothrow) GCS_MAVLINK_StandIn(params, uart, *this);
    _links[num_gcs()] = link;
    return link;
}
