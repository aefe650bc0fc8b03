/*
 * Assembles the ground vehicle from its parts and runs it: construct_common() wires the members
 * together, load_parameters() brings in stored values and defaults, and init_halvark() starts
 * drivers, links, log and controllers in an order that matters. From then on ahrs_update()
 * refreshes position, speed and controller inputs, update_current_mode() lets the driving mode act
 * on them, and set_servos() passes the result to the motors. These steps share their results
 * through members such as _current_loc, _ground_speed and _control_mode. Mode changes from the
 * pilot, the links and start-up meet in set_mode().
 */
#include "vehicle/Trakon.hpp"

#include "can/HK_DroneCAN.hpp"
#include "can/HK_PiccoloCAN.hpp"

#include "board_port/console_print.hpp"
#include "core/control/HK_ControlSupport.hpp"
#include "core/math/HK_Math.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/rc/HK_RCInputServices.hpp"
#include "storage/StorageManager.hpp"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

// Points at the vehicle built last: construct_common() sets it, and the destructor clears it only
// if it still names the instance being destroyed.
Trakon *Trakon::_trakon = nullptr;

// Serves both as the first status-text sink and as the front end's echo, so texts reach the
// console before and after the links start.
void Trakon::print_status_text(uint8_t severity, const char *text)
{
    hk_console_printf("GCS text (severity %u): %s\n", unsigned(severity), text);
}

namespace {

// How long the loop runs before its cost is read (emulated board only).
constexpr uint32_t LOOP_COST_AFTER_MS = 1000;

} // namespace

// Whether the board wants the main loop's cost on its console, and whether
// it carries its sensor chips; a board profile may say otherwise.
extern "C" bool hk_board_reports_loop_cost();
// Being weak, this default gives way at link time to a board profile's ordinary definition of the
// same name. With false, loop() skips the whole cost report.
extern "C" __attribute__((weak)) bool hk_board_reports_loop_cost()
{
    return false;
}
extern "C" bool hk_board_has_sensor_chips();
// Also replaceable by a board profile. If it answers false, setup() marks the chips absent, and
// the barometer, compass and inertial start-up and the AHRS update are then skipped.
extern "C" __attribute__((weak)) bool hk_board_has_sensor_chips()
{
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// One plain value of ParametersG2, with no flags: its name, its offset in the struct, its default,
// its index and its type.
#define G2_SCALAR(name, field, def, idx, type)                                                     \
    {                                                                                              \
        name, offsetof(Trakon::ParametersG2, field), {def}, 0, idx, type                           \
    }
// The number in each entry is its index, which is separate from its place in the table: DOCK has
// 54 but follows CIRC with 57. Entries with FLAG_POINTER are pointers in ParametersG2 to objects
// kept elsewhere, and construct_common() has to fill them in before the table is walked. A new
// entry needs an index that is not yet taken, and the HK_PARAM_NONE row must stay last.
const HK_Param::GroupInfo Trakon::g2_var_info[] = {
    {"STAT", offsetof(ParametersG2, stats), {HK_Stats::var_info}, 0, 1, HK_PARAM_GROUP},
    G2_SCALAR("SYSID_ENFORCE", sysid_enforce, 0.0f, 2, HK_PARAM_INT8),
    {"SERVO",
     offsetof(ParametersG2, srv),
     {SRV_Channels::var_info},
     HK_Param::FLAG_POINTER,
     3,
     HK_PARAM_GROUP},
    {"RC",
     offsetof(ParametersG2, rc_channels),
     {RC_Channels_Trakon::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     4,
     HK_PARAM_GROUP},
    {"MOT_",
     offsetof(ParametersG2, motors),
     {HK_MotorsUGV::var_info},
     HK_Param::FLAG_POINTER,
     8,
     HK_PARAM_GROUP},
    {"WENC",
     offsetof(ParametersG2, wheel_encoder),
     {HK_WheelEncoder::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     9,
     HK_PARAM_GROUP},
    {"ATC",
     offsetof(ParametersG2, attitude_control),
     {VT_AttitudeControl::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     10,
     HK_PARAM_GROUP},
    {"SRTL_",
     offsetof(ParametersG2, smart_rtl),
     {HK_SmartRTL::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     13,
     HK_PARAM_GROUP},
    {"FOLL",
     offsetof(ParametersG2, follow),
     {HK_Follow::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     23,
     HK_PARAM_GROUP},
    G2_SCALAR("TURN_RADIUS", turn_radius, 0.9f, 11, HK_PARAM_FLOAT),
    G2_SCALAR("ACRO_TURN_RATE", acro_turn_rate, 180.0f, 12, HK_PARAM_FLOAT),
    G2_SCALAR("RTL_SPEED", rtl_speed, 0.0f, 15, HK_PARAM_FLOAT),
    G2_SCALAR("FRAME_CLASS", frame_class, 1.0f, 16, HK_PARAM_INT8),
    {"AVOID_",
     offsetof(ParametersG2, avoid),
     {QV_Avoid::var_info},
     HK_Param::FLAG_POINTER,
     19,
     HK_PARAM_GROUP},
    G2_SCALAR("BAL_PITCH_MAX", bal_pitch_max, 10.0f, 21, HK_PARAM_FLOAT),
    G2_SCALAR("CRASH_ANGLE", crash_angle, 0.0f, 22, HK_PARAM_INT8),
    G2_SCALAR("FRAME_TYPE", frame_type, 0.0f, 24, HK_PARAM_INT8),
    G2_SCALAR("LOIT_TYPE", loit_type, 0.0f, 25, HK_PARAM_INT8),
    {"WRC",
     offsetof(ParametersG2, wheel_rate_control),
     {HK_WheelRateControl::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     27,
     HK_PARAM_GROUP},
    {"RALLY_",
     offsetof(ParametersG2, rally),
     {HK_Rally::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     28,
     HK_PARAM_GROUP},
    G2_SCALAR("SIMPLE_TYPE", simple_type, 0.0f, 29, HK_PARAM_INT8),
    G2_SCALAR("LOIT_RADIUS", loit_radius, 2.0f, 30, HK_PARAM_FLOAT),
    {"WNDVN_",
     offsetof(ParametersG2, windvane),
     {HK_WindVane::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     31,
     HK_PARAM_GROUP},
    G2_SCALAR("MIS_DONE_BEHAVE", mis_done_behave, 0.0f, 38, HK_PARAM_INT8),
    G2_SCALAR("BAL_PITCH_TRIM", bal_pitch_trim, 0.0f, 40, HK_PARAM_FLOAT),
    G2_SCALAR("STICK_MIXING", stick_mixing, 0.0f, 42, HK_PARAM_INT8),
    {"WP_",
     offsetof(ParametersG2, wp_nav),
     {VT_WPNav::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     43,
     HK_PARAM_GROUP},
    {"SAIL_",
     offsetof(ParametersG2, sailboat),
     {Sailboat::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     44,
     HK_PARAM_GROUP},
    G2_SCALAR("SPEED_MAX", speed_max, 0.0f, 46, HK_PARAM_FLOAT),
    G2_SCALAR("LOIT_SPEED_GAIN", loiter_speed_gain, 0.5f, 47, HK_PARAM_FLOAT),
    G2_SCALAR("FS_OPTIONS", fs_options, 0.0f, 48, HK_PARAM_INT32),
    {"PSC",
     offsetof(ParametersG2, pos_control),
     {VT_PosControl::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     51,
     HK_PARAM_GROUP},
    G2_SCALAR("GUID_OPTIONS", guided_options, 0.0f, 52, HK_PARAM_INT32),
    G2_SCALAR("MANUAL_OPTIONS", manual_options, 0.0f, 53, HK_PARAM_INT32),
    G2_SCALAR("MANUAL_STR_EXPO", manual_steering_expo, 0.0f, 55, HK_PARAM_FLOAT),
    G2_SCALAR("FS_GCS_TIMEOUT", fs_gcs_timeout, 5.0f, 56, HK_PARAM_FLOAT),
    {"CIRC",
     offsetof(ParametersG2, circle),
     {ModeCircle::Params::var_info},
     HK_Param::FLAG_POINTER,
     57,
     HK_PARAM_GROUP},
    {"DOCK",
     offsetof(ParametersG2, dock),
     {ModeDock::Params::var_info},
     HK_Param::FLAG_POINTER,
     54,
     HK_PARAM_GROUP},
    {"OA_",
     offsetof(ParametersG2, oa),
     {HK_OAPathPlanner::var_info},
     HK_Param::FLAG_POINTER,
     45,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef G2_SCALAR
#pragma GCC diagnostic pop

const int8_t Trakon::battery_failsafe_priorities[] = {5, 2, 1, 4, 3, 0, -1};

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Trakon::Trakon() : HK_Vehicle(_own_services, &_own_scheduler_sem)
{
    // Marks the vehicle that runs on its own services. setup() reads the flag before it installs
    // the process-wide text sink and parameter semaphores; a vehicle built on services handed in
    // leaves those as they are.
    _firmware = true;
    construct_common();
}

Trakon::Trakon(HK_VehicleServices &services, HK_HAL::Semaphore *scheduler_sem)
    : HK_Vehicle(services, scheduler_sem)
{
    construct_common();
}

Trakon::~Trakon()
{
    // A newer vehicle may have taken over the singleton, and its pointer must survive this one's
    // end.
    if (_trakon == this) {
        _trakon = nullptr;
    }
    // init_halvark() gave the filesystem a pointer to _param_files, a member that goes away with
    // this object, so the backend is withdrawn here.
    HK::FS().install_backend(HK_Filesystem::PARAM, nullptr);
}

// Connects the members by pointer, for both constructors. The pointers in _g2 come before
// setup_object_defaults() near the end, because that call works through g2_var_info, whose pointer
// entries lead to these objects.
void Trakon::construct_common()
{
    _trakon = this;
    _g2.srv = &outputs.srv;
    _g2.motors = &outputs.motors.params();
    _g2.circle = &mode_circle.params;
    _g2.dock = &mode_dock.params;
    precland.set_services(&precland_links);
    precland.register_singleton();
    _g2.avoid = &avoid;
    _g2.oa = &oa;
    _g2.rally.set_logger(&logger);
    _g2.smart_rtl.set_services(&smart_rtl_links);
    _g2.follow.set_services(&follow_links);
    _g2.follow.register_singleton();
    _g2.sailboat.set_services(&sailboat_links);
    // From here on, objects are set in pairs with the table that describes them. Both halves must
    // name the same class, as the table's offsets are applied to the object.
    esc_telem_params = &outputs.esc_telem.params();
    esc_telem_var_info = HK_ESC_Telem::var_info;
    vtx_params = &vtx.params();
    vtx_var_info = HK_VideoTX::Params::var_info;
    frsky_params = &gcs_front.frsky_parameters;
    frsky_var_info = HK_Frsky_Parameters::var_info;
    airspeed_params = &airspeed;
    airspeed_var_info = HK_Airspeed::var_info;
    visualodom_params = &visual_odom;
    visualodom_var_info = HK_VisualOdom::var_info;
    visual_odom.set_neighbours(&visual_odom_links);
    gcs_front.set_visual_odom(&visual_odom_links);
    fence_params = &fence;
    fence_var_info = QV_Fence::var_info;
    // The fence and the store that the links use for its transfers share one semaphore, so that
    // they lock against each other.
    fence.polyfence().set_semaphore(&_fence_semaphore);
    fence_gcs_store.set_semaphore(&_fence_semaphore);
    outputs.srv.set_passthrough_source(&_passthrough);
    HK_Param::setup_object_defaults(&_g2, g2_var_info);
    // The first serial port whose protocol is RC input goes to the RC
    // protocol front end.
    serial_manager.set_rc_uart_sink([](HK_HAL::UARTDriver *uart) { HK::RC().add_uart(uart); });
    rc_channels.set_aux_targets(&_aux_targets);
}

// ---------------------------------------------------------------------------
// HAL callbacks
// ---------------------------------------------------------------------------

void Trakon::setup()
{
    // All of this comes before HK_Vehicle::setup(), so that whatever the base class starts already
    // finds the text sink and the parameter semaphores in place.
    if (_firmware) {
        if (!hk_board_has_sensor_chips()) {
            set_sensor_chips_absent();
        }
        HK_HAL::StatusTextSink::set(print_status_text);
        // Each queued text is also one console line (the front end installs
        // the status-text sink when it starts).
        gcs_front.set_text_echo(print_status_text);
        HK_Param::set_semaphore(&_param_semaphore);
        HK_Param::set_write_semaphore(&_param_write_semaphore);
    }
    HK_Vehicle::setup();
}

void Trakon::loop()
{
    HK_Vehicle::loop();
    // Finished only after a whole pass of the loop has returned, which shows that the main loop is
    // running again.
    if (_lockup_disarm_pending) {
        finish_lockup_disarm();
    }
    if (_loop_cost_reported || !hk_board_reports_loop_cost()) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // 0 means that measuring has not begun. This pass only starts the statistics; the report
    // follows once, on the first pass at least LOOP_COST_AFTER_MS later.
    if (_loop_cost_start_ms == 0) {
        _loop_cost_start_ms = now_ms;
        scheduler.start_task_statistics();
        return;
    }
    if (now_ms - _loop_cost_start_ms < LOOP_COST_AFTER_MS) {
        return;
    }
    const uint32_t period_us = scheduler.loop_period_us();
    // The load is a fraction of the period. With 0.25 and 2500 us the line reads 625 us of 2500
    // us, 250 per mille; adding 0.5 rounds to the nearest whole number instead of cutting off.
    const float load = scheduler.load_average();
    // On a line of its own: MAVLink frames share the console.
    hk_console_printf("\nMain loop: %u us of %u us per loop (load %u per mille, %u Hz)\n",
                      unsigned(load * float(period_us) + 0.5f), unsigned(period_us),
                      unsigned(load * 1000.0f + 0.5f), unsigned(scheduler.loop_rate_hz()));
    // The driving mode's own step, which has a budget of its own.
    uint32_t mode_us = 0, mode_runs = 0;
    if (scheduler.task_time("update_current_mode", mode_us, mode_runs) && mode_runs > 0) {
        hk_console_printf("Task update_current_mode: %lu us in %lu runs (%s)\n",
                          static_cast<unsigned long>(mode_us),
                          static_cast<unsigned long>(mode_runs), _control_mode->name4());
    }
    _loop_cost_reported = true;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

void Trakon::load_defaults_file()
{
    // Takes the board's defaults file in one piece. A missing, empty or oversized file, a failed
    // allocation or a short read leaves the defaults as they were, without a message.
    const char *path = hal.util != nullptr ? hal.util->get_custom_defaults_file() : nullptr;
    struct stat st {};
    if (path == nullptr || HK::FS().stat(path, &st) != 0 || st.st_size <= 0 ||
        uint32_t(st.st_size) > MAX_DEFAULTS_FILE_BYTES) {
        return;
    }
    // The buffer has one byte more than the file and is zeroed, so the text always ends in a NUL,
    // although the loader is given the length without it.
    const uint32_t size = uint32_t(st.st_size);
    // The overrides keep values, not the text: the copy goes once loaded.
    char *text = new (std::nothrow) char[size + 1]();
    if (text == nullptr) {
        return;
    }
    const int fd = HK::FS().open(path, O_RDONLY);
    int32_t got = 0;
    if (fd >= 0) {
        got = HK::FS().read(fd, text, size);
        HK::FS().close(fd);
    }
    // A partly read file is dropped whole, since its last line could hold a cut-off value. A
    // failed open ends here too: got is still 0 and size is at least 1.
    if (got == int32_t(size)) {
        // Not the last pass: the backends' groups appear at their init.
        HK_Param::load_param_defaults(text, int32_t(size), false);
    }
    delete[] text;
}

// Each row gives the old storage key, the element under that key, the type it was stored as and
// the parameter that takes the value now. Key 136 held many values, so its rows differ in the
// element.
void Trakon::convert_old_parameters()
{
    // Values older firmware kept under other keys.
    static const HK_Param::ConversionInfo conversions[] = {
        {140, 0, HK_PARAM_INT8, "BATT_MONITOR"},       {21, 0, HK_PARAM_INT8, "BATT_VOLT_PIN"},
        {22, 0, HK_PARAM_INT8, "BATT_CURR_PIN"},       {141, 0, HK_PARAM_FLOAT, "BATT_VOLT_MULT"},
        {142, 0, HK_PARAM_FLOAT, "BATT_AMP_PERVOLT"},  {144, 0, HK_PARAM_INT32, "BATT_CAPACITY"},
        {42, 0, HK_PARAM_INT16, "SERIAL0_BAUD"},       {43, 0, HK_PARAM_INT16, "SERIAL1_BAUD"},
        {44, 0, HK_PARAM_INT16, "SERIAL2_BAUD"},       {170, 0, HK_PARAM_INT8, "MOT_THR_MIN"},
        {171, 0, HK_PARAM_INT8, "MOT_THR_MAX"},        {130, 0, HK_PARAM_INT8, "COMPASS_ENABLE"},
        {222, 0, HK_PARAM_FLOAT, "WP_RADIUS"},         {136, 299, HK_PARAM_INT16, "WP_PIVOT_ANGLE"},
        {136, 363, HK_PARAM_INT16, "WP_PIVOT_RATE"},   {136, 491, HK_PARAM_FLOAT, "WP_PIVOT_DELAY"},
        {136, 32, HK_PARAM_FLOAT, "SAIL_ANGLE_MIN"},   {136, 33, HK_PARAM_FLOAT, "SAIL_ANGLE_MAX"},
        {136, 34, HK_PARAM_FLOAT, "SAIL_ANGLE_IDEAL"}, {136, 35, HK_PARAM_FLOAT, "SAIL_HEEL_MAX"},
        {136, 36, HK_PARAM_FLOAT, "SAIL_NO_GO_ANGLE"}, {100, 2, HK_PARAM_INT16, "ARMING_CHECK"},
        {159, 0, HK_PARAM_FLOAT, "ATC_TURN_MAX_G"},    {136, 82, HK_PARAM_INT8, "PRX1_TYPE"},
        {136, 146, HK_PARAM_INT8, "PRX1_ORIENT"},      {136, 210, HK_PARAM_INT16, "PRX1_YAW_CORR"},
        {136, 274, HK_PARAM_INT16, "PRX1_IGN_ANG1"},   {136, 338, HK_PARAM_INT8, "PRX1_IGN_WID1"},
        {136, 402, HK_PARAM_INT16, "PRX1_IGN_ANG2"},   {136, 466, HK_PARAM_INT8, "PRX1_IGN_WID2"},
        {136, 530, HK_PARAM_INT16, "PRX1_IGN_ANG3"},   {136, 594, HK_PARAM_INT8, "PRX1_IGN_WID3"},
        {136, 658, HK_PARAM_INT16, "PRX1_IGN_ANG4"},   {136, 722, HK_PARAM_INT8, "PRX1_IGN_WID4"},
        {136, 1234, HK_PARAM_FLOAT, "PRX1_MIN"},       {136, 1298, HK_PARAM_FLOAT, "PRX1_MAX"},
    };
    // The count is passed as a uint8_t, so the table can hold at most 255 rows.
    HK_Param::convert_old_parameters(conversions,
                                     uint8_t(sizeof(conversions) / sizeof(conversions[0])));
}

void Trakon::load_parameters()
{
    // A store that is already set is kept. One must exist before the next step, which reads the
    // format version from it.
    if (StorageManager::store() == nullptr) {
        StorageManager::set_store(hal.storage, hal.console);
    }
    // Both a missing version and a different one end in a full erase, so blank storage on a first
    // start takes this path as well.
    if (!g.format_version.load() || g.format_version.get() != PARAM_FORMAT_VERSION) {
        if (hal.console != nullptr) {
            hal.console->printf("Firmware change: erasing EEPROM...\n");
        }
        StorageManager::erase();
        HK_Param::erase_all();
        // Queued for the io thread, forced: the version becomes this
        // parameter's default below, and a value at its default is not
        // stored otherwise.
        g.format_version.set(PARAM_FORMAT_VERSION);
        g.format_version.save(true);
        if (hal.console != nullptr) {
            hal.console->printf("done.\n");
        }
    }
    g.format_version.set_default(PARAM_FORMAT_VERSION);
    const uint32_t before_us = HK_HAL::micros();
    // Default output functions below the stored values.
    outputs.set_default_functions();
    // Runs after the default output functions are set, so that stored values have the last word
    // over them.
    if (!HK_Param::load_all() && hal.console != nullptr) {
        hal.console->printf("Parameter list has no end marker\n");
    }
    convert_old_parameters();
    load_defaults_file();
    // Drops a count taken before the stored values, conversions and file defaults were in.
    HK_Param::invalidate_count();
    // Ground-vehicle parameters are shown.
    HK_Param::set_frame_type_flags(2);
    // The order of these two blocks counts: on a balance bot that is also a sailboat, the crash
    // angle's default is first 30 and then 0.
    if (is_balancebot()) {
        _g2.crash_angle.set_default(30);
    }
    // A sailboat heels: no crash check by angle; it loiters sailing on.
    if (_g2.sailboat.enabled()) {
        _g2.crash_angle.set_default(0);
        _g2.loit_type.set_default(1);
    }
    if (hal.console != nullptr) {
        hal.console->printf("load_all took %uus\n", unsigned(HK_HAL::micros() - before_us));
    }
    // Old channel-7 option: its stored number picks RC7_OPTION's default.
    static const HK_Param::ConversionInfo ch7_info = {155, 0, HK_PARAM_INT8, nullptr};
    HK_Int8 old_ch7;
    // The range check matches the thirteen entries of the table. An old value of 2 gives option
    // 50, cruise learning, and 9 gives 4, RTL; any value outside 0 to 12 leaves RC7_OPTION alone.
    if (HK_Param::find_old_parameter(&ch7_info, &old_ch7) && old_ch7.get() >= 0 &&
        old_ch7.get() <= 12) {
        static const int16_t ch7_options[] = {0, 7, 50, 41, 51, 52, 53, 54, 16, 4, 42, 55, 56};
        hk_var_type type;
        if (HK_Param *p = HK_Param::find("RC7_OPTION", &type)) {
            // find() returns the base type, so the reported type has to be checked before the
            // cast.
            if (type == HK_PARAM_INT16) {
                static_cast<HK_Int16 *>(p)->set_default(ch7_options[old_ch7.get()]);
            }
        }
    }
    // The ATC_ filter and feed-forward values older firmware stored in
    // the second block (found by name once the controller is hosted).
    static const HK_Param::ConversionInfo atc_conversions[] = {
        {136, 24650, HK_PARAM_FLOAT, "ATC_STR_RAT_FLTE"},
        {136, 28746, HK_PARAM_FLOAT, "ATC_STR_RAT_FF"},
        {136, 24714, HK_PARAM_FLOAT, "ATC_SPEED_FLTE"},
        {136, 28810, HK_PARAM_FLOAT, "ATC_SPEED_FF"},
        {136, 25226, HK_PARAM_FLOAT, "ATC_BAL_FLTE"},
        {136, 29322, HK_PARAM_FLOAT, "ATC_BAL_FF"},
        {136, 25354, HK_PARAM_FLOAT, "ATC_SAIL_FLTE"},
        {136, 29450, HK_PARAM_FLOAT, "ATC_SAIL_FF"},
    };
    HK_Param::convert_old_parameters(atc_conversions,
                                     uint8_t(sizeof(atc_conversions) / sizeof(atc_conversions[0])));
    board_config._safety_option.set_default(7);
    // Collaborators of the outputs and relays, before the board's drivers
    // start.
    outputs.install(hal.rcout, hal.console, hal.gpio);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void Trakon::init_halvark()
{
    // The filters' and controllers' clock.
    HK_ControlSupport::set_millis_source(HK_HAL::millis);
    // The "@PARAM/" files of the filesystem.
    HK::FS().install_backend(HK_Filesystem::PARAM, &_param_files);
    missions.install_files();
    // The lists the links transfer; no fence store on this vehicle yet.
    gcs_front.set_mission_store(&missions.gcs_store);
    gcs_front.set_rally_store(&rally_gcs_store);
    gcs_front.set_fence_store(&fence_gcs_store);
    stats.init();
    board_config.init();
    // Comes before the driver lookup below, so that drivers started with the CAN manager are
    // found. With neither driver present no hook is set.
    can_mgr.init();
    // The CAN actuator drivers (PiccoloCAN, the DroneCAN node's ESC and
    // actuator commands) take each cycle's pulses in the output push; one
    // bus may run each, so the hook serves both.
    if (HK_PiccoloCAN::get_pcan(0) != nullptr || HK_DroneCAN::get_dronecan(0) != nullptr) {
        outputs.srv.set_can_push_hook(FUNCTOR_BIND_MEMBER(&Trakon::push_can_outputs, void));
    }
    notify.init();
    // The SBUS repeat finds its port and reads the output pulses.
    outputs.srv.sbus_out().set_sources(
        [] {
            // Neither function captures anything; they look up the serial manager and the servo
            // outputs at each call. Without a serial manager there is no port, and without outputs
            // each value is 0.
            HK_SerialManager *sm = HK::serialmanager();
            return sm != nullptr ? sm->find_serial(HK_SerialManager::SerialProtocol_Sbus1, 0)
                                 : nullptr;
        },
        [](uint16_t values[HK_SBusOut::NUM_VALUES]) {
            SRV_Channels *srv = HK::srv();
            for (uint8_t i = 0; i < HK_SBusOut::NUM_VALUES; i++) {
                values[i] = srv != nullptr ? srv->channel(i).get_output_pwm() : 0;
            }
        });
    // After the board configuration has started the RC input driver.
    rc_channels.set_receiver(hal.rcin);
    // Needs _control_mode to point at a mode already. Later changes are announced by set_mode().
    notify_mode(*_control_mode);
    init_battery_rpm_wheels();
    rssi.init();
    windvane.set_neighbours(&windvane_links);
    windvane.init(serial_manager);
    init_baro();
    init_rangefinder();
    // Before the log starts, so the receivers' settings are in its dump.
    init_gps();
    optflow.set_neighbours(&optflow_links);
    optflow.init(MASK_LOG_OPTFLOW);
    ahrs_sensors.set_optical_flow(&optflow);
    gcs_front.setup_uarts();
    // The ESC passthrough's link, before the outputs start.
    _escpass_links.attach();
    // The buttons report their changes on the links.
    button_board.set_report_hook(&GCS::send_button_change);
    // Registered before logger.Init(), so that the writer is in place by the time a log can start.
    logger.setVehicle_Startup_Writer(
        FUNCTOR_BIND_MEMBER(&Trakon::Log_Write_Vehicle_Startup_Messages, void));
    (void)logger.Init(log_structure, log_structure_count);
    init_compass();
    startup_baro_ground();
    // The SmartRTL path's buffers and its I/O-thread clean-up.
    smart_rtl.init();
    // The planners OA_TYPE names and the "avoidance" thread.
    oa.init();
    ins.set_log_raw_bit(MASK_LOG_IMU_RAW);
    init_rc_in();
    // The mixer for FRAME_TYPE, the function table, then the relays.
    outputs.init(uint8_t(_g2.frame_type < 0 ? 0 : _g2.frame_type));
    cameras.camera.init();
    // The landing target's sensor and lag ring for the 400 Hz task.
    precland.init(400);
    wheel_encoder.init();
    ahrs_sensors.set_wheel_encoder(&wheel_encoder);
    sailboat.init();
    hal.scheduler->register_timer_failsafe(failsafe_check_static, 1000);
    startup_ground();
    // A stored number that matches no mode falls back to the initialising mode. If the chosen mode
    // refuses entry, the vehicle simply stays in the mode that startup_ground() gave it.
    Mode *initial = mode_from_mode_num(Mode::Number(uint8_t(g.initial_mode.get())));
    (void)set_mode(initial != nullptr ? *initial : mode_initializing, ModeReason::INITIALISED);
    // Old option numbers are replaced before the channels start: 41 becomes 153, and 5 becomes
    // 155, the steering trim. The old channel-7 table in load_parameters() can still hand out 41,
    // so this has to come after it.
    rc_channels.convert_options(41, 153);
    rc_channels.convert_options(5, 155);
    rc_channels.init();
    if (is_boat()) {
        _g2.mis_done_behave.set_default(1);
    }
    // Set last, so that code testing the flag sees it only once everything above has run.
    _initialised = true;
}

void Trakon::startup_ground()
{
    (void)set_mode(mode_initializing, ModeReason::INITIALISED);
    missions.mission.init();
    // Both branches give the scheduler the source that paces its loop: a plain timer without
    // sensor chips, the inertial sensors with them. For the timer, a rate of 400 Hz makes a period
    // of 2500 us.
    if (_sensor_chips_absent) {
        _period_source.period_us = 1000000U / scheduler.loop_rate_hz();
        scheduler.set_sample_source(&_period_source);
    } else {
        startup_ins_ground();
    }
}

void Trakon::PeriodSource::wait_for_sample()
{
    const uint32_t now_us = HK_HAL::micros();
    // Signed: a loop that starts before its time is ahead, not overrun.
    const int32_t late_us = int32_t(now_us - next_us);
    // With a period of 2500 and next_us at 10000, a call at 9000 waits 1000 us, and one at 11000
    // returns at once; both move next_us to 12500, so small delays are made up. A call at 13000 is
    // more than a period late and starts afresh at 15500, instead of running a burst of loops to
    // catch up.
    if (next_us == 0 || late_us > int32_t(period_us)) {
        next_us = now_us + period_us; // the first loop, or one that overran
        return;
    }
    if (late_us < 0) {
        const uint32_t ahead_us = uint32_t(-late_us);
        // The delay takes 16 bits. Without the limit a longer wait would wrap round to a short
        // one.
        hal.scheduler->delay_microseconds(uint16_t(ahead_us > 65535U ? 65535U : ahead_us));
    }
    next_us += period_us;
}

void Trakon::init_baro()
{
    if (_sensor_chips_absent) {
        return;
    }
    baro.set_neighbours(&ahrs);
    baro.init();
}

// Kept apart from init_baro() because init_halvark() calls it later, once the logger is
// initialised.
void Trakon::startup_baro_ground()
{
    if (_sensor_chips_absent) {
        return;
    }
    baro.set_log_baro_bit(int32_t(MASK_LOG_BARO));
    baro.calibrate(true);
}

void Trakon::AhrsServices::send_home_and_origin()
{
    // The pointer is filled in by startup_ins_ground(); a call before that sends nothing.
    if (gcs != nullptr) {
        gcs->send_message(MSG_HOME);
        gcs->send_message(MSG_ORIGIN);
    }
}

// The links receive the logger and the AHRS first, so that they are complete when gps.init()
// starts the receivers.
void Trakon::init_gps()
{
    _gps_links.set_logger(&logger);
    _gps_links.set_ahrs(&ahrs);
    ahrs_sensors.set_gps(&gps);
    gps.set_neighbours(&_gps_links);
    gps.set_log_gps_bit(int32_t(MASK_LOG_GPS));
    gps.init(serial_manager);
}

void Trakon::init_rangefinder()
{
    rangefinder.set_log_rfnd_bit(int32_t(MASK_LOG_RANGEFINDER));
    // Given before init(), so that the hub is there while the sensors are being set up.
    rangefinder.set_can_hub(&rangefinder_can_hub);
    rangefinder.init(ROTATION_NONE);
    ahrs_sensors.set_rangefinder(&rangefinder);
}

// Without sensor chips the AHRS is not given a compass either. The links know the AHRS before the
// compass knows the links.
void Trakon::init_compass()
{
    if (_sensor_chips_absent) {
        return;
    }
    compass_links.set_ahrs(&ahrs);
    ahrs_sensors.set_compass(&compass);
    compass.set_neighbours(&compass_links);
    compass.set_log_bit(int32_t(MASK_LOG_COMPASS));
    compass.init();
}

void Trakon::update_compass()
{
    (void)compass.read();
}

void Trakon::compass_save()
{
    compass.periodic_save();
}

void Trakon::init_battery_rpm_wheels()
{
    battery.set_neighbours(&sensor_links);
    battery.init();
    rpm_sensor.set_neighbours(&sensor_links);
    rpm_sensor.init();
}

// Reached only with sensor chips. The AHRS gets its sensors, sources and services before its own
// init(), and the inertial sensors learn the loop rate at theirs. Only when they are running do
// they become the scheduler's pace, and the closing reset() comes after all of that.
void Trakon::startup_ins_ground()
{
    HK_HAL::Semaphore *sems[HK_InertialSensor::MAX_BACKENDS];
    for (uint8_t i = 0; i < HK_InertialSensor::MAX_BACKENDS; i++) {
        sems[i] = &_ins_semaphores[i];
    }
    ins.set_backend_semaphores(sems);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "%s", INS_START_TEXT);
    // The delay callback keeps the links serviced meanwhile.
    hal.scheduler->delay(100);
    ins.set_neighbours(&ahrs);
    HK::dal().set_sensors(&ahrs_sensors);
    HK::dal().set_sources(&ahrs);
    _ahrs_services.gcs = &gcs_front;
    ahrs.set_services(&_ahrs_services);
    ahrs.init();
    ahrs.set_fly_forward(true);
    ahrs.set_vehicle_class(HK_AHRS::VEHICLE_GROUND);
    ins.init(scheduler.loop_rate_hz());
    scheduler.set_sample_source(&ins);
    ahrs.reset();
}

void Trakon::get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                                 uint32_t &log_bit)
{
    tasks = _tasks;
    task_count = NUM_TASKS;
    log_bit = MASK_LOG_PM_TASKS;
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

void Trakon::ahrs_update()
{
    // Armed state and fly-forward come first, because the AHRS update below should work with this
    // pass's values. Position, speed, controller inputs and log records follow it, so that they
    // use the fresh estimate.
    arming.update_soft_armed();
    update_ahrs_flyforward();
    if (!_sensor_chips_absent) {
        // The AHRS runs the inertial update.
        ahrs.set_fly_forward(_flyforward);
        ahrs.update(false);
    }
    _position_ok = ahrs_get_location(_current_loc);
    // Tried again on each pass until a home is set. It is left unlocked, so update_home() can
    // still move it while the vehicle is disarmed.
    if (!ahrs_home_is_set()) {
        (void)set_home_to_current_location(false);
    }
    float vn = 0.0f;
    float ve = 0.0f;
    const bool have_velocity = ahrs_velocity_ne(vn, ve);
    // Without a velocity the last ground speed stays. With 3 m/s north and 4 m/s east it becomes 5
    // m/s.
    if (have_velocity) {
        _ground_speed = sqrtf(vn * vn + ve * ve);
    }
    // The controllers' view of the estimate (a board without the sensor
    // chips runs no estimate: no attitude, no speed).
    if (!_sensor_chips_absent) {
        update_control_inputs(have_velocity, vn, ve);
    }
    if (!_sensor_chips_absent && should_log(MASK_LOG_ATTITUDE_FAST)) {
        Log_Write_Attitude();
    }
    if (!_sensor_chips_absent && should_log(MASK_LOG_VIDEO_STABILISATION)) {
        ahrs.write_video_stabilisation();
    }
    if (!_sensor_chips_absent && should_log(MASK_LOG_IMU)) {
        ins.Write_IMU();
    }
}

// Decides whether the AHRS may assume that the vehicle moves along its nose. That takes more than
// two seconds of unbroken forward drive; a single pass without it starts the count again. Boats do
// not get the assumption at all.
void Trakon::update_ahrs_flyforward()
{
    if (is_boat()) {
        _flyforward = false;
        return;
    }
    const float throttle = motors.get_throttle();
    float cruise_half = 0.5f * float(g.throttle_cruise.get());
    // Half the cruise throttle, but at most 15: a cruise of 20 gives 10, a cruise of 50 gives 15.
    // Below that, any positive throttle still counts while speed control is active and wants more
    // than 0.5. Reverse throttle is negative and fails both tests.
    const float threshold = cruise_half < 15.0f ? cruise_half : 15.0f;
    const bool moving =
        throttle > threshold || (throttle >= 1.1920929e-7f && control.speed_control_active() &&
                                 control.get_desired_speed() > 0.5f);
    if (!moving) {
        _flyforward_start_ms = 0;
        _flyforward = false;
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (_flyforward_start_ms == 0) {
        // 0 is reserved for not moving, so a clock that happens to read 0 is stored as 1.
        _flyforward_start_ms = now_ms == 0 ? 1 : now_ms;
    }
    _flyforward = now_ms - _flyforward_start_ms > 2000;
}

// Called from the output push through the hook that init_halvark() installs. Each driver is looked
// up every time and passed over if it is absent.
void Trakon::push_can_outputs()
{
    if (HK_PiccoloCAN *pcan = HK_PiccoloCAN::get_pcan(0)) {
        pcan->update();
    }
    if (HK_DroneCAN *dcan = HK_DroneCAN::get_dronecan(0)) {
        dcan->SRV_push_servos();
    }
}

void Trakon::update_current_mode()
{
    // While the outputs are stopped, the controllers' corrections have no effect and their
    // integrators would wind up. They are relaxed before the mode's update runs the controllers.
    if (outputs.srv.get_emergency_stop()) {
        control.relax_I();
    }
    _control_mode->update();
}

void Trakon::set_servos()
{
    // A running motor test owns the outputs. Going on to motors.output() would overwrite its
    // commands in the same pass.
    if (_motor_test.running) {
        motor_test_output();
        return;
    }
    float speed = 0.0f;
    // Without a speed estimate the motors are told 0, whatever the call left in the variable.
    if (!control.get_forward_speed(speed)) {
        speed = 0.0f;
    }
    // The fallback of 0.02 s keeps a zero time step away from the output code.
    const float dt = loop_period_s() > 0.0f ? loop_period_s() : 0.02f;
    motors.output(arming.is_armed(), speed, dt);
}

void Trakon::update_wheel_encoder()
{
    if (wheel_encoder.num_sensors() == 0) {
        return;
    }
    wheel_encoder.update();
    // One wheel's angle change per pass, the wheels in turn, to the
    // estimator's wheel odometry.
    const uint32_t now_ms = HK_HAL::millis();
    const uint8_t count = wheel_encoder.num_sensors();
    // The first pass only records where each wheel stands. Otherwise the first change sent would
    // be the whole angle turned since the encoder started.
    if (!_wheel_seeded) {
        for (uint8_t i = 0; i < count && i < HK_WheelEncoder::MAX_INSTANCES; i++) {
            _wheel_last_angle_rad[i] = wheel_encoder.get_delta_angle(i);
            _wheel_last_ms[i] = wheel_encoder.get_last_reading_ms(i);
        }
        _wheel_seeded = true;
    } else {
        // With two wheels the index goes 1, 0, 1, 0, so each is served every second pass. The
        // early return for no sensors also keeps count from being 0 here.
        _wheel_index = uint8_t((_wheel_index + 1) % count);
        const uint8_t i = _wheel_index;
        const float angle_rad = wheel_encoder.get_delta_angle(i);
        // Despite its name, get_delta_angle() is used as a running total: the change is the
        // difference from this wheel's own last turn, so no rotation is lost while the other
        // wheels are served.
        const float delta_rad = angle_rad - _wheel_last_angle_rad[i];
        _wheel_last_angle_rad[i] = angle_rad;
        uint32_t reading_ms = wheel_encoder.get_last_reading_ms(i);
        uint32_t dt_ms = reading_ms - _wheel_last_ms[i];
        // Readings at 1000 and 1040 ms give 40 ms, sent as 0.04 s. If the reading is not new, or
        // more than 100 ms lie between, the present time is used instead, so that a still wheel is
        // reported as no movement over real time.
        if (dt_ms == 0 || dt_ms > 100) {
            reading_ms = now_ms;
            dt_ms = reading_ms - _wheel_last_ms[i];
        }
        _wheel_last_ms[i] = reading_ms;
        ahrs.writeWheelOdom(delta_rad, float(dt_ms) * 0.001f, reading_ms,
                            wheel_encoder.get_pos_offset(i), wheel_encoder.get_wheel_radius(i));
    }
    if (should_log(MASK_LOG_WHEELENC)) {
        wheel_encoder.Log_Write();
    }
}

void Trakon::update_logging1()
{
    // Skipped while fast attitude logging is on, as ahrs_update() then writes the same record more
    // often.
    if (!_sensor_chips_absent && should_log(MASK_LOG_ATTITUDE_MED) &&
        !should_log(MASK_LOG_ATTITUDE_FAST)) {
        Log_Write_Attitude();
    }
    if (should_log(MASK_LOG_THR)) {
        Log_Write_Throttle();
    }
    if (should_log(MASK_LOG_NTUN)) {
        Log_Write_Nav_Tuning();
        if (pos_control.is_active()) {
            pos_control.write_log(logger);
        }
    }
}

void Trakon::update_logging2()
{
    if (should_log(MASK_LOG_STEERING)) {
        Log_Write_Steering();
    }
    if (should_log(MASK_LOG_RC)) {
        rc_channels.write_rcin_records();
        outputs.log_outputs(logger);
        if (rssi.enabled()) {
            logger.Write_RSSI(rssi.read_receiver_rssi(), float(rssi.read_receiver_link_quality()));
        }
    }
    if (!_sensor_chips_absent && should_log(MASK_LOG_IMU)) {
        ins.Write_Vibration();
    }
}

void Trakon::one_second_loop()
{
    set_control_channels();
    outputs.enable_aux_servos();
    outputs.srv.blheli().update();
    // Notification: the pre-arm result, armed and soft-armed states.
    HK_Notify::flags.pre_arm_check = arming.pre_arm_checks(false);
    HK_Notify::flags.pre_arm_gps_check = true;
    HK_Notify::flags.armed = arming.is_armed();
    HK_Notify::flags.soft_armed = hal.util != nullptr && hal.util->get_soft_armed();
    const bool soft_armed = hal.util != nullptr && hal.util->get_soft_armed();
    // Home follows the vehicle only while it is disarmed; once armed it stays as the point to
    // return to.
    if (!soft_armed) {
        update_home();
    }
    // The likely-flying flag follows the armed state.
    set_likely_flying(soft_armed);
    // Only the step from disarmed to armed takes the time. As the state is sampled once per call,
    // the stamp can be later than the arming itself by up to the time between calls.
    if (soft_armed && !_last_soft_armed) {
        _arm_time_ms = HK_HAL::millis();
    }
    _last_soft_armed = soft_armed;
    // Uses the measured loop rate, not the configured one, so the filter stays tuned when the loop
    // runs slow.
    wheel_rate_control.set_notch_sample_rate(scheduler.perf_info.get_filtered_loop_rate_hz());
    // The navigators' turning radius, 0 where the vehicle can pivot.
    pos_control.set_turn_params(_g2.turn_radius.get(), motors.have_skid_steering());
    wp_nav.set_turn_params(_g2.turn_radius.get(), motors.have_skid_steering());
}

void Trakon::stats_update()
{
    stats.set_flying(motors.active());
    stats.update();
}

// ---------------------------------------------------------------------------
// Modes
// ---------------------------------------------------------------------------

Mode *Trakon::mode_from_mode_num(Mode::Number number)
{
    switch (number) {
    case Mode::Number::MANUAL:
        return &mode_manual;
    case Mode::Number::ACRO:
        return &mode_acro;
    case Mode::Number::STEERING:
        return &mode_steering;
    case Mode::Number::HOLD:
        return &mode_hold;
    case Mode::Number::LOITER:
        return &mode_loiter;
    case Mode::Number::FOLLOW:
        return &mode_follow;
    case Mode::Number::SIMPLE:
        return &mode_simple;
    case Mode::Number::DOCK:
        return &mode_dock;
    case Mode::Number::CIRCLE:
        return &mode_circle;
    case Mode::Number::AUTO:
        return &mode_auto;
    case Mode::Number::RTL:
        return &mode_rtl;
    case Mode::Number::SMART_RTL:
        return &mode_smartrtl;
    case Mode::Number::GUIDED:
        return &mode_guided;
    case Mode::Number::INITIALISING:
        return &mode_initializing;
    }
    // Numbers arrive cast from parameters, RC and links and may fit no mode. Callers have to
    // handle null: set_mode() reports it, and init_halvark() falls back to the initialising mode.
    return nullptr;
}

bool Trakon::gcs_mode_enabled(Mode::Number number) const
{
    static const uint8_t mode_list[] = {0, 1, 3, 5, 6, 7, 9, 10, 11, 12, 15, 8};
    return !block_GCS_mode_change(uint8_t(number), mode_list, uint8_t(sizeof(mode_list)));
}

bool Trakon::set_mode(Mode &new_mode, ModeReason reason)
{
    // Choosing the current mode again succeeds without leaving or re-entering it, and without a
    // log record or heartbeat.
    if (_control_mode == &new_mode) {
        return true;
    }
    if (reason == ModeReason::GCS_COMMAND && !gcs_mode_enabled(new_mode.mode_number())) {
        send_text_f(5, "Mode change to %s denied, GCS entry disabled (FLTMODE_GCSBLOCK)",
                    new_mode.name4());
        return false;
    }
    // The new mode is entered before the old one is left. If enter() refuses, nothing has been
    // changed and the old mode goes on running; the error record carries the number of the mode
    // that failed.
    Mode &old_mode = *_control_mode;
    if (!new_mode.enter()) {
        logger.Write_Error(LogErrorSubsystem::FLIGHT_MODE,
                           LogErrorCode(uint8_t(new_mode.mode_number())));
        send_text_f(4, "Flight mode change failed");
        return false;
    }
    _control_mode = &new_mode;
    cameras.camera.set_is_auto_mode(&new_mode == &mode_auto);
    // A person changing the mode (pilot or ground station) starts the
    // fence's manual recovery; a failsafe's change does not.
    if (reason == ModeReason::RC_COMMAND || reason == ModeReason::GCS_COMMAND) {
        fence.manual_recovery_start();
    }
    // By now _control_mode already names the new mode, so an exit() that asks for the current mode
    // does not find its own.
    old_mode.exit();
    _mode_reason = uint8_t(reason);
    logger.Write_Mode(uint8_t(new_mode.mode_number()), _mode_reason);
    gcs_front.send_message(MSG_HEARTBEAT);
    notify_mode(new_mode);
    return true;
}

bool Trakon::set_mode(Mode::Number number, ModeReason reason)
{
    Mode *mode = mode_from_mode_num(number);
    // A number without a mode is reported and refused here, before the other overload needs a mode
    // to work with. The uint8_t overload below casts without a check and relies on this.
    if (mode == nullptr) {
        notify_no_such_mode(uint8_t(number));
        return false;
    }
    return set_mode(*mode, reason);
}

bool Trakon::set_mode(uint8_t mode, ModeReason reason)
{
    return set_mode(Mode::Number(mode), reason);
}

void Trakon::notify_mode(const Mode &mode)
{
    HK_Notify::flags.autopilot_mode = mode.is_autopilot_mode();
    HK_Notify::flags.flight_mode = uint8_t(mode.mode_number());
    notify.set_flight_mode_str(mode.name4());
}

// Like the two getters after it, this answers only in autopilot modes. Otherwise it returns false
// and leaves the output untouched, so callers must test the result.
bool Trakon::get_wp_distance_m(float &distance_m) const
{
    if (!_control_mode->is_autopilot_mode()) {
        return false;
    }
    distance_m = _control_mode->get_distance_to_destination();
    return true;
}

bool Trakon::get_wp_bearing_deg(float &bearing_deg) const
{
    if (!_control_mode->is_autopilot_mode()) {
        return false;
    }
    bearing_deg = _control_mode->wp_bearing();
    return true;
}

bool Trakon::get_wp_crosstrack_error_m(float &xtrack_m) const
{
    if (!_control_mode->is_autopilot_mode()) {
        return false;
    }
    xtrack_m = _control_mode->crosstrack_error();
    return true;
}

// ---------------------------------------------------------------------------
// Home
// ---------------------------------------------------------------------------

bool Trakon::set_home(const Location &loc, bool lock)
{
    // If the AHRS refuses the location, nothing is locked, stored or announced. Latitude and
    // longitude are in units of 1e-7 degree and altitude in centimetres: an alt of 1250 is
    // announced as 12.50m.
    if (!ahrs_set_home(loc)) {
        return false;
    }
    if (lock) {
        ahrs_lock_home();
    }
    missions.mission.write_home_to_storage();
    // Degrees to 1e-7 need more digits than a float holds.
    send_text_f(6, "Set HOME to %.6f %.6f at %.2fm", double(loc.lat) * 1.0e-7,
                double(loc.lng) * 1.0e-7, double(loc.alt) * 0.01);
    return true;
}

// Fails, leaving home as it was, until there is both inertial navigation and a position.
bool Trakon::set_home_to_current_location(bool lock)
{
    Location loc;
    if (!ahrs_have_inertial_nav() || !ahrs_get_location(loc)) {
        return false;
    }
    if (!set_home(loc, lock)) {
        return false;
    }
    // The path home starts again from the new home.
    smart_rtl.set_home(true);
    return true;
}

// Called while disarmed, it keeps home under the vehicle. It uses ahrs_set_home() and not
// set_home(), so these moves neither write the mission storage nor send a text. A locked home is
// left where it is.
void Trakon::update_home()
{
    Location loc;
    if (ahrs_home_is_locked() || !ahrs_get_location(loc)) {
        return;
    }
    // Done before the distance check, so the barometer's calibration is refreshed even if home
    // does not move.
    baro.update_calibration();
    Location home;
    // Moves of less than 0.5 m are ignored, so position noise does not keep shifting home.
    if (ahrs_get_home(home) && home.get_distance(loc) < 0.5f) {
        return;
    }
    (void)ahrs_set_home(loc);
}

// Reads one pin as an input. Writing 1 to an input is the usual way to ask for its pull-up, so
// that an open pin reads high and one tied to ground reads low. Without GPIO the answer is false.
bool Trakon::check_digital_pin(uint8_t pin)
{
    if (hal.gpio == nullptr) {
        return false;
    }
    hal.gpio->pinMode(pin, 0); // input
    hal.gpio->write(pin, 1);
    return hal.gpio->read(pin) != 0;
}

void Trakon::send_text_f(uint8_t severity, const char *fmt, ...)
{
    // A longer text is cut to 127 characters and its closing NUL.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so that a percent sign in it is not taken as a format.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void Trakon::power_down()
{
    // The log is written out and stopped while the filesystem is still mounted; the other way
    // round its last records would have nowhere to go.
    logger.flush_and_stop();
    HK::FS().unmount();
}
