#pragma once
// HK_Baro_DroneCAN: barometers on DroneCAN nodes. The message handlers
// (CAN thread) remember every node that sends static pressure in a
// registry of three entries; probe(), at start-up only, gives the first
// remembered node without a driver a driver and a sensor. A node first
// heard after start-up is remembered but used only from the next start-up.
// Each driver averages the pressures it receives (sum halved at 32
// samples) and hands the average and the last temperature to the front
// end, which also takes the temperature as the outside air's.
//
// Messages come decoded with the generated records, through subscribers on
// the handler list of the node's driver index (subscribe_msgs, from the
// node's start-up); the subscribers live until power-off.
//
// The registry has its own lock, released before a driver's is taken.
// Texts go to the CAN manager's text log (set_text_log; none by default).
//
// Context: probe() main thread at start-up; the handlers CAN thread;
// update() main thread.

#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"

#include "dronecan/uavcan/equipment/air_data/StaticPressure.hpp"
#include "dronecan/uavcan/equipment/air_data/StaticTemperature.hpp"

#include <cstdint>

class HK_Baro_DroneCAN : public HK_Baro_Backend {
public:
    static constexpr uint8_t REGISTRY_SIZE = 3;
    // Bus type of a DroneCAN device id (bits 0-2).
    static constexpr uint8_t BUS_TYPE_DRONECAN = 3;
    static constexpr uint8_t DEVICE_TYPE = 0;
    static constexpr uint32_t PRESSURE_WRAP = 32;
    // Levels of the text log.
    static constexpr uint8_t LOG_ERROR = 3;
    static constexpr uint8_t LOG_INFO = 6;
    typedef void (*TextLog)(uint8_t level, const char *tag, const char *fmt, ...);

    // A driver for the first remembered node without one, or null.
    static HK_Baro_Backend *probe(HK_Baro &baro);
    typedef HK_DSDL::uavcan::equipment::air_data::StaticPressure StaticPressure;
    typedef HK_DSDL::uavcan::equipment::air_data::StaticTemperature StaticTemperature;

    // Subscribes the handlers on node (from the node's start-up; a second
    // call replaces the first subscribers); false
    // when a subscriber could not be allocated.
    static bool subscribe_msgs(HK_DroneCANNodeIface *node);
    static void handle_pressure(HK_DroneCANNodeIface *node, const Canard::RxTransfer &transfer,
                                const StaticPressure &msg);
    static void handle_temperature(HK_DroneCANNodeIface *node, const Canard::RxTransfer &transfer,
                                   const StaticTemperature &msg);
    // The CAN manager's text log (null: texts are dropped).
    static void set_text_log(TextLog log) { _text_log = log; }
    // Forgets every node and drops the subscribers (tests; both live for
    // the whole run).
    static void clear_registry();

    void update() override;

private:
    explicit HK_Baro_DroneCAN(HK_Baro &baro);
    // The driver of (node, node_id); remembers an unknown pair in the
    // first free entry. Under the registry lock.
    static HK_Baro_DroneCAN *get_backend(HK_DroneCANNodeIface *node, uint8_t node_id);
    static HK_HAL::Semaphore *registry_sem();
    static void pressure_cb(void *node, const Canard::RxTransfer &transfer,
                            const StaticPressure &msg);
    static void temperature_cb(void *node, const Canard::RxTransfer &transfer,
                               const StaticTemperature &msg);

    struct Entry {
        HK_DroneCANNodeIface *node;
        uint8_t node_id;
        HK_Baro_DroneCAN *driver;
    };
    static Entry _registry[REGISTRY_SIZE];
    static TextLog _text_log;
    static Canard::Subscriber<StaticPressure> *_pressure_sub;
    static Canard::Subscriber<StaticTemperature> *_temperature_sub;

    uint8_t _instance = 0;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
    float _temperature_c = 0.0f;
    bool _new_pressure = false;
};
