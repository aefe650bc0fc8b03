#pragma once
// The FNCE record: one stored fence item, written at the start of every
// log (after "New fence") and whenever the stored fence changes.

#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/LogStructure.hpp"
#include "vehicle/fence/QV_PolyFenceItem.hpp"

#include <cstdint>

static constexpr uint8_t LOG_FENCE_MSG = 204;
// Header 3, time 8, total, sequence, type 3, lat and lng 8, vertex count 1,
// radius 4.
static constexpr uint8_t LOG_FENCE_LEN = 27;

#define LOG_FENCE_STRUCTURE                                                                        \
    {                                                                                              \
        LOG_FENCE_MSG, LOG_FENCE_LEN, "FNCE", "QBBBLLBf",                                          \
            "TimeUS,Tot,Seq,Type,Lat,Lng,Count,Radius", "s---DU-m", "F---GG-0", false              \
    }

// Packs item seq of total into buf; the record length, 0 when buf_len is
// too small.
inline uint16_t pack_fence_record(uint8_t *buf, uint16_t buf_len, uint64_t time_us, uint8_t total,
                                  uint8_t seq, const QV_PolyFenceItem &item)
{
    return HK_LogFormat::pack(buf, buf_len, LOG_FENCE_MSG, "QBBBLLBf", time_us, unsigned(total),
                              unsigned(seq), unsigned(item.type), uint32_t(item.lat),
                              uint32_t(item.lng), unsigned(item.vertex_count),
                              double(item.radius_m));
}
