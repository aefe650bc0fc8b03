/*
 * Carries the logger's requests for time, threads, files, parameters and stored items to the HAL,
 * the filesystem and the vehicle's singletons. These methods keep no state: the caller holds the
 * file descriptors, directory handles and parameter cursor and passes them back. Singletons are
 * looked up on each call, so one created later is picked up, and an absent one gives a neutral
 * answer such as 0, false or null. hal.scheduler and hal.util are used without such a test and
 * must be set before the first call.
 */
#include "vehicle/HK_LoggerBoardServices.hpp"
#include "vehicle/rally/HK_Rally.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "core/param/HK_Param.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "vehicle/fence/LogStructure_Fence.hpp"
#include "vehicle/fence/QV_Fence.hpp"
#include "vehicle/mission/HK_Mission.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {
// The enumeration cursor travels in the entry's token.
static_assert(sizeof(HK_Param::ParamToken) == sizeof(uint32_t), "a token is one word");

// Copies the token's bytes instead of casting the pointer, which would break the aliasing rules.
// The word means nothing to the logger; unpack() restores the same bytes.
uint32_t pack(const HK_Param::ParamToken &t)
{
    uint32_t w;
    memcpy(&w, &t, sizeof(w));
    return w;
}

HK_Param::ParamToken unpack(uint32_t w)
{
    HK_Param::ParamToken t;
    memcpy(&t, &w, sizeof(t));
    return t;
}

// The shared end of param_first() and param_next(). A null parameter marks the end of the
// enumeration and leaves entry as it was; otherwise the token stored here is what the next
// param_next() resumes from.
bool fill(HK_Param *ap, const HK_Param::ParamToken &token, hk_var_type type, float default_value,
          HK_LoggerServices::ParamEntry &entry)
{
    if (ap == nullptr) {
        return false;
    }
    entry.token = pack(token);
    ap->copy_name_token(token, entry.name, sizeof(entry.name), true);
    entry.value = ap->cast_to_float(type);
    entry.default_value = default_value;
    return true;
}
} // namespace

uint64_t HK_LoggerBoardServices::micros64()
{
    return HK_HAL::micros64();
}
uint32_t HK_LoggerBoardServices::millis()
{
    return HK_HAL::millis();
}

uint16_t HK_LoggerBoardServices::scheduler_ticks()
{
    const HK_Scheduler *s = HK::scheduler();
    return s == nullptr ? 0 : s->tick_counter();
}

uint32_t HK_LoggerBoardServices::time_available_usec()
{
    const HK_Scheduler *s = HK::scheduler();
    // Without a scheduler no spare time is claimed.
    return s == nullptr ? 0 : s->time_available_usec();
}

bool HK_LoggerBoardServices::utc_usec(uint64_t &utc_us)
{
    const HK_RTC *rtc = HK::rtc();
    return rtc != nullptr && rtc->get_utc_usec(utc_us);
}

bool HK_LoggerBoardServices::in_main_thread()
{
    return hal.scheduler->in_main_thread();
}

bool HK_LoggerBoardServices::thread_create(Functor<void> proc, const char *name,
                                           uint32_t stack_bytes, int8_t priority_offset)
{
    // The thread runs in the I/O priority band; the caller chooses just the offset within it.
    return hal.scheduler->thread_create(proc, name, stack_bytes, HK_HAL::Scheduler::PRIORITY_IO,
                                        priority_offset);
}

void HK_LoggerBoardServices::sleep_us(uint16_t us)
{
    hal.scheduler->delay_microseconds(us);
}
void HK_LoggerBoardServices::expect_delay_ms(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}
bool HK_LoggerBoardServices::system_initialized()
{
    return hal.scheduler->is_system_initialized();
}

HK_HAL::Semaphore *HK_LoggerBoardServices::create_semaphore()
{
    return hal.util->new_semaphore();
}

void HK_LoggerBoardServices::log_stack_info()
{
    hal.util->log_stack_info();
}

bool HK_LoggerBoardServices::usb_connected()
{
    return hal.gpio != nullptr && hal.gpio->usb_connected();
}
bool HK_LoggerBoardServices::was_watchdog_reset()
{
    return hal.util->was_watchdog_reset();
}

bool HK_LoggerBoardServices::watchdog_reset_while_armed()
{
    // The saved armed flag describes the run before the reset, so it counts only when a watchdog
    // caused that reset.
    return hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed;
}

uint16_t HK_LoggerBoardServices::power_status_flags()
{
    return hal.analogin != nullptr ? hal.analogin->power_status_flags() : 0;
}

uint16_t HK_LoggerBoardServices::accumulated_power_status_flags()
{
    return hal.analogin != nullptr ? hal.analogin->accumulated_power_status_flags() : 0;
}

uint8_t HK_LoggerBoardServices::output_pulses(uint16_t *pulses_us, uint8_t max)
{
    // Without an output driver the count is 0 and the buffer is not written.
    if (hal.rcout == nullptr) {
        return 0;
    }
    const uint8_t n = SRV_Channels::NUM_SERVO_CHANNELS;
    for (uint8_t i = 0; i < n && i < max; i++) {
        pulses_us[i] = hal.rcout->read_last_sent(i);
    }
    return n;
}

uint8_t HK_LoggerBoardServices::safety_state()
{
    return static_cast<uint8_t>(hal.util->safety_switch_state());
}

void HK_LoggerBoardServices::console(const char *text)
{
    if (hal.console != nullptr) {
        hal.console->printf("%s", text);
    }
}

void HK_LoggerBoardServices::send_text(uint8_t severity, const char *text)
{
    // The text is an argument, not the format, so percent signs in a message come through
    // unchanged.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

int HK_LoggerBoardServices::open(const char *path, int flags)
{
    return HK::FS().open(path, flags);
}
int HK_LoggerBoardServices::close(int fd)
{
    return HK::FS().close(fd);
}

int32_t HK_LoggerBoardServices::read(int fd, void *buf, uint32_t count)
{
    return HK::FS().read(fd, buf, count);
}

int32_t HK_LoggerBoardServices::write(int fd, const void *buf, uint32_t count)
{
    return HK::FS().write(fd, buf, count);
}

int HK_LoggerBoardServices::fsync(int fd)
{
    return HK::FS().fsync(fd);
}

int32_t HK_LoggerBoardServices::lseek(int fd, int32_t offset, int whence)
{
    return HK::FS().lseek(fd, offset, whence);
}

int64_t HK_LoggerBoardServices::file_size(const char *path)
{
    struct stat st;
    if (HK::FS().stat(path, &st) != 0) {
        // Negative marks a failed stat, which keeps 0 free for a file that exists but is empty.
        return -1;
    }
    return int64_t(st.st_size);
}

bool HK_LoggerBoardServices::file_mtime(const char *path, uint32_t &mtime_s)
{
    struct stat st;
    if (HK::FS().stat(path, &st) != 0) {
        return false;
    }
    mtime_s = uint32_t(st.st_mtime);
    return true;
}

int HK_LoggerBoardServices::unlink(const char *path)
{
    return HK::FS().unlink(path);
}
int HK_LoggerBoardServices::mkdir(const char *path)
{
    return HK::FS().mkdir(path);
}
void *HK_LoggerBoardServices::opendir(const char *path)
{
    return HK::FS().opendir(path);
}

const char *HK_LoggerBoardServices::readdir(void *dir)
{
    // The handle travels through the logger as a plain pointer, so it must be one that opendir()
    // here returned.
    HK_Filesystem::dirent *d = HK::FS().readdir(static_cast<HK_Filesystem::DirHandle *>(dir));
    // The name is not copied. It lies inside the directory entry, so the caller should use it
    // before the next readdir() or closedir().
    return d == nullptr ? nullptr : d->d_name;
}

void HK_LoggerBoardServices::closedir(void *dir)
{
    (void)HK::FS().closedir(static_cast<HK_Filesystem::DirHandle *>(dir));
}

int64_t HK_LoggerBoardServices::disk_free(const char *path)
{
    return HK::FS().disk_free(path);
}
int64_t HK_LoggerBoardServices::disk_space(const char *path)
{
    return HK::FS().disk_space(path);
}

bool HK_LoggerBoardServices::set_mtime(const char *path, uint32_t mtime_s)
{
    return HK::FS().set_mtime(path, mtime_s);
}

const char *HK_LoggerBoardServices::strerror(int errnum)
{
    const char *name = HK_Filesystem::strerror(errnum);
    // The result can go straight into a text format, as an unknown error number still gives a
    // string.
    return name != nullptr ? name : "unknown error";
}

bool HK_LoggerBoardServices::param_first(ParamEntry &entry)
{
    HK_Param::ParamToken token{};
    hk_var_type type;
    // NaN stands for no known default, should the enumeration not supply one.
    float def = NAN;
    HK_Param *ap = HK_Param::first(&token, &type, &def);
    // The enumeration yields vectors as a whole first; the log wants scalars.
    while (ap != nullptr && !(type >= HK_PARAM_INT8 && type <= HK_PARAM_FLOAT)) {
        // Reset before each step, so that a vector's default cannot be carried over to the scalar
        // that follows it.
        def = NAN;
        ap = HK_Param::next_scalar(&token, &type, &def);
    }
    return fill(ap, token, type, def, entry);
}

bool HK_LoggerBoardServices::param_next(ParamEntry &entry)
{
    // entry is both input and output: its token must come from an earlier successful param_first()
    // or param_next(). When the enumeration ends, false is returned and the old entry stays in
    // place.
    HK_Param::ParamToken token = unpack(entry.token);
    hk_var_type type;
    float def = NAN;
    HK_Param *ap = HK_Param::next_scalar(&token, &type, &def);
    return fill(ap, token, type, def, entry);
}

bool HK_LoggerBoardServices::param_space(uint32_t &used, uint32_t &size)
{
    // The sentinel marks the end of the stored parameters, so its offset serves as the number of
    // bytes in use.
    used = HK_Param::sentinel_offset();
    size = HK_Param::STORAGE_SIZE;
    return true;
}

bool HK_LoggerBoardServices::system_id(char buf[50])
{
    return hal.util->get_system_id(buf);
}

const char *HK_LoggerBoardServices::rc_protocol()
{
    return hal.rcin == nullptr ? nullptr : hal.rcin->protocol();
}

bool HK_LoggerBoardServices::output_banner(char *buf, uint8_t len)
{
    return hal.rcout != nullptr && hal.rcout->get_output_mode_banner(buf, len);
}

int32_t HK_LoggerBoardServices::item_count(ItemKind kind)
{
    const HK_Rally *rally = HK_Rally::get_singleton();
    const HK_Mission *mission = HK_Mission::get_singleton();
    // Each test needs both the kind and its store. A RALLY request without a rally object
    // therefore matches none of the three and ends at -1, while an existing but empty store
    // reports its own count.
    if (kind == ItemKind::RALLY && rally != nullptr) {
        return rally->get_rally_total();
    }
    if (kind == ItemKind::MISSION && mission != nullptr) {
        return mission->num_commands();
    }
    QV_Fence *fence = HK::fence();
    if (kind == ItemKind::FENCE && fence != nullptr) {
        return fence->polyfence().num_stored_items();
    }
    return -1; // no such store on this vehicle
}

// Packs one stored item as a ready log record into buf, by the kind's own packer. A return of 0
// means there is nothing to write: the store is absent, or the item could not be read or
// converted.
uint16_t HK_LoggerBoardServices::item_record(ItemKind kind, uint16_t index, uint8_t *buf,
                                             uint16_t buf_len)
{
    const HK_Rally *rally = HK_Rally::get_singleton();
    if (kind == ItemKind::RALLY) {
        // Rally indexes are 8 bits wide. Without this limit the cast below would turn 256 into 0
        // and log the first point again.
        if (rally == nullptr || index > 255) {
            return 0;
        }
        return rally->pack_record(uint8_t(index), buf, buf_len);
    }
    if (kind == ItemKind::FENCE) {
        QV_Fence *fence = HK::fence();
        QV_PolyFenceItem item;
        if (fence == nullptr || !fence->polyfence().get_item(index, item)) {
            return 0;
        }
        const uint16_t total = fence->polyfence().num_stored_items();
        // The record holds total and index in one byte each, so both stop at 255 and do not wrap:
        // item 299 of 300 is logged as index 255 of 255. The item itself is still fetched with the
        // full index.
        return pack_fence_record(buf, buf_len, HK_HAL::micros64(),
                                 uint8_t(total > 255 ? 255 : total),
                                 uint8_t(index > 255 ? 255 : index), item);
    }
    const HK_Mission *mission = HK_Mission::get_singleton();
    if (kind != ItemKind::MISSION || mission == nullptr) {
        return 0;
    }
    HK_Mission::Mission_Command cmd;
    mavlink_mission_item_int_t item;
    // The order matters: the command is read from storage first, and the conversion fills item
    // from it only if that read succeeded. If either step fails, nothing is packed.
    if (!mission->read_cmd_from_storage(index, cmd) ||
        !HK_Mission::mission_cmd_to_mavlink_int(cmd, item)) {
        return 0;
    }
    return HK_Logger::pack_mission_cmd(buf, buf_len, HK_HAL::micros64(), mission->num_commands(),
                                       item);
}

void HK_LoggerBoardServices::ahrs_update()
{
    // Without an AHRS the request is dropped quietly.
    if (HK_AHRS *ahrs = HK_AHRS::get_singleton()) {
        ahrs->update(false);
    }
}
