/*
 * Holds one borrowed logger pointer; a later install replaces the earlier one.
 */
#include "core/mainloop/HK_LogSink.hpp"

namespace {
HK_LogSink *installed_log_sink = nullptr;
}

HK_LogSink *HK::log_sink()
{
    return installed_log_sink;
}

void HK::set_log_sink(HK_LogSink *sink)
{
    installed_log_sink = sink;
}
