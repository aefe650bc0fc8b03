/*
 * Defines the one-entry table that exposes the proportional gain as a parameter, with the count
 * taken from the array itself.
 */
#include "core/control/QV_P.hpp"

#include <cstddef>
#include <type_traits>

const HK_ControlParamInfo QV_P::PARAM_TABLE[] = {
    {0, "P", HK_ControlParamInfo::Type::FLOAT, offsetof(QV_P, _kp), true, 0.0f, 0},
};
const uint8_t QV_P::PARAM_COUNT = sizeof(PARAM_TABLE) / sizeof(PARAM_TABLE[0]);

static_assert(std::is_standard_layout<QV_P>::value,
              "parameter offsets need a standard-layout controller");
