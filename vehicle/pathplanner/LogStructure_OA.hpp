#pragma once
// The path planners' records: OABR (BendyRuler's choice each run), OADJ
// (Dijkstra's state each run) and OAVG (one visibility-graph point per run
// while OA_OPTIONS bit 1 is set).

#include "core/logger/LogStructure.hpp"

#include <cstdint>

static constexpr uint8_t LOG_OA_BENDYRULER_MSG = 170;
static constexpr uint8_t LOG_OA_DIJKSTRA_MSG = 171;
static constexpr uint8_t LOG_OA_VISGRAPH_MSG = 173;

struct log_OABendyRuler {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t type;                            // HK_OABendyRuler::OABendyType
    uint8_t active;                          // 1 while detouring
    uint16_t target_yaw;                     // chosen bearing, deg 0..360
    uint16_t yaw;                            // vehicle yaw, deg 0..360
    uint16_t target_pitch;                   // always 0 (horizontal search)
    uint8_t resist_chg;                      // 1 when the previous bearing was kept
    float margin;                            // m
    int32_t final_lat, final_lng, final_alt; // destination, 1e-7 deg, cm
    int32_t oa_lat, oa_lng, oa_alt;          // new destination
} __attribute__((packed));
static_assert(sizeof(log_OABendyRuler) == 48, "OABR is 48 bytes");

struct log_OADijkstra {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t state;                // HK_OADijkstra::UpdateState
    uint8_t error_id;             // HK_OADijkstra::Error
    uint8_t curr_point;           // path index handed out next
    uint8_t tot_points;           // path length
    int32_t final_lat, final_lng; // destination
    int32_t oa_lat, oa_lng;       // new destination
} __attribute__((packed));
static_assert(sizeof(log_OADijkstra) == 31, "OADJ is 31 bytes");

struct log_OAVisGraph {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t version;   // increments with every graph build
    uint8_t point_num; // fence point index
    int32_t Lat, Lon;  // 1e-7 deg
} __attribute__((packed));
static_assert(sizeof(log_OAVisGraph) == 21, "OAVG is 21 bytes");

#define LOG_OA_STRUCTURES                                                                          \
    {LOG_OA_BENDYRULER_MSG,                                                                        \
     sizeof(log_OABendyRuler),                                                                     \
     "OABR",                                                                                       \
     "QBBHHHBfLLiLLi",                                                                             \
     "TimeUS,Type,Act,DYaw,Yaw,DP,RChg,Mar,DLt,DLg,DAlt,OLt,OLg,OAlt",                             \
     "s--ddd-mDUmDUm",                                                                             \
     "F-------GGBGGB",                                                                             \
     false},                                                                                       \
        {LOG_OA_DIJKSTRA_MSG,                                                                      \
         sizeof(log_OADijkstra),                                                                   \
         "OADJ",                                                                                   \
         "QBBBBLLLL",                                                                              \
         "TimeUS,State,Err,CurrPoint,TotPoints,DLat,DLng,OALat,OALng",                             \
         "s----DUDU",                                                                              \
         "F----GGGG",                                                                              \
         false},                                                                                   \
    {                                                                                              \
        LOG_OA_VISGRAPH_MSG, sizeof(log_OAVisGraph), "OAVG", "QBBLL",                              \
            "TimeUS,version,point_num,Lat,Lon", "s--DU", "F--GG", false                            \
    }
