/*
 * Copies the barometer readings into the replay records once per frame, passing each record to the
 * log writer with its previous payload so that the two can be compared.
 */
#include "estimation/dal/HK_DAL_Baro.hpp"

#include "estimation/dal/HK_DAL.hpp"

HK_DAL_Baro::HK_DAL_Baro()
{
    for (uint8_t i = 0; i < NUM_BAROS; i++) {
        _RBRI[i].body.instance = i;
    }
}

void HK_DAL_Baro::start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors)
{
    const log_RBRH old = _RBRH.body;
    const uint8_t count = sensors != nullptr ? sensors->baro_count() : 0;
    _RBRH.body.primary = sensors != nullptr ? sensors->baro_primary() : 0;
    // A null sensors gives a count of 0, so the loop below never dereferences it; instances beyond
    // the count keep their old payload.
    _RBRH.body.num_instances = count < NUM_BAROS ? count : NUM_BAROS;
    dal.WriteLogMessage(LOG_RBRH_MSG, _RBRH, &old);
    for (uint8_t i = 0; i < _RBRH.body.num_instances; i++) {
        const log_RBRI old_i = _RBRI[i].body;
        const HK_AHRS_Sensors::Baro b = sensors->baro(i);
        _RBRI[i].body.last_update_ms = b.last_update_ms;
        _RBRI[i].body.altitude_m = b.altitude_m;
        _RBRI[i].body.healthy = b.healthy ? 1 : 0;
        dal.WriteLogMessage(LOG_RBRI_MSG, _RBRI[i], &old_i);
    }
}
