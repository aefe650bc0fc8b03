#pragma once
// HK_OAPathPlanner: finds detours around fences and obstacles between the
// vehicle and its next waypoint. Planning can take far longer than a
// main-loop cycle, so it runs in a thread of its own, "avoidance".
//
// Hand-over: the waypoint navigator calls mission_avoidance() every cycle;
// that only posts a request (the four locations, ground velocity, time and
// an HK_OAContext snapshot of every setting and estimate the planners read)
// and collects the latest result. The thread takes the newest request once
// a second, runs BendyRuler (OA_TYPE 1), Dijkstra (2) or both (3), and
// publishes the result. Request and result are copied under the planner
// semaphore, which is never held while planning.
//
// Owns the obstacle database (OA_DB_, embedded) and creates the planners
// named by OA_TYPE at start-up (BendyRuler's OA_BR_ group is loaded from
// storage then). Changing OA_TYPE later creates nothing: the pre-arm check
// asks for a reboot.
//
// Parameters: group OA_ (element 45 of the vehicle's second block).
// Context: init(), pre_arm_check() and mission_avoidance() main thread;
// run_once() / the thread body in "avoidance" only.

#include "core/common/Location.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/pathplanner/HK_OABendyRuler.hpp"
#include "vehicle/pathplanner/HK_OADatabase.hpp"
#include "vehicle/pathplanner/HK_OADijkstra.hpp"
#include "vehicle/pathplanner/HK_OAServices.hpp"

#include <cstdint>

class HK_OAPathPlanner {
public:
    enum class OA_RetState : uint8_t {
        OA_NOT_REQUIRED = 0, // drive the original leg
        OA_PROCESSING = 1,   // no result for this leg yet: stop
        OA_ERROR = 2,        // planning failed or the result is too old: stop
        OA_SUCCESS = 3,      // drive to the result
    };
    enum class OAPathPlannerUsed : uint8_t {
        None = 0,
        BendyRulerHorizontal = 1,
        BendyRulerVertical = 2,
        Dijkstras = 3,
    };
    enum OAPathPlanTypes : int8_t {
        OA_PATHPLAN_DISABLED = 0,
        OA_PATHPLAN_BENDYRULER = 1,
        OA_PATHPLAN_DIJKSTRA = 2,
        OA_PATHPLAN_DIJKSTRA_BENDYRULER = 3,
    };

    // A result older than this, and a request older than this, is stale.
    static constexpr uint32_t TIMEOUT_MS = 3000;
    // A gap between calls longer than this starts a new activation.
    static constexpr uint32_t ACTIVATION_GAP_MS = 200;
    static constexpr uint32_t RUN_INTERVAL_MS = 1000;
    static constexpr uint16_t ORIGIN_POLL_MS = 500;
    static constexpr uint16_t QUEUE_BUSY_SLEEP_MS = 1;
    static constexpr uint16_t IDLE_SLEEP_MS = 20;

    // services: borrowed, outlives the planner.
    explicit HK_OAPathPlanner(HK_OAServices &services);
    ~HK_OAPathPlanner();
    HK_OAPathPlanner(const HK_OAPathPlanner &) = delete;
    HK_OAPathPlanner &operator=(const HK_OAPathPlanner &) = delete;
    static HK_OAPathPlanner *get_singleton() { return _singleton; }

    // Start-up: creates the planners OA_TYPE names, initialises the
    // database and starts "avoidance" (nothing with OA_TYPE 0).
    void init();
    // False, with the reason in buf, when OA_TYPE needs a planner that was
    // not created at start-up.
    bool pre_arm_check(char *buf, uint8_t buflen) const;

    // Main thread, every navigation cycle: posts the request and returns
    // the answer for this destination pair (see DESIGN.md). The outputs are
    // written only when the answer is the published result for this pair.
    OA_RetState mission_avoidance(const Location &current_loc, const Location &origin,
                                  const Location &destination, const Location &next_destination,
                                  Location &result_origin, Location &result_destination,
                                  Location &result_next_destination,
                                  bool &result_dest_to_next_dest_clear,
                                  OAPathPlannerUsed &path_planner_used);

    static OAPathPlannerUsed map_bendytype_to_pathplannerused(HK_OABendyRuler::OABendyType type);

    // "avoidance": one pass of the thread's loop; returns how long to sleep
    // before the next, ms. The thread body calls it forever.
    uint16_t run_once();

    HK_OADatabase &database() { return _oadatabase; }
    HK_OABendyRuler *bendyruler() { return _oabendyruler; }
    HK_OADijkstra *dijkstra() { return _oadijkstra; }
    bool thread_created() const { return _thread_created; }

    // Parameters.
    HK_Int8 _type;             // TYPE, default 0 (read at start-up)
    HK_Float _margin_max;      // MARGIN_MAX, m, default 5
    HK_OADatabase _oadatabase; // DB_
    HK_Int16 _options;         // OPTIONS, default 1 (bit 1 logs the visibility graph)
    HK_OABendyRuler *_oabendyruler = nullptr; // BR_, created at start-up
    static const HK_Param::GroupInfo var_info[];

private:
    struct avoidance_info {
        Location current_loc;
        Location origin;
        Location destination;
        Location next_destination;
        Vector2<float> ground_speed_vec;
        uint32_t request_time_ms;
        HK_OAContext ctx;
    };
    struct avoidance_result {
        Location destination; // the pair the result was planned for
        Location next_destination;
        Location origin_new;
        Location destination_new;
        Location next_destination_new;
        bool dest_to_next_dest_clear;
        uint32_t result_time_ms;
        OAPathPlannerUsed path_planner_used;
        OA_RetState ret_state;
    };

    void start_thread();
    void avoidance_thread();
    bool plan(const avoidance_info &req, avoidance_result &res);

    static HK_OAPathPlanner *_singleton;

    HK_OAServices &_services;
    HK_HAL::Semaphore *_rsem = nullptr;
    bool _thread_created = false;
    HK_OADijkstra *_oadijkstra = nullptr;

    avoidance_info _avoidance_request{};
    avoidance_info _avoidance_request2{}; // the thread's copy
    avoidance_result _avoidance_result{};

    bool _origin_known = false;  // thread side
    uint32_t _last_run_ms = 0;   // thread side
    bool _proximity_only = true; // thread side, type 3
    uint32_t _last_call_ms = 0;  // main side
    uint32_t _activated_ms = 0;  // main side
};
