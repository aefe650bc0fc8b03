#include "io/rcprotocol/HK_FrSkyTelemetrySource.hpp"

#include <atomic>

namespace {
// Written once at start-up, read by the rcin thread.
std::atomic<HK_FrSkyTelemetrySource *> g_installed{nullptr};
} // namespace

void HK_FrSkyTelemetrySource::install(HK_FrSkyTelemetrySource *source)
{
    g_installed.store(source);
}

HK_FrSkyTelemetrySource *HK_FrSkyTelemetrySource::installed()
{
    return g_installed.load();
}
