#pragma once
// HK_OADijkstra: plans a route that stays inside the inclusion fences and
// out of the exclusion fences, from the vehicle to its destination, through
// points near the fence corners, and hands the route out one point at a
// time.
//
// How: each inclusion polygon is shrunk and each exclusion polygon grown by
// the margin; the corners a path may have to bend around become points
// (the reflex corners of inclusion polygons, the convex corners of
// exclusion polygons), and six points on a hexagon around each exclusion
// circle. Every pair of points that see each other is an edge of the
// visibility graph (rebuilt only when the fence is reloaded). The shortest
// path from the vehicle to the destination (a search ordered by distance
// plus straight line to the destination) is recomputed only when the
// destination pair changes.
//
// Inputs: the loaded fences (HK_OAFenceView, held under its semaphore for
// the whole of update()), the request's snapshot (HK_OAContext). Outputs:
// the next point, OADJ and OAVG log records and "Dijkstra: %s" texts at
// severity 2 (at most once per 5 s for the same error).
//
// Context: the "avoidance" thread only. Memory: the point arrays, graphs,
// node table and path grow in chunks on the heap as the fence needs and are
// kept between runs; a failed growth is "out of memory", reported and
// retried on the next run.

#include "core/common/HK_ExpandingArray.hpp"
#include "core/common/Location.hpp"
#include "core/math/Vector2.hpp"
#include "vehicle/pathplanner/HK_OAServices.hpp"
#include "vehicle/pathplanner/HK_OAVisGraph.hpp"

#include <cstdint>

class HK_OADijkstra {
public:
    enum class UpdateState : uint8_t {
        NOT_REQUIRED = 0, // no fence to plan around, at the destination, or path used up
        ERROR = 1,        // see the error code
        SUCCESS = 2,      // a point of the path was handed out
    };

    enum class Error : uint8_t {
        NONE = 0,
        OUT_OF_MEMORY = 1,
        OVERLAPPING_POLYGON_POINTS = 2,
        FAILED_TO_BUILD_INNER_POLYGON = 3,
        OVERLAPPING_POLYGON_LINES = 4,
        FENCE_DISABLED = 5,
        TOO_MANY_FENCE_POINTS = 6,
        NO_POSITION_ESTIMATE = 7,
        COULD_NOT_FIND_PATH = 8,
    };

    // Node indices are 8 bits with 255 meaning "none", and points take
    // nodes 2 upwards, so at most 253 points.
    static constexpr uint16_t MAX_FENCE_POINTS = 253;
    static constexpr uint8_t NODE_NONE = 255;
    // Distance at which the next path point is taken, m.
    static constexpr float POINT_REACHED_M = 2.0f;
    static constexpr uint32_t ERROR_REPEAT_MS = 5000;
    static constexpr uint8_t LOG_OPTION_VISGRAPH = 2; // OA_OPTIONS bit 1
    // Circumradius over inradius of a hexagon: 1 / cos(30°).
    static constexpr float HEXAGON_SCALE = 1.1547005f;
    static constexpr float CIRCLE_EDGE_TOLERANCE_CM = 1.0f;

    // services and fence: borrowed, outlive the planner.
    HK_OADijkstra(HK_OAServices &services, HK_OAFenceView &fence);
    HK_OADijkstra(const HK_OADijkstra &) = delete;
    HK_OADijkstra &operator=(const HK_OADijkstra &) = delete;

    // One planning run (see DESIGN.md): on SUCCESS the outputs hold the
    // point to drive to (origin_new -> destination_new, then
    // next_destination_new); next_leg_clear says whether the leg from
    // destination to next_destination avoids the fences.
    UpdateState update(const HK_OAContext &ctx, const Location &current,
                       const Location &destination, const Location &next_destination,
                       Location &origin_new, Location &destination_new,
                       Location &next_destination_new, bool &next_leg_clear);

    // Clearance kept from the fences, m (set before each run).
    void set_margin(float margin_m) { _margin_m = margin_m; }
    // Forces a new shortest path on the next run.
    void recalculate_path() { _shortest_path_ok = false; }

    // The text for an error code ("unknown error" from 9).
    static const char *error_text(uint8_t code);

    // For tests and benchmarks.
    Error last_error() const { return _last_error; }
    uint16_t total_numpoints() const;
    bool get_point(uint16_t index, Vector2<float> &point_cm) const;
    const HK_OAVisGraph &fence_graph() const { return _fence_visgraph; }
    uint8_t path_length() const { return _path_numpoints; }
    // Path point i (0 the source) in cm from the origin.
    bool get_shortest_path_point(uint8_t i, Vector2<float> &point_cm) const;
    // True when segment a-b (cm) crosses a polygon edge, has an end outside
    // an inclusion circle or passes within an exclusion circle's radius
    // plus the margin its points were built with.
    bool intersects_fence(const Vector2<float> &a_cm, const Vector2<float> &b_cm) const;

private:
    struct ShortPathNode {
        HK_OAVisGraph::OAItemID id;
        bool visited;
        uint8_t distance_from_idx; // previous node, NODE_NONE for none
        float distance_cm;
    };

    bool some_fences_enabled(const HK_OAContext &ctx) const;
    void check_fence_updated();
    Error build();
    Error create_polygon_points(bool inclusion, float margin_cm);
    Error create_exclusion_circle_with_margin(float margin_cm);
    Error create_fence_visgraph();
    Error update_visgraph(HK_OAVisGraph &graph, HK_OAVisGraph::OAItemID id,
                          const Vector2<float> &position, bool add_extra,
                          const Vector2<float> &extra);
    Error calc_shortest_path(const HK_OAContext &ctx, const Location &current,
                             const Location &destination);
    Error seed_and_search();
    Error extract_path();
    void update_visible_node_distances(uint8_t node_idx);
    bool find_closest_node_idx(uint8_t &node_idx) const;
    bool find_node_from_id(const HK_OAVisGraph::OAItemID &id, uint8_t &node_idx) const;
    bool node_position(const HK_OAVisGraph::OAItemID &id, Vector2<float> &pos) const;
    UpdateState fail(Error err, const Location &destination, bool &next_leg_clear);
    UpdateState hand_out(const HK_OAContext &ctx, const Location &current,
                         const Location &destination, Location &origin_new,
                         Location &destination_new, Location &next_destination_new,
                         bool &next_leg_clear);
    void log_next_visgraph_point(const HK_OAContext &ctx);
    void report_error(Error err);
    void write_oadijkstra(uint8_t state, uint8_t error, uint8_t curr, uint8_t total,
                          const Location &dest, const Location &dest_new);

    HK_OAServices &_services;
    HK_OAFenceView &_fence;

    bool _inclusion_polygon_ok = false;
    bool _exclusion_polygon_ok = false;
    bool _exclusion_circle_ok = false;
    bool _polygon_visgraph_ok = false;
    bool _shortest_path_ok = false;

    Location _destination_prev;
    Location _next_destination_prev;
    uint8_t _path_idx_returned = 0;
    bool _dest_to_next_dest_clear = false;
    float _margin_m = 10.0f;

    // Fence points in cm from the origin, and the load time each was built
    // from (0: not built from any fence).
    HK_ExpandingArray<Vector2<float>> _inclusion_points{32};
    uint16_t _inclusion_numpoints = 0;
    uint32_t _inclusion_update_ms = 0;
    HK_ExpandingArray<Vector2<float>> _exclusion_points{32};
    uint16_t _exclusion_numpoints = 0;
    uint32_t _exclusion_update_ms = 0;
    HK_ExpandingArray<Vector2<float>> _circle_points{32};
    uint16_t _circle_numpoints = 0;
    uint32_t _circle_update_ms = 0;
    // The margin the circle points were built with, cm: segments keep it
    // from the circles too (less CIRCLE_EDGE_TOLERANCE_CM, so the hexagon's
    // own sides, exactly that far out, stay open).
    float _circle_margin_cm = 0.0f;

    HK_OAVisGraph _fence_visgraph;
    HK_OAVisGraph _source_visgraph;
    HK_OAVisGraph _destination_visgraph;

    HK_ExpandingArray<ShortPathNode> _short_path_data{32};
    uint16_t _short_path_data_numpoints = 0;
    HK_ExpandingArray<HK_OAVisGraph::OAItemID> _path{32}; // destination first
    uint8_t _path_numpoints = 0;
    Vector2<float> _path_source_cm;
    Vector2<float> _path_destination_cm;

    Error _last_error = Error::NONE;
    Error _error_last_id = Error::NONE;
    uint32_t _error_last_report_ms = 0;

    uint8_t _log_visgraph_version = 0;
    uint8_t _log_num_points = 0;
};
