#pragma once
// HK_Airspeed_DroneCAN: airspeed sensors on DroneCAN nodes, sending
// RawAirData (1027): the differential pressure (Pa) and the static air
// temperature (K). The message handler (the node's thread) remembers up to
// two (node, node id) pairs in a registry; probe(), while the front end
// creates its drivers at start-up, binds the first remembered node without
// a driver (the saved DEVID first, then any node). A node first heard
// after that is remembered but never bound.
//
// The registry has its own lock, released before a driver's is taken.
// Texts go to the CAN manager's text log (set_text_log; none by default).
//
// Context: probe() main thread at start-up; handle_airspeed() the node's
// thread; the reading operations main thread.

#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include "dronecan/uavcan/equipment/air_data/RawAirData.hpp"

#include <cstdint>

class HK_Airspeed_DroneCAN : public HK_Airspeed_Backend {
public:
    static constexpr uint8_t REGISTRY_SIZE = 2;
    // Bus type of a DroneCAN device id.
    static constexpr uint8_t BUS_TYPE_DRONECAN = 3;
    static constexpr uint8_t DEVICE_TYPE = 0;
    // Readings older than this are not used, ms.
    static constexpr uint32_t PRESSURE_MAX_AGE_MS = 250;
    static constexpr uint32_t TEMPERATURE_MAX_AGE_MS = 100;
    static constexpr uint8_t LOG_ERROR = 3;
    static constexpr uint8_t LOG_INFO = 6;
    typedef void (*TextLog)(uint8_t level, const char *tag, const char *fmt, ...);
    typedef HK_DSDL::uavcan::equipment::air_data::RawAirData RawAirData;

    // Subscribes the handler on node's driver index (a later call replaces
    // the subscriber); an allocation failure stops the system. Nothing for
    // a null node.
    static void subscribe_msgs(HK_DroneCANNodeIface *node);
    static void handle_airspeed(HK_DroneCANNodeIface *node, const Canard::RxTransfer &transfer,
                                const RawAirData &msg);
    // Binds the first remembered node without a driver whose device id is
    // previous_id (0: any) to sensor instance; null when none.
    static HK_Airspeed_Backend *probe(HK_Airspeed &frontend, uint8_t instance,
                                      uint32_t previous_id);
    static void set_text_log(TextLog log) { _text_log = log; }
    // Forgets every node and drops the subscriber (tests).
    static void clear_registry();

    bool init() override { return true; }
    // The last pressure, when at most 250 ms old.
    bool get_differential_pressure(float &pressure_pa) override;
    // The last static air temperature, when the node sends one and it is
    // at most 100 ms old.
    bool get_temperature(float &temperature_c) override;

private:
    HK_Airspeed_DroneCAN(HK_Airspeed &frontend, uint8_t instance);
    static HK_Airspeed_DroneCAN *get_dronecan_backend(HK_DroneCANNodeIface *node, uint8_t node_id);
    static HK_HAL::Semaphore *registry_sem();
    static void airspeed_cb(void *node, const Canard::RxTransfer &transfer, const RawAirData &msg);

    struct Entry {
        HK_DroneCANNodeIface *node;
        uint8_t node_id;
        HK_Airspeed_DroneCAN *driver;
    };
    static Entry _registry[REGISTRY_SIZE];
    static TextLog _text_log;
    static Canard::Subscriber<RawAirData> *_airspeed_sub;

    float _pressure_pa = 0.0f;
    float _temperature_c = 0.0f;
    bool _have_temperature = false;
    uint32_t _last_sample_ms = 0;
};
