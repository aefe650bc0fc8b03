// The DroneCAN node as the sensor and output drivers below it see it: the
// driver index whose handler list their subscribers join, the transport
// their publishers send through, the node's correction-stream publisher,
// and the remote parameters and restart of other nodes. HK_DroneCAN (can/)
// implements it; a driver keeps the pointer it was given by subscribe_msgs
// (the node lives until power-off). The defaults refuse (a node without
// those services).
#pragma once

#include <stdint.h>

#include "platform/dronecan/CanardInterface.hpp"

#include "dronecan/uavcan/equipment/gnss/RTCMStream.hpp"

class HK_DroneCANNodeIface {
public:
    // The CAN manager's index of the node's driver (the bus number in
    // device ids).
    virtual uint8_t get_driver_index() const = 0;
    // The node's transport, for publishers and clients.
    virtual Canard::Interface &get_canard_iface() = 0;

    // A reply to request_param_int, on the node's thread: the remote
    // node's parameter name and integer value; returning true asks the
    // node to set the parameter to value as left.
    typedef bool (*ParamIntReply)(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                  const char *name, int32_t &value);
    // A reply to request_param_save: whether the node saved.
    typedef void (*ParamSaveReply)(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                   bool success);
    // Asks node_id for its integer parameter name; one request at a time
    // (false while one is pending or unsupported). ctx is borrowed until
    // the reply or the request's time-out.
    virtual bool request_param_int(uint8_t node_id, const char *name, ParamIntReply reply,
                                   void *ctx)
    {
        (void)node_id;
        (void)name;
        (void)reply;
        (void)ctx;
        return false;
    }
    // Asks node_id to save its parameters; one request at a time.
    virtual bool request_param_save(uint8_t node_id, ParamSaveReply reply, void *ctx)
    {
        (void)node_id;
        (void)reply;
        (void)ctx;
        return false;
    }
    // Asks node_id to restart; true when the request was queued.
    virtual bool request_restart(uint8_t node_id)
    {
        (void)node_id;
        return false;
    }
    // Broadcasts correction data through the node's own RTCMStream
    // publisher (one transfer-id counter per type); true when queued.
    virtual bool broadcast_rtcm(const HK_DSDL::uavcan::equipment::gnss::RTCMStream &msg)
    {
        (void)msg;
        return false;
    }

protected:
    ~HK_DroneCANNodeIface() = default;
};
