/*
 * Gives the shared notify flags and event bits zero-initialised storage.
 */
#include "core/notify/HK_NotifyState.hpp"

HK_NotifyFlags HK_NotifyState::flags = {};
uint32_t HK_NotifyState::events = 0;
