/*
 * Hands route requests from the vehicle's caller to a background thread and hands finished answers
 * back, so the caller does not wait for a plan to be computed. mission_avoidance() stores a
 * snapshot of the request and returns the latest result if it is fresh and belongs to the same
 * destination pair. The thread loops through run_once(), which copies the request, lets plan() run
 * the configured planner on the copy, and publishes the outcome. Requests and results cross
 * between the two sides under _rsem. init() has to come first: until it has started the thread,
 * callers are told that avoidance is not required.
 */
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"

#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <cstdio>
#include <new>

HK_OAPathPlanner *HK_OAPathPlanner::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// DB_ is a member embedded in this object, while BR_ is reached through the pointer that init()
// fills in, so the two groups need different flags.
const HK_Param::GroupInfo HK_OAPathPlanner::var_info[] = {
    {"TYPE", offsetof(HK_OAPathPlanner, _type), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"MARGIN_MAX", offsetof(HK_OAPathPlanner, _margin_max), {5.0f}, 0, 3, HK_PARAM_FLOAT},
    {"DB_",
     offsetof(HK_OAPathPlanner, _oadatabase),
     {HK_OADatabase::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     4,
     HK_PARAM_GROUP},
    {"OPTIONS", offsetof(HK_OAPathPlanner, _options), {1.0f}, 0, 5, HK_PARAM_INT16},
    {"BR_",
     offsetof(HK_OAPathPlanner, _oabendyruler),
     {HK_OABendyRuler::var_info},
     HK_Param::FLAG_POINTER,
     6,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_OAPathPlanner::HK_OAPathPlanner(HK_OAServices &services)
    : _oadatabase(services), _services(services)
{
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_OAPathPlanner::~HK_OAPathPlanner()
{
    // A thread, once started, runs for the life of the system; only
    // thread-less planners (tests) are ever destroyed.
    delete _oabendyruler;
    delete _oadijkstra;
    // A planner constructed later has taken over the singleton, and destroying an older one must
    // not unregister it.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Creates only the planners that the type set at this moment needs, so a later change of type can
// select one that does not exist; pre_arm_check() catches that. A failed allocation leaves the
// pointer null and is caught the same way. Calling again keeps existing planners. With the type
// disabled, neither the database nor the thread is started.
void HK_OAPathPlanner::init()
{
    const int8_t type = _type.get();
    if (type == OA_PATHPLAN_DISABLED) {
        return;
    }
    if (type == OA_PATHPLAN_DIJKSTRA || type == OA_PATHPLAN_DIJKSTRA_BENDYRULER) {
        if (_oadijkstra == nullptr) {
            _oadijkstra = new (std::nothrow) HK_OADijkstra(_services, _services.fence());
        }
    }
    if (type == OA_PATHPLAN_BENDYRULER || type == OA_PATHPLAN_DIJKSTRA_BENDYRULER) {
        if (_oabendyruler == nullptr) {
            _oabendyruler =
                new (std::nothrow) HK_OABendyRuler(_services, _services.fence(), &_oadatabase);
            // The object did not exist until now, so its stored parameter values are loaded here,
            // right after creation.
            if (_oabendyruler != nullptr) {
                HK_Param::load_object_from_eeprom(_oabendyruler, HK_OABendyRuler::var_info);
            }
        }
    }
    _oadatabase.init();
    start_thread();
}

void HK_OAPathPlanner::start_thread()
{
    if (_rsem == nullptr) {
        _rsem = _services.new_semaphore();
    }
    WITH_SEMAPHORE(_rsem);
    if (_thread_created || _type.get() == OA_PATHPLAN_DISABLED) {
        return;
    }
    // If the thread fails to start, the flag stays false, so a later call tries again and
    // mission_avoidance() keeps answering OA_NOT_REQUIRED.
    _thread_created =
        _services.start_thread(FUNCTOR_BIND_MEMBER(&HK_OAPathPlanner::avoidance_thread, void));
}

// Writes buf only when it returns false. Types without a planner, including disabled, pass.
bool HK_OAPathPlanner::pre_arm_check(char *buf, uint8_t buflen) const
{
    switch (_type.get()) {
    case OA_PATHPLAN_BENDYRULER:
        if (_oabendyruler == nullptr) {
            snprintf(buf, buflen, "BendyRuler OA requires reboot");
            return false;
        }
        break;
    case OA_PATHPLAN_DIJKSTRA:
        if (_oadijkstra == nullptr) {
            snprintf(buf, buflen, "Dijkstra OA requires reboot");
            return false;
        }
        break;
    case OA_PATHPLAN_DIJKSTRA_BENDYRULER:
        if (_oadijkstra == nullptr || _oabendyruler == nullptr) {
            snprintf(buf, buflen, "OA requires reboot");
            return false;
        }
        break;
    default:
        break;
    }
    return true;
}

HK_OAPathPlanner::OAPathPlannerUsed
HK_OAPathPlanner::map_bendytype_to_pathplannerused(HK_OABendyRuler::OABendyType type)
{
    switch (type) {
    case HK_OABendyRuler::OABendyType::OA_BENDY_HORIZONTAL:
        return OAPathPlannerUsed::BendyRulerHorizontal;
    case HK_OABendyRuler::OABendyType::OA_BENDY_VERTICAL:
        return OAPathPlannerUsed::BendyRulerVertical;
    default:
        return OAPathPlannerUsed::None;
    }
}

// The result arguments are written only when a fresh, matching result is returned; for every other
// return they keep the caller's values, so check the state before using them.
HK_OAPathPlanner::OA_RetState HK_OAPathPlanner::mission_avoidance(
    const Location &current_loc, const Location &origin, const Location &destination,
    const Location &next_destination, Location &result_origin, Location &result_destination,
    Location &result_next_destination, bool &result_dest_to_next_dest_clear,
    OAPathPlannerUsed &path_planner_used)
{
    if (_type.get() == OA_PATHPLAN_DISABLED || !_thread_created) {
        return OA_RetState::OA_NOT_REQUIRED;
    }
    const uint32_t now = _services.now_ms();
    // After a pause in calls the activation time restarts, which gives the thread TIMEOUT_MS to
    // produce a first answer before an old result counts as an error.
    if (now - _last_call_ms > ACTIVATION_GAP_MS) {
        _activated_ms = now;
    }
    _last_call_ms = now;

    // Everything the thread reads travels with the request.
    avoidance_info req{};
    req.current_loc = current_loc;
    req.origin = origin;
    req.destination = destination;
    req.next_destination = next_destination;
    req.request_time_ms = now;
    _services.get_context(req.ctx, req.ground_speed_vec);
    req.ctx.oa_type = _type.get();
    req.ctx.margin_max_m = _margin_max.get();
    req.ctx.options = _options.get();
    if (_oabendyruler != nullptr) {
        _oabendyruler->fill_context(req.ctx);
    }

    // Taken only once the request is complete, so the lock covers just the copy and the reading of
    // the result.
    WITH_SEMAPHORE(_rsem);
    _avoidance_request = req;

    const avoidance_result &res = _avoidance_result;
    // A result this old is no answer, whichever pair it was planned for.
    const bool result_stale = now - res.result_time_ms > TIMEOUT_MS;
    if (result_stale && now - _activated_ms > TIMEOUT_MS) {
        return OA_RetState::OA_ERROR;
    }
    // Both destinations must match, or a plan made for the previous leg would be followed after
    // the target changes. Until the thread has planned the new pair, the caller gets
    // OA_PROCESSING.
    if (!result_stale && destination.same_latlon_as(res.destination) &&
        next_destination.same_latlon_as(res.next_destination)) {
        result_origin = res.origin_new;
        result_destination = res.destination_new;
        result_next_destination = res.next_destination_new;
        result_dest_to_next_dest_clear = res.dest_to_next_dest_clear;
        path_planner_used = res.path_planner_used;
        return res.ret_state;
    }
    return OA_RetState::OA_PROCESSING;
}

void HK_OAPathPlanner::avoidance_thread()
{
    for (;;) {
        _services.delay_ms(run_once());
    }
}

// One pass of the thread; returns how long to sleep in ms. The object queue is served on every
// pass once the origin is known, but planning runs at most once per RUN_INTERVAL_MS.
uint16_t HK_OAPathPlanner::run_once()
{
    // Once seen, the origin is remembered and the lock is no longer taken for this check.
    if (!_origin_known) {
        WITH_SEMAPHORE(_rsem);
        _origin_known = _avoidance_request.ctx.have_origin;
        if (!_origin_known) {
            return ORIGIN_POLL_MS;
        }
    }
    const uint16_t sleep_ms = _oadatabase.process_queue() ? QUEUE_BUSY_SLEEP_MS : IDLE_SLEEP_MS;

    const uint32_t now = _services.now_ms();
    if (now - _last_run_ms < RUN_INTERVAL_MS) {
        return sleep_ms;
    }
    _last_run_ms = now;
    _oadatabase.update();

    {
        WITH_SEMAPHORE(_rsem);
        if (now - _avoidance_request.request_time_ms > TIMEOUT_MS) {
            return sleep_ms;
        }
        // Planning works on this private copy, so the lock is free while plan() runs.
        _avoidance_request2 = _avoidance_request;
    }

    avoidance_result res{};
    {
        // Only the fields a run may keep from the last one.
        WITH_SEMAPHORE(_rsem);
        res = _avoidance_result;
    }
    if (!plan(_avoidance_request2, res)) {
        return sleep_ms;
    }

    WITH_SEMAPHORE(_rsem);
    // Stamped when planning ends, so the time spent planning does not count towards the result's
    // age.
    res.result_time_ms = _services.now_ms();
    _avoidance_result = res;
    return sleep_ms;
}

// Runs the configured planner on the request; false when the planner is
// missing (nothing is published).
bool HK_OAPathPlanner::plan(const avoidance_info &req, avoidance_result &res)
{
    const HK_OAContext &ctx = req.ctx;
    // A negative margin becomes 0, and so does NaN, because fmaxf returns its other argument: -1
    // gives 0, 5 stays 5.
    const float margin_m = fmaxf(ctx.margin_max_m, 0.0f);
    Location origin_new = res.origin_new;
    Location destination_new = req.destination;
    Location next_destination_new = req.next_destination;
    bool clear = true;
    OA_RetState state = OA_RetState::OA_NOT_REQUIRED;
    OAPathPlannerUsed used = OAPathPlannerUsed::None;

    bool run_dijkstra = false;
    switch (ctx.oa_type) {
    case OA_PATHPLAN_BENDYRULER: {
        if (_oabendyruler == nullptr) {
            return false;
        }
        _oabendyruler->set_margin_goal(margin_m);
        // Has no value until update() returns true, so it is read only in that branch.
        HK_OABendyRuler::OABendyType bendy_type;
        if (_oabendyruler->update(ctx, req.current_loc, req.destination, req.ground_speed_vec,
                                  origin_new, destination_new, bendy_type, false)) {
            state = OA_RetState::OA_SUCCESS;
            used = map_bendytype_to_pathplannerused(bendy_type);
        }
        break;
    }
    case OA_PATHPLAN_DIJKSTRA:
        if (_oadijkstra == nullptr) {
            return false;
        }
        run_dijkstra = true;
        break;
    case OA_PATHPLAN_DIJKSTRA_BENDYRULER: {
        if (_oadijkstra == nullptr || _oabendyruler == nullptr) {
            return false;
        }
        _oabendyruler->set_margin_goal(margin_m);
        HK_OABendyRuler::OABendyType bendy_type;
        // BendyRuler goes first and Dijkstra runs only when it finds nothing to do.
        // _proximity_only carries over between runs: false after a BendyRuler success, true after
        // a handover to Dijkstra.
        if (_oabendyruler->update(ctx, req.current_loc, req.destination, req.ground_speed_vec,
                                  origin_new, destination_new, bendy_type, _proximity_only)) {
            _proximity_only = false;
            state = OA_RetState::OA_SUCCESS;
            used = map_bendytype_to_pathplannerused(bendy_type);
        } else {
            // Dijkstra otherwise keeps its path while the destination pair is unchanged, but
            // BendyRuler may have led the vehicle away from it. For runs of success, no, no, the
            // path is recalculated on the second run only.
            if (!_proximity_only) {
                _oadijkstra->recalculate_path();
            }
            _proximity_only = true;
            // Drops anything the unsuccessful BendyRuler call may have left in the output.
            destination_new = req.destination;
            run_dijkstra = true;
        }
        break;
    }
    default:
        break;
    }

    if (run_dijkstra) {
        _oadijkstra->set_margin(margin_m);
        // Set before the outcome is known, so Dijkstras is reported for errors and "not required"
        // too.
        used = OAPathPlannerUsed::Dijkstras;
        switch (_oadijkstra->update(ctx, req.current_loc, req.destination, req.next_destination,
                                    origin_new, destination_new, next_destination_new, clear)) {
        case HK_OADijkstra::UpdateState::NOT_REQUIRED:
            state = OA_RetState::OA_NOT_REQUIRED;
            break;
        case HK_OADijkstra::UpdateState::ERROR:
            state = OA_RetState::OA_ERROR;
            break;
        case HK_OADijkstra::UpdateState::SUCCESS:
            state = OA_RetState::OA_SUCCESS;
            break;
        }
    }

    // mission_avoidance() compares this pair with the caller's to decide whether the result
    // applies.
    res.destination = req.destination;
    res.next_destination = req.next_destination;
    res.dest_to_next_dest_clear = clear;
    // Without success the requested destinations are passed through unchanged, while origin_new
    // keeps the last published value that res was loaded with.
    if (state == OA_RetState::OA_SUCCESS) {
        res.origin_new = origin_new;
        res.destination_new = destination_new;
        res.next_destination_new = next_destination_new;
    } else {
        res.destination_new = req.destination;
        res.next_destination_new = req.next_destination;
    }
    res.path_planner_used = used;
    res.ret_state = state;
    return true;
}
