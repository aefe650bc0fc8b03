/*
 * Holds the shared link pointer, null until install() sets it.
 */
#include "io/notify/NotifyCanLink.hpp"

NotifyCanLink *NotifyCanLink::_link = nullptr;
