/*
 * Decides whether a link may write a parameter; an internal one is also refused when there is no
 * board object to ask.
 */
#include "gcs/GCS_ParamWrite.hpp"

#include "core/mainloop/HK_BoardConfig.hpp"

bool GCS_ParamWrite::allowed(const HK_Param &vp, uint16_t flags)
{
    if (vp.is_read_only()) {
        return false;
    }
    if ((flags & HK_Param::FLAG_INTERNAL_USE_ONLY) == 0) {
        return true;
    }
    const HK_BoardConfig *board = HK::boardConfig();
    return board != nullptr && (uint32_t(board->_options.get()) & BOARD_OPTION_WRITE_INTERNAL) != 0;
}
