/*
 * Plans the shortest route around the loaded fences and hands it out one point at a time. Fence
 * corners and circles are turned into points set off by the margin; pairs of points with a free
 * line between them form a graph that is kept until the fence changes. For each new destination
 * the vehicle and the destination are linked to that graph and a search guided by straight-line
 * distance picks the route. The _ok flags record which stage is still valid, and a stage that is
 * rebuilt invalidates those after it. update() holds the fence's semaphore throughout, which the
 * other methods rely on when they read fence data.
 */
#include "vehicle/pathplanner/HK_OADijkstra.hpp"

#include "core/math/HK_Math.hpp"
#include "core/math/HK_Polygon.hpp"
#include "hal/WithSemaphore.hpp"
#include "vehicle/pathplanner/LogStructure_OA.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

using ItemID = HK_OAVisGraph::OAItemID;
using OAType = HK_OAVisGraph::OAType;

constexpr uint8_t SEVERITY_CRITICAL = 2;

// Indexed by the numeric value of Error, so the order here has to follow that enum; a new error
// needs its text at the matching position.
const char *const ERROR_TEXTS[] = {
    "no error",
    "out of memory",
    "overlapping polygon points",
    "failed to build inner polygon",
    "overlapping polygon lines",
    "fence disabled",
    "too many fence points",
    "no position estimate",
    "could not find path",
};

} // namespace

HK_OADijkstra::HK_OADijkstra(HK_OAServices &services, HK_OAFenceView &fence)
    : _services(services), _fence(fence)
{
}

const char *HK_OADijkstra::error_text(uint8_t code)
{
    if (code < sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0])) {
        return ERROR_TEXTS[code];
    }
    return "unknown error";
}

HK_OADijkstra::UpdateState HK_OADijkstra::update(const HK_OAContext &ctx, const Location &current,
                                                 const Location &destination,
                                                 const Location &next_destination,
                                                 Location &origin_new, Location &destination_new,
                                                 Location &next_destination_new,
                                                 bool &next_leg_clear)
{
    // The main thread cannot replace the fence while this runs.
    WITH_SEMAPHORE(_fence.semaphore());

    // Without a relevant fence nothing can block the next leg, so it is reported clear. This
    // return and the next one write no log record.
    if (!some_fences_enabled(ctx)) {
        _dest_to_next_dest_clear = next_leg_clear = true;
        return UpdateState::NOT_REQUIRED;
    }
    if (current.same_latlon_as(destination)) {
        _dest_to_next_dest_clear = next_leg_clear = false;
        return UpdateState::NOT_REQUIRED;
    }

    // The order matters: stale stages are marked first, then rebuilt, and only then is the route
    // judged, because a rebuilt graph also clears _shortest_path_ok.
    check_fence_updated();
    Error err = build();
    if (err != Error::NONE) {
        return fail(err, destination, next_leg_clear);
    }
    log_next_visgraph_point(ctx);

    // A route is tied to its destination and the one after it. Movement of the vehicle alone does
    // not trigger a new search; the stored route is followed from the position where it was
    // calculated.
    if (!destination.same_latlon_as(_destination_prev) ||
        !next_destination.same_latlon_as(_next_destination_prev)) {
        _destination_prev = destination;
        _next_destination_prev = next_destination;
        _shortest_path_ok = false;
    }
    if (!_shortest_path_ok) {
        err = calc_shortest_path(ctx, current, destination);
        if (err != Error::NONE) {
            return fail(err, destination, next_leg_clear);
        }
        _shortest_path_ok = true;
        // Point 0 is the place where the route started, so the first point to drive to is 1.
        _path_idx_returned = 1;
        // The next leg stays "not clear" unless a next destination is given, both ends can be
        // converted and no fence lies between them.
        _dest_to_next_dest_clear = false;
        Vector2<float> dest_cm, next_cm;
        if (!next_destination.is_zero() && ctx.to_origin_cm(destination, dest_cm) &&
            ctx.to_origin_cm(next_destination, next_cm)) {
            _dest_to_next_dest_clear = !intersects_fence(dest_cm, next_cm);
        }
    }
    _last_error = Error::NONE;
    return hand_out(ctx, current, destination, origin_new, destination_new, next_destination_new,
                    next_leg_clear);
}

// Gives the current leg of the stored route and moves on when its end is reached. For a route
// source, A, B, destination (4 points), index 1 gives A with B next, index 2 gives B with the
// destination next, and index 3 ends the detour. A direct route has 2 points, so index 1 already
// ends it and the outputs are left untouched.
HK_OADijkstra::UpdateState HK_OADijkstra::hand_out(const HK_OAContext &ctx, const Location &current,
                                                   const Location &destination,
                                                   Location &origin_new, Location &destination_new,
                                                   Location &next_destination_new,
                                                   bool &next_leg_clear)
{
    if (_path_numpoints == 0 || _path_idx_returned >= _path_numpoints - 1) {
        next_leg_clear = _dest_to_next_dest_clear;
        write_oadijkstra(0, 0, 0, 0, destination, destination);
        return UpdateState::NOT_REQUIRED;
    }
    Vector2<float> point_cm;
    if (_path_idx_returned > 0 && get_shortest_path_point(_path_idx_returned - 1, point_cm)) {
        origin_new = ctx.from_origin_cm(point_cm, destination);
    } else {
        origin_new = current;
    }
    (void)get_shortest_path_point(_path_idx_returned, point_cm);
    destination_new = ctx.from_origin_cm(point_cm, destination);
    if (_path_idx_returned + 1 < _path_numpoints - 1 &&
        get_shortest_path_point(uint8_t(_path_idx_returned + 1), point_cm)) {
        next_destination_new = ctx.from_origin_cm(point_cm, destination);
    } else {
        next_destination_new = destination;
    }
    next_leg_clear = _dest_to_next_dest_clear;
    // Passing the finish line counts as well as coming close, so a vehicle that cuts the corner
    // does not turn back for the point. The new index takes effect on the next run; this run still
    // returns the point just reached.
    if (current.get_distance(destination_new) <= POINT_REACHED_M ||
        current.past_interval_finish_line(origin_new, destination_new)) {
        _path_idx_returned++;
    }
    write_oadijkstra(2, 0, _path_idx_returned, _path_numpoints, destination, destination_new);
    return UpdateState::SUCCESS;
}

// Common exit for errors. Clearing _shortest_path_ok makes the next run search again, so planning
// resumes by itself once the cause is gone.
HK_OADijkstra::UpdateState HK_OADijkstra::fail(Error err, const Location &destination,
                                               bool &next_leg_clear)
{
    _shortest_path_ok = false;
    _dest_to_next_dest_clear = next_leg_clear = false;
    _last_error = err;
    report_error(err);
    write_oadijkstra(1, uint8_t(err), 0, 0, destination, destination);
    return UpdateState::ERROR;
}

// Inclusion circles do not count: no route points are made from them, they only limit legs in
// intersects_fence().
bool HK_OADijkstra::some_fences_enabled(const HK_OAContext &ctx) const
{
    if ((ctx.fence_types & HK_OAContext::FENCE_POLYGON) == 0) {
        return false;
    }
    return _fence.num_inclusion_polygons() > 0 || _fence.num_exclusion_polygons() > 0 ||
           _fence.num_exclusion_circles() > 0;
}

// A stage is current when its stamp equals the fence's load time. A difference in one of the three
// discards the shared graph and the route too, because both refer to points by index.
void HK_OADijkstra::check_fence_updated()
{
    const uint32_t load_ms = _fence.load_time_ms();
    if (_inclusion_update_ms != load_ms) {
        _inclusion_polygon_ok = _polygon_visgraph_ok = _shortest_path_ok = false;
    }
    if (_exclusion_update_ms != load_ms) {
        _exclusion_polygon_ok = _polygon_visgraph_ok = _shortest_path_ok = false;
    }
    if (_circle_update_ms != load_ms) {
        _exclusion_circle_ok = _polygon_visgraph_ok = _shortest_path_ok = false;
    }
}

// Each stage sets its flag as soon as it succeeds, so an error in a later stage does not force the
// earlier ones to be built again.
HK_OADijkstra::Error HK_OADijkstra::build()
{
    const float margin_cm = _margin_m * 100.0f;
    Error err = Error::NONE;
    if (!_inclusion_polygon_ok) {
        err = create_polygon_points(true, margin_cm);
        if (err != Error::NONE) {
            return err;
        }
        _inclusion_polygon_ok = true;
    }
    if (!_exclusion_polygon_ok) {
        err = create_polygon_points(false, margin_cm);
        if (err != Error::NONE) {
            return err;
        }
        _exclusion_polygon_ok = true;
    }
    if (!_exclusion_circle_ok) {
        err = create_exclusion_circle_with_margin(margin_cm);
        if (err != Error::NONE) {
            return err;
        }
        _exclusion_circle_ok = true;
    }
    // The points may have new numbers now, so the old route is void. Logging starts over at point
    // 0 under a new version number, which keeps the records of two graphs apart.
    if (!_polygon_visgraph_ok) {
        err = create_fence_visgraph();
        if (err != Error::NONE) {
            return err;
        }
        _polygon_visgraph_ok = true;
        _shortest_path_ok = false;
        _log_num_points = 0;
        _log_visgraph_version++;
    }
    return Error::NONE;
}

// Points beside the corners of the inclusion polygons (inclusion true) or
// of the exclusion polygons, margin_cm inside or outside them. A build that
// fails keeps no load-time stamp, so the next run builds again and reports
// its own error rather than passing a half-built array as current.
HK_OADijkstra::Error HK_OADijkstra::create_polygon_points(bool inclusion, float margin_cm)
{
    HK_ExpandingArray<Vector2<float>> &points = inclusion ? _inclusion_points : _exclusion_points;
    uint16_t &numpoints = inclusion ? _inclusion_numpoints : _exclusion_numpoints;
    uint32_t &stamp = inclusion ? _inclusion_update_ms : _exclusion_update_ms;
    const uint32_t load_ms = _fence.load_time_ms();
    // A load time of 0 means no fence is loaded. It must not get as far as the stamp, where 0
    // stands for "not built".
    if (load_ms == 0) {
        return Error::FENCE_DISABLED;
    }
    stamp = 0;
    numpoints = 0;
    const uint8_t num_polygons =
        inclusion ? _fence.num_inclusion_polygons() : _fence.num_exclusion_polygons();
    for (uint8_t i = 0; i < num_polygons; i++) {
        uint8_t n = 0;
        const Vector2<float> *V =
            inclusion ? _fence.get_inclusion_polygon(i, n) : _fence.get_exclusion_polygon(i, n);
        if (V == nullptr || n < 3) {
            continue;
        }
        for (uint8_t j = 0; j < n; j++) {
            const Vector2<float> &p = V[j];
            const Vector2<float> a = V[j == 0 ? n - 1 : j - 1] - p;
            const Vector2<float> b = V[j + 1 < n ? j + 1 : 0] - p;
            // A zero vector means a vertex repeated by its neighbour, and equal vectors mean both
            // neighbours coincide; neither gives a usable corner direction.
            if (a.is_zero() || b.is_zero() || a == b) {
                return Error::OVERLAPPING_POLYGON_POINTS;
            }
            // The sum of the two unit vectors halves the angle between the edges whatever their
            // lengths. The vertex order, clockwise or not, does not matter, as the side is tested
            // below.
            Vector2<float> bisector = a.normalized() + b.normalized();
            if (bisector.length() < 1e-4f) {
                // A vertex on a straight edge: no corner to bend around.
                continue;
            }
            Vector2<float> offset = bisector.normalized() * margin_cm;
            Vector2<float> candidate = p + offset;
            // An inclusion point lies inside its polygon, an exclusion
            // point outside.
            if (Polygon_outside(candidate, V, n) == inclusion) {
                offset = -offset;
                candidate = p + offset;
                // Neither side fits, for example in an inclusion square with 100 cm sides and a
                // 200 cm margin, where both candidates fall outside.
                if (Polygon_outside(candidate, V, n) == inclusion) {
                    return Error::OVERLAPPING_POLYGON_LINES;
                }
            }
            // Only corners the path may bend around: the offset points
            // away from the edge by more than a right angle. The angle
            // difference wraps, so a corner whose edge lies due south of
            // it is judged like any other.
            const float turn = wrap_PI(atan2f(offset.y, offset.x) - atan2f(a.y, a.x));
            // Take a square's corner at (0, 0) with neighbours (0, 100) and (100, 0). As an
            // inclusion fence its offset points inward, 45 degrees from the edge, and is skipped,
            // since no route inside bends there. As an exclusion fence the offset points outward,
            // 135 degrees from the edge, and is kept.
            if (fabsf(turn) < HK_PI_2) {
                continue;
            }
            if (!points.expand_to_hold(uint16_t(numpoints + 1))) {
                return Error::OUT_OF_MEMORY;
            }
            points[numpoints++] = candidate;
        }
    }
    // Set last, so that only a complete set of points carries the load time.
    stamp = load_ms;
    return Error::NONE;
}

// Surrounds each exclusion circle with six points, so routes can pass it along the sides of a
// hexagon. The margin is also stored because intersects_fence() has to judge legs by the same
// value.
HK_OADijkstra::Error HK_OADijkstra::create_exclusion_circle_with_margin(float margin_cm)
{
    const uint32_t load_ms = _fence.load_time_ms();
    if (load_ms == 0) {
        return Error::FENCE_DISABLED;
    }
    _circle_update_ms = 0;
    _circle_numpoints = 0;
    _circle_margin_cm = margin_cm;
    const uint8_t num_circles = _fence.num_exclusion_circles();
    // Room for all circles is reserved up front, so the loop can write without further checks. A
    // circle that cannot be read just leaves fewer points.
    if (!_circle_points.expand_to_hold(uint16_t(num_circles * 6U))) {
        return Error::OUT_OF_MEMORY;
    }
    for (uint8_t i = 0; i < num_circles; i++) {
        Vector2<float> centre_cm;
        float radius_m = 0.0f;
        if (!_fence.get_exclusion_circle(i, centre_cm, radius_m)) {
            continue;
        }
        // The middle of a hexagon's side is only 0.866 times as far from the centre as its
        // corners, so the corners are scaled beyond radius plus margin. A 5 m circle with a 2 m
        // margin starts from 700 cm.
        const float distance_cm = (radius_m * 100.0f + margin_cm) * HEXAGON_SCALE;
        for (uint8_t k = 0; k < 6; k++) {
            const float angle_rad = (30.0f + 60.0f * float(k)) * HK_DEG_TO_RAD;
            _circle_points[_circle_numpoints++] =
                centre_cm + Vector2<float>(cosf(angle_rad), sinf(angle_rad)) * distance_cm;
        }
    }
    _circle_update_ms = load_ms;
    return Error::NONE;
}

uint16_t HK_OADijkstra::total_numpoints() const
{
    return uint16_t(_inclusion_numpoints + _exclusion_numpoints + _circle_numpoints);
}

// One index runs over inclusion, exclusion and circle points in that order. With 4, 8 and 6
// points, index 13 becomes 9 after the first step and 1 after the second: the second circle point.
// Graph items store these indices, so the order must not change while a graph is in use.
bool HK_OADijkstra::get_point(uint16_t index, Vector2<float> &point_cm) const
{
    if (index < _inclusion_numpoints) {
        point_cm = _inclusion_points[index];
        return true;
    }
    index = uint16_t(index - _inclusion_numpoints);
    if (index < _exclusion_numpoints) {
        point_cm = _exclusion_points[index];
        return true;
    }
    index = uint16_t(index - _exclusion_numpoints);
    if (index < _circle_numpoints) {
        point_cm = _circle_points[index];
        return true;
    }
    return false;
}

// True when the straight leg a-b is blocked. Graph edges, links to vehicle and destination, and
// the next-leg test all use it, so they agree on what is passable.
bool HK_OADijkstra::intersects_fence(const Vector2<float> &a_cm, const Vector2<float> &b_cm) const
{
    Vector2<float> crossing;
    for (uint8_t i = 0; i < _fence.num_inclusion_polygons(); i++) {
        uint8_t n = 0;
        const Vector2<float> *V = _fence.get_inclusion_polygon(i, n);
        if (V != nullptr && Polygon_intersects(V, n, a_cm, b_cm, crossing)) {
            return true;
        }
    }
    for (uint8_t i = 0; i < _fence.num_exclusion_polygons(); i++) {
        uint8_t n = 0;
        const Vector2<float> *V = _fence.get_exclusion_polygon(i, n);
        if (V != nullptr && Polygon_intersects(V, n, a_cm, b_cm, crossing)) {
            return true;
        }
    }
    Vector2<float> centre_cm;
    float radius_m = 0.0f;
    for (uint8_t i = 0; i < _fence.num_inclusion_circles(); i++) {
        if (_fence.get_inclusion_circle(i, centre_cm, radius_m)) {
            const float r_cm = radius_m * 100.0f;
            // Checking the two ends is enough: a circle is convex, so a line between two points
            // inside it cannot leave it.
            if ((a_cm - centre_cm).length() > r_cm || (b_cm - centre_cm).length() > r_cm) {
                return true;
            }
        }
    }
    // A chord between two hexagon points that are not neighbours passes
    // inside the margin (opposite corners' chord at half the hexagon's
    // radius beyond the centre): the margin is applied here as well, or a
    // route grazing the circle would be shortest.
    const float circle_margin_cm = fmaxf(_circle_margin_cm - CIRCLE_EDGE_TOLERANCE_CM, 0.0f);
    for (uint8_t i = 0; i < _fence.num_exclusion_circles(); i++) {
        if (_fence.get_exclusion_circle(i, centre_cm, radius_m)) {
            const float d_cm =
                Vector2<float>::closest_distance_between_line_and_point(a_cm, b_cm, centre_cm);
            // Measured to the segment, not to the endless line, so a circle beyond either end does
            // not block the leg. Touching the limit counts as blocked.
            if (d_cm <= radius_m * 100.0f + circle_margin_cm) {
                return true;
            }
        }
    }
    return false;
}

HK_OADijkstra::Error HK_OADijkstra::create_fence_visgraph()
{
    if (_fence.load_time_ms() == 0) {
        return Error::FENCE_DISABLED;
    }
    const uint16_t n = total_numpoints();
    // Point indices are stored as uint8_t below and node indices are two higher, so the count has
    // to be limited before any id is made.
    if (n > MAX_FENCE_POINTS) {
        return Error::TOO_MANY_FENCE_POINTS;
    }
    _fence_visgraph.clear();
    for (uint16_t i = 0; i < n; i++) {
        Vector2<float> pi;
        (void)get_point(i, pi);
        // Each pair is tested and stored once, as an edge holds for both directions: 4 points give
        // at most 6 edges. update_visible_node_distances() therefore compares both ends of an
        // item.
        for (uint16_t j = uint16_t(i + 1); j < n; j++) {
            Vector2<float> pj;
            (void)get_point(j, pj);
            if (intersects_fence(pi, pj)) {
                continue;
            }
            if (!_fence_visgraph.add_item({OAType::OATYPE_INTERMEDIATE_POINT, uint8_t(i)},
                                          {OAType::OATYPE_INTERMEDIATE_POINT, uint8_t(j)},
                                          (pi - pj).length())) {
                _fence_visgraph.clear();
                return Error::OUT_OF_MEMORY;
            }
        }
    }
    return Error::NONE;
}

// Links one end of the route, vehicle or destination, to each point it can reach in a straight
// line. These two graphs are rebuilt for each search, while the costlier graph between fence
// points is reused.
HK_OADijkstra::Error HK_OADijkstra::update_visgraph(HK_OAVisGraph &graph, ItemID id,
                                                    const Vector2<float> &position, bool add_extra,
                                                    const Vector2<float> &extra)
{
    graph.clear();
    const uint16_t n = total_numpoints();
    for (uint16_t i = 0; i < n; i++) {
        Vector2<float> p;
        (void)get_point(i, p);
        if (intersects_fence(position, p)) {
            continue;
        }
        if (!graph.add_item(id, {OAType::OATYPE_INTERMEDIATE_POINT, uint8_t(i)},
                            (position - p).length())) {
            return Error::OUT_OF_MEMORY;
        }
    }
    // Only the source asks for this direct edge; storing it for the destination as well would
    // duplicate it.
    if (add_extra && !intersects_fence(position, extra)) {
        if (!graph.add_item(id, {OAType::OATYPE_DESTINATION, 0}, (position - extra).length())) {
            return Error::OUT_OF_MEMORY;
        }
    }
    return Error::NONE;
}

HK_OADijkstra::Error HK_OADijkstra::calc_shortest_path(const HK_OAContext &ctx,
                                                       const Location &current,
                                                       const Location &destination)
{
    // Cleared first, so a search that fails leaves no old route behind.
    _path_numpoints = 0;
    if (!ctx.to_origin_cm(current, _path_source_cm) ||
        !ctx.to_origin_cm(destination, _path_destination_cm)) {
        return Error::NO_POSITION_ESTIMATE;
    }
    Error err = update_visgraph(_source_visgraph, {OAType::OATYPE_SOURCE, 0}, _path_source_cm, true,
                                _path_destination_cm);
    if (err == Error::NONE) {
        err = update_visgraph(_destination_visgraph, {OAType::OATYPE_DESTINATION, 0},
                              _path_destination_cm, false, Vector2<float>());
    }
    if (err != Error::NONE) {
        return err;
    }
    // Node 0 is the source, node 1 the destination, and fence point k is node k + 2.
    // find_node_from_id() and the search depend on this layout.
    const uint16_t num_nodes = uint16_t(total_numpoints() + 2U);
    if (!_short_path_data.expand_to_hold(num_nodes)) {
        return Error::OUT_OF_MEMORY;
    }
    _short_path_data_numpoints = num_nodes;
    _short_path_data[0] = {{OAType::OATYPE_SOURCE, 0}, false, NODE_NONE, 0.0f};
    // FLT_MAX marks a node that has not been reached yet; such nodes are passed over by
    // find_closest_node_idx().
    _short_path_data[1] = {{OAType::OATYPE_DESTINATION, 0}, false, NODE_NONE, FLT_MAX};
    for (uint16_t k = 0; k + 2U < num_nodes; k++) {
        _short_path_data[k + 2U] = {
            {OAType::OATYPE_INTERMEDIATE_POINT, uint8_t(k)}, false, NODE_NONE, FLT_MAX};
    }
    err = seed_and_search();
    if (err != Error::NONE) {
        return err;
    }
    return extract_path();
}

HK_OADijkstra::Error HK_OADijkstra::seed_and_search()
{
    // The source's edges are applied here and nowhere else, since the update step reads only the
    // fence and destination graphs.
    for (uint16_t i = 0; i < _source_visgraph.num_items(); i++) {
        const HK_OAVisGraph::VisGraphItem &item = _source_visgraph[i];
        uint8_t idx = 0;
        if (!find_node_from_id(item.id2, idx)) {
            return Error::COULD_NOT_FIND_PATH;
        }
        _short_path_data[idx].distance_cm = item.distance_cm;
        _short_path_data[idx].distance_from_idx = 0;
    }
    uint8_t current = 0;
    for (;;) {
        _short_path_data[current].visited = true;
        uint8_t next = 0;
        // The search may stop when the destination is the best candidate: the straight-line
        // estimate never exceeds the true remaining way, so no open node can lead to a shorter
        // route. Running out of nodes is not reported here; extract_path() then finds the
        // destination unreached.
        if (!find_closest_node_idx(next) || next == 1) {
            break;
        }
        update_visible_node_distances(next);
        current = next;
    }
    return Error::NONE;
}

// Follows the predecessors back from the destination, so _path is stored in reverse, destination
// first and source last.
HK_OADijkstra::Error HK_OADijkstra::extract_path()
{
    uint8_t idx = 1;
    uint16_t count = 0;
    for (;;) {
        if (!_path.expand_to_hold(uint16_t(count + 1))) {
            return Error::OUT_OF_MEMORY;
        }
        _path[count++] = _short_path_data[idx].id;
        if (idx == 0) {
            break;
        }
        const ShortPathNode &node = _short_path_data[idx];
        // The count check ends the walk if the predecessors ever formed a loop. A route through
        // all nodes still passes, because the source is added last and leaves the loop before this
        // test.
        if (node.distance_from_idx == NODE_NONE || node.distance_cm >= FLT_MAX ||
            count >= _short_path_data_numpoints) {
            return Error::COULD_NOT_FIND_PATH;
        }
        idx = node.distance_from_idx;
    }
    _path_numpoints = uint8_t(count);
    return Error::NONE;
}

bool HK_OADijkstra::find_node_from_id(const ItemID &id, uint8_t &node_idx) const
{
    uint16_t idx = 0;
    switch (id.id_type) {
    case OAType::OATYPE_SOURCE:
        idx = 0;
        break;
    case OAType::OATYPE_DESTINATION:
        idx = 1;
        break;
    case OAType::OATYPE_INTERMEDIATE_POINT:
        // Calculated in 16 bits so that a high number is rejected below instead of wrapping: 254 +
        // 2 gives 256, not node 0.
        idx = uint16_t(id.id_num + 2U);
        break;
    }
    // NODE_NONE is refused as an index because it already means "no predecessor".
    if (idx >= _short_path_data_numpoints || idx >= NODE_NONE) {
        return false;
    }
    node_idx = uint8_t(idx);
    return true;
}

bool HK_OADijkstra::node_position(const ItemID &id, Vector2<float> &pos) const
{
    switch (id.id_type) {
    case OAType::OATYPE_SOURCE:
        pos = _path_source_cm;
        return true;
    case OAType::OATYPE_DESTINATION:
        pos = _path_destination_cm;
        return true;
    case OAType::OATYPE_INTERMEDIATE_POINT:
        return get_point(id.id_num, pos);
    }
    return false;
}

// Picks the open node with the smallest sum of distance so far and straight line to the
// destination. A node 300 cm along with 500 cm to go (800) is preferred to one at 200 cm with 700
// cm to go (900). On a tie the lower index stays; with no candidate node_idx is left unchanged.
bool HK_OADijkstra::find_closest_node_idx(uint8_t &node_idx) const
{
    bool found = false;
    float best = FLT_MAX;
    for (uint16_t i = 0; i < _short_path_data_numpoints; i++) {
        const ShortPathNode &node = _short_path_data[i];
        if (node.visited || node.distance_cm >= FLT_MAX) {
            continue;
        }
        Vector2<float> pos;
        if (!node_position(node.id, pos)) {
            continue;
        }
        const float estimate = node.distance_cm + (pos - _path_destination_cm).length();
        if (!found || estimate < best) {
            best = estimate;
            node_idx = uint8_t(i);
            found = true;
        }
    }
    return found;
}

// Offers each neighbour of the node a way through it. From a node at 300 cm, an edge of 400 cm
// gives 700 cm, which replaces a stored 900 cm and its predecessor but not a stored 600 cm.
void HK_OADijkstra::update_visible_node_distances(uint8_t node_idx)
{
    const ShortPathNode &from = _short_path_data[node_idx];
    const HK_OAVisGraph *graphs[] = {&_fence_visgraph, &_destination_visgraph};
    for (const HK_OAVisGraph *graph : graphs) {
        for (uint16_t i = 0; i < graph->num_items(); i++) {
            const HK_OAVisGraph::VisGraphItem &item = (*graph)[i];
            const ItemID *other = nullptr;
            if (item.id1 == from.id) {
                other = &item.id2;
            } else if (item.id2 == from.id) {
                other = &item.id1;
            } else {
                continue;
            }
            uint8_t other_idx = 0;
            if (!find_node_from_id(*other, other_idx)) {
                continue;
            }
            const float d = from.distance_cm + item.distance_cm;
            if (d < _short_path_data[other_idx].distance_cm) {
                _short_path_data[other_idx].distance_cm = d;
                _short_path_data[other_idx].distance_from_idx = node_idx;
            }
        }
    }
}

bool HK_OADijkstra::get_shortest_path_point(uint8_t i, Vector2<float> &point_cm) const
{
    if (i >= _path_numpoints) {
        return false;
    }
    // Undoes the reverse storage: in a route of 4 points, i = 0 reads entry 3, the source, and i =
    // 3 reads entry 0, the destination.
    return node_position(_path[uint32_t(_path_numpoints - 1U - i)], point_cm);
}

// Writes at most one point per run, which spreads a large graph over many runs. It is called after
// build(), so point and version number belong to the same graph.
void HK_OADijkstra::log_next_visgraph_point(const HK_OAContext &ctx)
{
    if ((uint16_t(ctx.options) & LOG_OPTION_VISGRAPH) == 0 ||
        _log_num_points >= total_numpoints()) {
        return;
    }
    Vector2<float> p;
    if (!get_point(_log_num_points, p)) {
        return;
    }
    const Location loc = ctx.from_origin_cm(p, Location());
    log_OAVisGraph pkt{};
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = LOG_OA_VISGRAPH_MSG;
    pkt.time_us = _services.now_us();
    pkt.version = _log_visgraph_version;
    pkt.point_num = _log_num_points;
    pkt.Lat = loc.lat;
    pkt.Lon = loc.lng;
    _services.write_log(&pkt, sizeof(pkt));
    _log_num_points++;
}

void HK_OADijkstra::report_error(Error err)
{
    if (err == Error::NONE) {
        return;
    }
    const uint32_t now = _services.now_ms();
    // The same error is repeated only after ERROR_REPEAT_MS, while a different one is sent at
    // once. The unsigned difference stays right when the clock wraps.
    if (err == _error_last_id && now - _error_last_report_ms <= ERROR_REPEAT_MS) {
        return;
    }
    _error_last_id = err;
    _error_last_report_ms = now;
    char text[50];
    snprintf(text, sizeof(text), "Dijkstra: %s", error_text(uint8_t(err)));
    _services.send_text(SEVERITY_CRITICAL, text);
}

// The callers use state 0 for no detour needed, 1 for an error and 2 for a detour under way. With
// state 0 and 1 both positions are the destination, so the record shows no deviation.
void HK_OADijkstra::write_oadijkstra(uint8_t state, uint8_t error, uint8_t curr, uint8_t total,
                                     const Location &dest, const Location &dest_new)
{
    log_OADijkstra pkt{};
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = LOG_OA_DIJKSTRA_MSG;
    pkt.time_us = _services.now_us();
    pkt.state = state;
    pkt.error_id = error;
    pkt.curr_point = curr;
    pkt.tot_points = total;
    pkt.final_lat = dest.lat;
    pkt.final_lng = dest.lng;
    pkt.oa_lat = dest_new.lat;
    pkt.oa_lng = dest_new.lng;
    _services.write_log(&pkt, sizeof(pkt));
}
