/*
 * Neutral defaults that let the front end and backends run with no estimator attached: pushes
 * vanish and queries return false with their output argument untouched, so callers must test the
 * result before using it. Log records still reach the logger.
 */
#include "sensors/visualodom/HK_VisualOdomNeighbours.hpp"

#include "core/logger/HK_Logger.hpp"

void HK_VisualOdomNeighbours::write_ext_nav(const Vector3<float> &, const Quaternion &, float,
                                            float, uint32_t, uint16_t, uint32_t)
{
}

void HK_VisualOdomNeighbours::write_ext_nav_vel(const Vector3<float> &, float, uint32_t, uint16_t)
{
}

void HK_VisualOdomNeighbours::write_body_odom(float, const Vector3<float> &, const Vector3<float> &,
                                              float, uint32_t, uint16_t, const Vector3<float> &)
{
}

bool HK_VisualOdomNeighbours::yaw_for_alignment(float &) const
{
    return false;
}

bool HK_VisualOdomNeighbours::attitude(Quaternion &) const
{
    return false;
}

bool HK_VisualOdomNeighbours::position_ned_origin(Vector3<float> &) const
{
    return false;
}

void HK_VisualOdomNeighbours::write_record(const void *record, uint16_t len)
{
    // Looked up on each call, so records are dropped while no logger exists and written once one
    // does.
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger != nullptr) {
        (void)logger->WriteBlock(record, len);
    }
}
