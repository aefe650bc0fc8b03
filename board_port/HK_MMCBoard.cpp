// The board's answers for the SD card driver: the card slot of this board
// has neither a card-detect nor a write-protect switch.

#include "platform/mmc/HK_MMC.hpp"

bool mmc_lld_is_card_inserted(MMCDriver *)
{
    return true;
}

bool mmc_lld_is_write_protected(MMCDriver *)
{
    return false;
}
