/*
 * Answers the file system's requests to the board by forwarding them to the HAL object, the
 * status-text sink, the board settings and the SD card. The only state is the two semaphores,
 * which the header's inline methods take and give.
 */
#include "board_port/FilesystemServices.hpp"

#include "board_port/BoardSettings.hpp"
#include "board_port/HK_SDCard.hpp"

#include "board_port/malloc.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

namespace ChibiOS {

bool FilesystemServices::soft_armed()
{
    return hal.util->get_soft_armed();
}

bool FilesystemServices::in_main_thread()
{
    return hal.scheduler->in_main_thread();
}

void FilesystemServices::delay_ms(uint16_t ms)
{
    hal.scheduler->delay(ms);
}

uint32_t FilesystemServices::millis()
{
    return HK_HAL::millis();
}

void FilesystemServices::expect_delay_ms(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

void FilesystemServices::register_io_process(Functor<void> proc)
{
    hal.scheduler->register_io_process(proc);
}

void FilesystemServices::send_text(uint8_t severity, const char *text)
{
    // The text is passed through "%s" so that a percent sign in it, as in a file name, is not read
    // as a conversion.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void FilesystemServices::console(const char *text)
{
    // Without a console the text is dropped.
    if (hal.console != nullptr) {
        hal.console->printf("%s", text);
    }
}

void *FilesystemServices::malloc_dma(size_t size)
{
    // Memory from here must go back through free_dma() with its size, since that call names the
    // same memory type.
    return hal.util->malloc_type(size, HK_HAL::Util::MEM_DMA_SAFE);
}

void FilesystemServices::free_dma(void *ptr, size_t size)
{
    hal.util->free_type(ptr, size, HK_HAL::Util::MEM_DMA_SAFE);
}

bool FilesystemServices::is_dma_safe(const void *ptr, size_t len)
{
    return mem_is_dma_safe(ptr, len);
}

HK_HAL::OwnPtr<HK_HAL::SPIDevice> FilesystemServices::get_spi_device(const char *name)
{
    return hal.spi->get_device(name);
}

uint8_t FilesystemServices::sd_slowdown()
{
    const BoardSettings *board = BoardSettings::installed();
    return board == nullptr ? 0 : board->sd_slowdown();
}

bool FilesystemServices::sdcard_retry()
{
    return HK_SDCard::get().retry();
}

void FilesystemServices::sdcard_stop()
{
    HK_SDCard::get().stop();
}

} // namespace ChibiOS
