// halvark-sim: the firmware on the simulated board, as a Linux process.
//
// It parses the options, prepares the state directory (the board's flash
// image among it), builds the vehicle that --frame selects and runs the
// simulated board's CPU (the kernel stand-in): the firmware boots through
// HAL_ChibiOS::run with the vehicle Trakon, and the vehicle's physics runs
// as a 1 kHz event on the virtual clock, until the requested simulated
// duration has passed or SIGINT/SIGTERM arrives. What it prints on standard
// output mirrors the firmware's console, so it holds no wall-clock values:
// two runs from the same state print the same text.
//
// A reset of the simulated chip (the watchdog expiring, or a reset
// request) saves the backup registers and reset flags to the state
// directory and re-executes the process, which is the firmware starting
// again; the flash image is a mapped file and is already up to date. What
// only a first start does is not repeated then: --wipe is not applied
// again (it would erase the flash and the saved backup registers), and
// HALVARK_SIM_STALL_S=<seconds>, which stalls the firmware's main thread after that much simulated
// time (to see the watchdog reset and the report of it on the next boot), is dropped from the
// environment.
#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/board_pins.hpp"
#include "core/param/HK_Param.hpp"
#include "platform/stm32/Adc.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/Pal.hpp"
#include "platform/stm32/SpiMaster.hpp"
#include "sim/board/AnalogPins.hpp"
#include "sim/board/BoardFlash.hpp"
#include "sim/board/ChipModel.hpp"
#include "sim/FrameDefaults.hpp"
#include "sim/board/SDCardModel.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/board/ImageFile.hpp"
#include "sim/board/OutputTimerModel.hpp"
#include "sim/devices/camera/CameraModel.hpp"
#include "sim/world/TruthCsvWriter.hpp"
#include "sim/board/SimKernel.hpp"
#include "sim/SimOptions.hpp"
#include "sim/board/SimSerialPorts.hpp"
#include "sim/world/SimVehicle.hpp"
#include "sim/board/SpiBuses.hpp"
#include "sim/MainThreadStall.hpp"
#include "sim/world/WorldFaults.hpp"
#include "vehicle/Trakon.hpp"
#include "vehicle/TrakonBoardServices.hpp"
#include "sim/devices/rc/RcReceiver.hpp"
#include "sim/devices/rc/FrskyReceiver.hpp"
#include "sim/devices/rc/SbusOutReceiver.hpp"
#include "sim/devices/rc/RcScript.hpp"
// ---- attitude estimation scenarios
#include "hal/HAL.hpp"
#include "hal/Util.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/ScenarioScript.hpp"
#include "sim/world/TruthCsvWriter.hpp"
// ---- end attitude estimation scenarios

#include <memory>
#include "sim/board/StateDir.hpp"
#include "can/HK_DroneCAN.hpp"
#include "can/HK_PiccoloCAN.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/CanPeer.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "sim/board/GpioPads.hpp"
#include "sim/board/LedChangeLog.hpp"
#include "sim/board/PadLevelLog.hpp"
#include "sim/board/ToneRecorder.hpp"
#include "sim/devices/esc/EscSignalLine.hpp"
#include "sim/devices/esc/EscTelemetryModel.hpp"
#include "sim/devices/led/LedChipModel.hpp"
// ---- battery (begin)
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sim/devices/battery/BatteryPack.hpp"
#include "sim/devices/battery/PowerModule.hpp"
#include "sim/devices/battery/SmartBatteryModel.hpp"
#include "sim/devices/wheelencoder/WheelSignals.hpp"
// ---- battery (end)
#include "sim/devices/imu/Bmi270Model.hpp"
#include "sim/devices/imu/Icm42670Model.hpp"
#include "sim/devices/imu/Icm42688Model.hpp"
#include "sim/devices/imu/Icm45686Model.hpp"
// --- barometers ---
#include "sim/devices/baro/Bmp280Model.hpp"
#include "sim/devices/baro/Lps22hModel.hpp"
#include "sim/devices/baro/Ms5611Model.hpp"
// --- end barometers ---
#include "sim/devices/gps/UbloxModel.hpp" // GPS
// ---- airspeed (begin)
#include "sim/devices/airspeed/AnalogAirPins.hpp"
#include "sim/devices/airspeed/Asp5033Model.hpp"
#include "sim/devices/airspeed/Ms4525Model.hpp"
#include "sim/devices/airspeed/Ms5525Model.hpp"
#include "sim/devices/airspeed/Sdp3xModel.hpp"
#include "sim/devices/airspeed/WaterSpeedTalker.hpp"
#include "sim/devices/companion/CompanionModel.hpp"
#include "sim/devices/flow/Px4FlowModel.hpp"
#include "sim/devices/flow/SerialFlowModel.hpp"
#include "sim/devices/wind/WindVaneTalker.hpp"
#include "sim/devices/irlock/LandingTargetRig.hpp"
#include "sim/devices/mavlink/FollowTargetPeer.hpp"
#include "sim/world/FollowTargetBody.hpp"
// ---- airspeed (end)
// ---- rangefinder (begin)
#include "sim/devices/rangefinder/AnalogRangeModel.hpp"
#include "sim/devices/rangefinder/BenewakeModel.hpp"
#include "sim/devices/rangefinder/LightWareSerialModel.hpp"
#include "sim/devices/rangefinder/MaxsonarI2CXLModel.hpp"
#include "sim/devices/rangefinder/MaxsonarLVModel.hpp"
#include "sim/devices/rangefinder/TFMiniPlusI2cModel.hpp"
#include "sim/devices/rangefinder/LidarLiteModel.hpp"
#include "sim/devices/rangefinder/VL53L0XModel.hpp"
#include "sim/devices/rangefinder/VL53L1XModel.hpp"
#include "sim/devices/rangefinder/GyUs42v2Model.hpp"
#include "sim/devices/rangefinder/LanbaoModel.hpp"
#include "sim/devices/rangefinder/LeddarOneModel.hpp"
#include "sim/devices/rangefinder/TeraRangerSerialModel.hpp"
#include "sim/devices/rangefinder/UsD1SerialModel.hpp"
#include "sim/devices/rangefinder/LeddarVu8Model.hpp"
#include "sim/devices/rangefinder/PingModel.hpp"
#include "sim/devices/rangefinder/WaspModel.hpp"
#include "sim/devices/rangefinder/CanRangefinderModel.hpp"
#include "sim/devices/rangefinder/HcSr04Model.hpp"
#include "sim/devices/rangefinder/PulseWidthRangeModel.hpp"
#include "sim/devices/rangefinder/LightWareSF20Model.hpp"
#include "sim/devices/rangefinder/TeraRangerEvoI2cModel.hpp"
#include "sim/devices/rangefinder/NmeaDepthModel.hpp"
// ---- rangefinder (end)
// ---- compass (begin)
#include "sim/devices/compass/Ak09916Model.hpp"
#include "sim/devices/compass/Bmm150Model.hpp"
#include "sim/devices/compass/Lis3mdlModel.hpp"
#include "sim/devices/compass/Hmc5883Model.hpp"
#include "sim/devices/compass/Icm20948Model.hpp"
#include "sim/devices/compass/Ist8308Model.hpp"
#include "sim/devices/compass/Ist8310Model.hpp"
#include "sim/devices/compass/Mmc3416Model.hpp"
#include "sim/devices/compass/Qmc5883lModel.hpp"
#include "sim/devices/compass/Rm3100Model.hpp"
// ---- compass (end)

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Set in the environment of the re-executed process after a reset.
constexpr const char *RESTART_ENV = "HALVARK_SIM_RESTART";
constexpr const char *STALL_ENV = "HALVARK_SIM_STALL_S";

// Ends the kernel's run at its next scheduling point; only an atomic store,
// so it is safe here.
void on_signal(int)
{
    HK_HostKernel::request_stop();
}

// The world's faults (--fault world:...), started with the physics.
sim::WorldFaults *g_world_faults = nullptr;
// The firmware's main thread between loops (stall, scripted arming).
sim::MainThreadStall *g_main_thread = nullptr;

// The scripted RC receiver (--rc), started with the kernel.
const sim::RcScript *g_rc_script = nullptr;
std::unique_ptr<sim::RcReceiver> g_rc_receiver;
std::unique_ptr<sim::FrskyReceiver> g_frsky_receiver;

// Runs the board until the duration has passed or a signal stops it: the
// firmware boots on the main thread with the vehicle's physics and the USB
// host started first. The console is the board's own, serial port 0 (USB).
// ---- battery (begin)
// The power module, started with the physics.
sim::PowerModule *g_power_module = nullptr;
const sim::BatteryPack *g_battery_pack = nullptr;
// The wheels' encoder and RPM pulses (--wheel-encoders, --rpm-pin).
sim::WheelSignals *g_wheel_signals = nullptr;
// ---- battery (end)

// ---- airspeed (begin)
// The speed log on the port given "waterspeed", started with the kernel.
std::unique_ptr<sim::WaterSpeedTalker> g_water_speed;
// The wind sensor on the port given "windvane".
std::unique_ptr<sim::WindVaneTalker> g_wind_vane;
// The optical-flow module on the port given "cxof" or "upflow".
std::unique_ptr<sim::SerialFlowModel> g_serial_flow;
// The PX4Flow camera --flow puts on I2C bus 1.
std::unique_ptr<sim::Px4FlowModel> g_px4flow;
// The visual-odometry companion on the port given "companion".
std::unique_ptr<sim::CompanionModel> g_companion;
// The analog pitot and vane on pins 11 and 12 (--analog).
std::unique_ptr<sim::AnalogAirPins> g_analog_air;
// ---- airspeed (end)

// The scripted bodies of --follow-target and their MAVLink voices,
// started with the kernel.
std::vector<std::unique_ptr<sim::FollowTargetBody>> g_follow_bodies;
std::vector<std::unique_ptr<sim::FollowTargetPeer>> g_follow_peers;
// The dock's cameras (--landing-target), started with the kernel.
std::unique_ptr<sim::LandingTargetRig> g_landing_target;

// ---- GPS (begin)
// The GPS receivers on the ports given "gps", started with the kernel.
std::vector<std::unique_ptr<sim::UbloxModel>> g_gps_receivers;
// ---- GPS (end)

// ---- rangefinder (begin)
// The rangefinders (--rangefinder), started with the kernel.
std::vector<std::unique_ptr<sim::SerialRangefinderModel>> g_serial_rangefinders;
std::vector<std::unique_ptr<sim::AnalogRangeModel>> g_analog_rangefinders;
std::vector<std::unique_ptr<sim::RangefinderModel>> g_i2c_rangefinders;
std::vector<std::unique_ptr<sim::PulseWidthRangeModel>> g_pulse_rangefinders;
std::vector<std::unique_ptr<sim::HcSr04Model>> g_hcsr04_rangefinders;
std::vector<std::unique_ptr<sim::CanRangefinderModel>> g_can_rangefinders;

// The model of one --rangefinder option; null for an analog one.
std::unique_ptr<sim::SerialRangefinderModel>
make_serial_rangefinder(const sim::RangefinderOption &r, const sim::Scene &scene,
                        const sim::VirtualClockPort &clock, const sim::TruthHistory &truth,
                        uint64_t seed)
{
    using sim::BenewakeModel;
    const char *name = sim::rangefinder_device_name(r.model);
    if (r.model == "tf02" || r.model == "tfmini" || r.model == "tf03") {
        const BenewakeModel::Variant v = r.model == "tf02"   ? BenewakeModel::Variant::TF02
                                         : r.model == "tf03" ? BenewakeModel::Variant::TF03
                                                             : BenewakeModel::Variant::TFMINI;
        return std::make_unique<BenewakeModel>(name, v, scene, clock, truth, seed);
    }
    if (r.model == "lightware") {
        return std::make_unique<sim::LightWareSerialModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "maxsonar-lv") {
        return std::make_unique<sim::MaxsonarLVModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "nmea") {
        return std::make_unique<sim::NmeaDepthModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "gy-us42v2") {
        return std::make_unique<sim::GyUs42v2Model>(name, scene, clock, truth, seed);
    }
    if (r.model == "lanbao") {
        return std::make_unique<sim::LanbaoModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "teraranger") {
        return std::make_unique<sim::TeraRangerSerialModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "usd1" || r.model == "usd1-v0") {
        return std::make_unique<sim::UsD1SerialModel>(name, r.model == "usd1" ? 1 : 0, scene, clock,
                                                      truth, seed);
    }
    if (r.model == "leddarone") {
        return std::make_unique<sim::LeddarOneModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "leddarvu8") {
        auto m = std::make_unique<sim::LeddarVu8Model>(name, scene, clock, truth, seed);
        if (r.address >= 0) {
            m->set_address(uint8_t(r.address));
        }
        return m;
    }
    if (r.model == "wasp") {
        return std::make_unique<sim::WaspModel>(name, scene, clock, truth, seed);
    }
    if (r.model == "ping") {
        return std::make_unique<sim::PingModel>(name, scene, clock, truth, seed);
    }
    return nullptr;
}
// ---- rangefinder (end)

// The peers on the CAN bus (--can), started with the kernel.
std::vector<std::unique_ptr<sim::CanPeer>> g_can_peers;

// The still camera on its trigger (--camera), started with the kernel.
sim::CameraModel *g_camera = nullptr;

// --fault sdcard:readerr=N@T: from T on the card fails its next N block
// reads, armed with the kernel.
struct SdCardReadFaults {
    struct Due {
        SdCardReadFaults *owner;
        uint64_t start_us;
        uint32_t reads;
    };
    sim::SDCardModel *card = nullptr;
    sim::KernelClock clock;
    std::vector<Due> due; // not resized once started: the events point into it

    static void fire(void *context, uint64_t /*due_us*/)
    {
        const Due *d = static_cast<const Due *>(context);
        d->owner->card->fail_next_reads(d->reads);
    }
    void start()
    {
        for (Due &d : due) {
            (void)clock.schedule_at_us(d.start_us, &SdCardReadFaults::fire, &d);
        }
    }
};
SdCardReadFaults *g_sd_faults = nullptr;

// A second signal while the board powers down ends the run at once.
bool run_until_done(const sim::SimOptions &opts, sim::SimVehicle &vehicle, Trakon &trakon,
                    sim::MainThreadStall &callbacks, sim::SimSerialPorts &ports)
{
    HK_HostKernel::Options kopts = sim::kernel_options(opts);
    // At the end of the duration or on a signal the board powers down as
    // after a disarm: the log is written out to a whole record first.
    kopts.on_stop = [&trakon] { trakon.power_down(); };
    bool started = false;
    const HK_HostKernel::RunResult r = HK_HostKernel::run(kopts, [&] {
        started = vehicle.start();
        if (g_world_faults != nullptr) {
            g_world_faults->start(vehicle.world());
        }
        if (g_power_module != nullptr) { // battery
            started = g_power_module->start() && started;
        }
        if (g_wheel_signals != nullptr) {
            g_wheel_signals->start();
        }
        if (g_camera != nullptr) {
            g_camera->start();
        }
        if (g_sd_faults != nullptr) {
            g_sd_faults->start();
        }
        for (const std::unique_ptr<sim::CanPeer> &peer : g_can_peers) {
            peer->start(HK_HostKernel::now_us());
        }
        // The peripheral drivers' records, as the chip's start-up resets them.
        stm32::spiInit();
        stm32::i2cInit();
        stm32::adcInit();
        ports.start();
        for (const std::unique_ptr<sim::UbloxModel> &gps : g_gps_receivers) { // GPS
            gps->start(HK_HostKernel::now_us());
        }
        if (g_water_speed) { // airspeed
            g_water_speed->start(HK_HostKernel::now_us());
        }
        if (g_wind_vane) { // airspeed
            g_wind_vane->start(HK_HostKernel::now_us());
        }
        for (const auto &peer : g_follow_peers) {
            peer->start(HK_HostKernel::now_us());
        }
        if (g_landing_target) { // landing target
            g_landing_target->start(HK_HostKernel::now_us());
        }
        if (g_serial_flow) { // flow
            g_serial_flow->start(HK_HostKernel::now_us());
        }
        if (g_px4flow) { // flow
            g_px4flow->start(HK_HostKernel::now_us());
        }
        if (g_companion) { // visual odometry
            g_companion->start(HK_HostKernel::now_us());
        }
        if (g_analog_air) { // airspeed
            started = g_analog_air->start() && started;
        }
        for (const auto &rf : g_serial_rangefinders) { // rangefinder
            rf->start(HK_HostKernel::now_us());
        }
        for (const auto &rf : g_pulse_rangefinders) { // rangefinder
            rf->start(HK_HostKernel::now_us());
        }
        for (const auto &rf : g_hcsr04_rangefinders) { // rangefinder
            rf->start();
        }
        for (const auto &rf : g_can_rangefinders) { // rangefinder
            rf->start(HK_HostKernel::now_us());
        }
        for (const auto &rf : g_analog_rangefinders) { // rangefinder
            rf->start(HK_HostKernel::now_us());
        }
        if (g_rc_script != nullptr && g_rc_script->has_receiver) {
            sim::UsartModel *usart =
                g_rc_script->port > 0 ? ports.usart(unsigned(g_rc_script->port)) : nullptr;
            g_rc_receiver = std::make_unique<sim::RcReceiver>(*g_rc_script, usart);
            g_rc_receiver->start(HK_HostKernel::now_us() + 100000);
        }
        if (g_rc_script != nullptr && g_rc_script->frsky_port > 0) {
            g_frsky_receiver = std::make_unique<sim::FrskyReceiver>(
                g_rc_script->frsky == sim::RcScript::Frsky::SPORT ? sim::FrskyReceiver::Kind::SPORT
                                                                  : sim::FrskyReceiver::Kind::D,
                ports.usart(unsigned(g_rc_script->frsky_port)));
            for (const sim::RcScript::Step &step : g_rc_script->steps) {
                if (step.op == sim::RcScript::Step::Op::MAVLITE) {
                    g_frsky_receiver->queue_mavlite(step);
                }
            }
            g_frsky_receiver->start(HK_HostKernel::now_us() + 100000);
        }
        board_early_init();
        hal_chibios_late_init();
        HAL_ChibiOS &board = HAL_ChibiOS::instance();
        static TrakonBoardServices board_services(trakon);
        board_services.install();
        board.set_services(&board_services);
        board.run(0, nullptr, &callbacks);
    });
    return started && r != HK_HostKernel::RunResult::HALTED;
}

// The chip's backup state: kept from the run before a reset, fresh at
// power-on (a first start of the process).
void prepare_chip(sim::ChipModel &chip, const std::string &backup_path)
{
    if (getenv(RESTART_ENV) != nullptr) {
        unsetenv(RESTART_ENV);
        std::string error;
        if (!chip.load(backup_path, error)) {
            fprintf(stderr, "halvark-sim: %s; starting from power-on\n", error.c_str());
            chip.power_on();
        }
        return;
    }
    chip.power_on();
}

} // namespace

// Whether name is a setting of a CAN driver's group (CAN_D1_UC_ for
// DroneCAN, CAN_D1_PC_ for PiccoloCAN): those exist only once the CAN
// manager has made the driver, after the defaults are read, and the
// firmware applies them then.
static bool can_driver_param_name(const char *name)
{
    static const struct {
        const char *prefix;
        const HK_Param::GroupInfo *info;
    } groups[] = {{"CAN_D1_UC_", HK_DroneCAN::var_info}, {"CAN_D1_PC_", HK_PiccoloCAN::var_info}};
    for (const auto &g : groups) {
        const size_t n = strlen(g.prefix);
        if (strncmp(name, g.prefix, n) != 0) {
            continue;
        }
        for (const HK_Param::GroupInfo *i = g.info; i->name[0] != '\0'; i++) {
            if (strcmp(name + n, i->name) == 0) {
                return true;
            }
        }
    }
    return false;
}

int main(int argc, char *argv[])
{
    sim::SimOptions opts;
    std::string error;
    if (!sim::parse_sim_options(argc, argv, opts, error) ||
        !sim::add_env_faults(getenv(sim::FAULTS_ENV), opts, error)) {
        fprintf(stderr, "halvark-sim: %s\nTry 'halvark-sim --help' for the options.\n",
                error.c_str());
        return 2;
    }
    if (opts.help) {
        fputs(sim::sim_usage(), stdout);
        return 0;
    }
    // A restart after a reset of the chip runs with the same arguments.
    const bool restarted = getenv(RESTART_ENV) != nullptr;
    if (!sim::prepare_state_dir(opts.state_dir, opts.wipe && !restarted, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    sim::BoardFlash flash;
    if (!flash.open(opts.state_dir, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    static sim::ChipModel chip;
    const std::string backup_path = sim::state_path(opts.state_dir, sim::STATE_BACKUP_FILE);
    prepare_chip(chip, backup_path);
    stm32::attach_board_hardware(&chip);
    chip.set_reset_handler([&backup_path, argv](sim::ChipModel::ResetKind kind) {
        std::string error;
        if (!chip.save(backup_path, error)) {
            fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        }
        printf("halvark-sim: %s reset, restarting\n",
               kind == sim::ChipModel::ResetKind::WATCHDOG ? "watchdog" : "software");
        fflush(stdout);
        fflush(stderr);
        setenv(RESTART_ENV, "1", 1);
        unsetenv(STALL_ENV);
        execv("/proc/self/exe", argv);
        fprintf(stderr, "halvark-sim: cannot restart: %s\n", strerror(errno));
        HK_HostKernel::request_stop();
    });

    const char *stall = getenv(STALL_ENV);
    // The firmware's objects live until power-off, as on the chip: they are
    // never destroyed, since their destructors would call into a kernel
    // that has stopped (the logger closing its file, say).
    alignas(Trakon) static unsigned char firmware_area[sizeof(Trakon)];
    Trakon &trakon = *new (firmware_area) Trakon();
    static sim::MainThreadStall callbacks(trakon, stall != nullptr ? strtof(stall, nullptr) : 0.0f);
    // A scenario script's arm and disarm lines: a forced arm and a disarm
    // by command, as a ground station's user would give them.
    callbacks.set_arm_handler([&trakon](bool armed) {
        if (armed) {
            (void)trakon.arming.arm(HK_Arming::Method::MAVLINK, false);
        } else {
            (void)trakon.arming.disarm(HK_Arming::Method::MAVLINK, false);
        }
    });
    g_main_thread = &callbacks;
    static std::string defaults;
    static sim::ImageFile defaults_image_file;
    if (!opts.defaults_file.empty()) {
        const auto known = [](const char *name) {
            hk_var_type type;
            // The battery backends' settings exist once the monitor has
            // made its backends; the firmware applies them then.
            return HK_Param::find(name, &type) != nullptr ||
                   HK_BattMonitor::is_backend_param_name(name) || can_driver_param_name(name);
        };
        if (!sim::read_defaults_file(opts.defaults_file, defaults, error)) {
            fprintf(stderr, "halvark-sim: %s\n", error.c_str());
            return 2;
        }
        if (!sim::check_defaults_text(defaults, known, error)) {
            fprintf(stderr, "halvark-sim: defaults file %s %s\n", opts.defaults_file.c_str(),
                    error.c_str());
            return 2;
        }
    }
    // The frame's wiring and class, as a user would set them, under the
    // file's lines and the stored values. The board reads its defaults
    // from the image's built-in "defaults.parm"
    // (Util::get_custom_defaults_file), as a build for the chip would hold
    // them.
    defaults = sim::merge_param_defaults(sim::frame_param_defaults(opts.frame), defaults);
    if (!defaults.empty()) {
        if (!defaults_image_file.install("defaults.parm", defaults)) {
            fprintf(stderr, "halvark-sim: cannot build the defaults file into the image\n");
            return 1;
        }
    }

    // The board's SPI and I2C buses, analog pins and CAN bus; the chips on
    // them attach to these models.
    sim::SpiBuses spi_buses;
    sim::I2cBuses i2c_buses;
    sim::AnalogPins analog_pins;
    sim::VirtualCanBus can_bus;

    // The microSD card on SPI3 behind PC13, kept in the state directory.
    sim::SDCardModel card;
    if (!card.open_image(sim::state_path(opts.state_dir, sim::STATE_SDCARD_FILE),
                         sim::SDCardModel::DEFAULT_BLOCKS, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    if (!spi_buses.attach(3, stm32::PAL_LINE(stm32::PORT_C, 13), &card)) {
        fprintf(stderr, "halvark-sim: cannot attach the SD card\n");
        return 1;
    }

    // The vehicle's servos and ESCs read the pulses on the output pins.
    sim::OutputTimerModel output_pins;
    output_pins.attach();
    // --camera: a still camera on a servo output or a relay's pad.
    sim::CameraModel::Config camera_config;
    camera_config.trigger_output = opts.camera_output;
    camera_config.trigger_pin = opts.camera_pin;
    camera_config.feedback_pin = opts.camera_feedback_pin;
    camera_config.feedback_delay_us = opts.camera_feedback_delay_ms * 1000U;
    camera_config.feedback_level = uint8_t(opts.camera_feedback_level);
    static sim::CameraModel camera(camera_config, output_pins);
    if (opts.camera_output >= 0 || opts.camera_pin >= 0) {
        if (!camera.valid()) {
            fprintf(stderr, "halvark-sim: bad --camera\n");
            return 2;
        }
        g_camera = &camera;
    }
    // ---- attitude estimation scenarios
    // A scenario script holds pulses over the board's and arms and
    // disarms the vehicle as a user would (a forced arm, between loops on
    // the main thread); its chip faults join --fault's.
    static sim::ScenarioScript script;
    if (!opts.script_file.empty()) {
        if (!script.load(opts.script_file, error)) {
            fprintf(stderr, "halvark-sim: script %s: %s\n", opts.script_file.c_str(),
                    error.c_str());
            return 2;
        }
        opts.faults.insert(opts.faults.end(), script.faults().begin(), script.faults().end());
    }
    static sim::ScriptRunner script_runner(script, output_pins, [](bool armed) {
        if (g_main_thread != nullptr) {
            g_main_thread->request_arm(armed);
        }
    });
    const sim::ActuatorInput &actuators = opts.script_file.empty()
                                              ? static_cast<const sim::ActuatorInput &>(output_pins)
                                              : script_runner;
    // CAN ESCs and servos (--can) drive their outputs in place of the pins.
    static sim::CanActuators can_actuators(actuators);
    sim::SimVehicle vehicle(opts, can_actuators);
    for (const std::string &file : opts.follow_targets) {
        std::unique_ptr<sim::FollowTargetBody> body(new sim::FollowTargetBody);
        if (!body->load(file, error)) {
            fprintf(stderr, "halvark-sim: follow target %s: %s\n", file.c_str(), error.c_str());
            return 2;
        }
        g_follow_bodies.push_back(std::move(body));
    }
    static sim::WorldFaults world_faults(opts.faults);
    g_world_faults = &world_faults;
    // ---- end attitude estimation scenarios
    static SdCardReadFaults sd_faults;
    sd_faults.card = &card;
    for (const sim::DeviceFault &f : opts.faults) {
        if (f.device == "sdcard" && f.kind == sim::DeviceFault::Kind::READERR) {
            sd_faults.due.push_back({&sd_faults, f.start_us, uint32_t(f.factor)});
        }
    }
    if (!sd_faults.due.empty()) {
        g_sd_faults = &sd_faults;
    }

    // The inertial sensors, sampling the vehicle's truth: a BMI270 on SPI1
    // behind PB4 and an ICM-42688 on SPI2 behind PC3.
    sim::KernelClock sensor_clock;
    sim::TruthHistory truth_history(vehicle.world());
    // --truth: the same steps also go to a CSV file, one in ten (100 Hz).
    sim::TruthCsvWriter truth_csv;
    struct BothRecorders final : sim::TruthRecorder {
        sim::TruthRecorder *first;
        sim::TruthRecorder *second;
        void record(const sim::GroundTruth &t) override
        {
            first->record(t);
            second->record(t);
        }
    } both;
    both.first = &truth_history;
    both.second = &truth_csv;
    if (!opts.truth_file.empty()) {
        truth_csv.set_boot_clock(&HK_HostKernel::now_us); // attitude estimation
        if (!truth_csv.open(opts.truth_file, 10, error)) {
            fprintf(stderr, "halvark-sim: %s\n", error.c_str());
            return 2;
        }
        vehicle.world().set_recorder(&both);
    } else {
        vehicle.world().set_recorder(&truth_history);
    }
    // ---- attitude estimation scenarios
    // The script plays after the chips' history has the step.
    if (!opts.script_file.empty()) {
        script_runner.attach(vehicle.world());
        script_runner.attach_analog(&analog_pins);
        truth_history.set_next(&script_runner);
    }
    // ---- end attitude estimation scenarios
    sim::Bmi270Model bmi270(sensor_clock, truth_history, opts.seed);
    sim::Icm42688Model icm42688(sensor_clock, truth_history, opts.seed);
    sim::Icm42670Model icm42670(sensor_clock, truth_history, opts.seed);
    sim::Icm45686Model icm45686(sensor_clock, truth_history, opts.seed);
    sim::ImuModel *imu2 = &icm42688;
    if (opts.imu2 == sim::SimOptions::Imu2::ICM42670) {
        imu2 = &icm42670;
    } else if (opts.imu2 == sim::SimOptions::Imu2::ICM45686) {
        imu2 = &icm45686;
    }
    for (const sim::DeviceFault &f : opts.faults) {
        (void)bmi270.add_fault(f);
        (void)imu2->add_fault(f);
    }
    if (!spi_buses.attach(1, stm32::PAL_LINE(stm32::PORT_B, 4), &bmi270) ||
        !spi_buses.attach(2, stm32::PAL_LINE(stm32::PORT_C, 3), imu2)) {
        fprintf(stderr, "halvark-sim: cannot attach the inertial sensors\n");
        return 1;
    }

    // --- barometers ---
    // A BMP280 on SPI2 behind PB12 and an LPS22H on SPI1 behind PA4; an
    // MS5611 at 0x77 on the I2C bus --ms5611 names (firmware bus 0 is I2C1).
    sim::Bmp280Model bmp280(sensor_clock, truth_history, opts.seed);
    sim::Lps22hModel lps22h(sensor_clock, truth_history, opts.seed);
    sim::Ms5611Model ms5611(sensor_clock, truth_history, opts.seed);
    for (const sim::DeviceFault &f : opts.faults) {
        (void)bmp280.add_fault(f);
        (void)lps22h.add_fault(f);
        (void)ms5611.add_fault(f);
    }
    if (!spi_buses.attach(2, stm32::PAL_LINE(stm32::PORT_B, 12), &bmp280) ||
        !spi_buses.attach(1, stm32::PAL_LINE(stm32::PORT_A, 4), &lps22h) ||
        (opts.ms5611_bus >= 0 &&
         !i2c_buses.attach(uint8_t(opts.ms5611_bus + 1), sim::Ms5611Model::I2C_ADDRESS, &ms5611))) {
        fprintf(stderr, "halvark-sim: cannot attach the barometers\n");
        return 1;
    }
    // --- end barometers ---

    // A scripted RC receiver; on a serial wire it takes that port's endpoint.
    static sim::RcScript rc_script;
    if (!opts.rc_script_file.empty()) {
        if (!rc_script.load(opts.rc_script_file, error)) {
            fprintf(stderr, "halvark-sim: RC script %s: %s\n", opts.rc_script_file.c_str(),
                    error.c_str());
            return 2;
        }
        if (restarted) {
            // The transmitter sent its MAVlite requests before the board's
            // reset: they are not sent again (a reboot request would
            // otherwise restart the board for ever).
            rc_script.drop_uplink_requests();
        }
        for (int port : {rc_script.has_receiver ? rc_script.port : -1, rc_script.frsky_port}) {
            if (port > 0) {
                opts.serial[port] = sim::SerialEndpoint{};
                opts.serial[port].kind = sim::SerialEndpoint::Kind::NONE;
            }
        }
        g_rc_script = &rc_script;
    }

    // ---- battery (begin)
    // The pack (4 cells, 5000 mAh) behind the board's power module on PC0
    // and PC5, always wired.
    static sim::BatteryPack battery_pack;
    static sim::PowerModule power_module(sensor_clock, analog_pins, battery_pack);
    power_module.set_world(&vehicle.world());
    for (const sim::DeviceFault &f : opts.faults) {
        (void)power_module.add_fault(f);
    }
    g_power_module = &power_module;
    g_battery_pack = &battery_pack;
    // --smart-battery: a smart battery on the same pack at 0x0B.
    static sim::SmartBatteryModel::Variant smart_variant = sim::SmartBatteryModel::Variant::GENERIC;
    if (!opts.smart_battery.empty()) {
        (void)sim::SmartBatteryModel::parse_variant(opts.smart_battery.c_str(), smart_variant);
        static sim::SmartBatteryModel smart_battery(battery_pack, smart_variant);
        const uint8_t bus = opts.smart_battery_bus != 255
                                ? opts.smart_battery_bus
                                : sim::SmartBatteryModel::default_bus(smart_variant);
        // Firmware bus 0 is I2C1, bus 1 I2C2.
        if (!i2c_buses.attach(uint8_t(bus + 1), sim::SmartBatteryModel::ADDRESS, &smart_battery)) {
            fprintf(stderr, "halvark-sim: cannot attach the smart battery\n");
            return 1;
        }
    }
    // --wheel-encoders, --rpm-pin: pulses on the servo outputs' pads.
    static sim::WheelSignals wheel_signals(vehicle.world());
    for (unsigned w = 0; w < 2; w++) {
        if (opts.encoder_pins[w][0] >= 0 &&
            !wheel_signals.add_encoder(w, opts.encoder_pins[w][0], opts.encoder_pins[w][1])) {
            fprintf(stderr, "halvark-sim: bad --wheel-encoders\n");
            return 2;
        }
    }
    for (unsigned w = 0; w < 2 && opts.rpm_pin >= 0; w++) {
        if (opts.rpm_pin == opts.encoder_pins[w][0] || opts.rpm_pin == opts.encoder_pins[w][1]) {
            fprintf(stderr, "halvark-sim: --rpm-pin %d is a wheel encoder's pin\n", opts.rpm_pin);
            return 2;
        }
    }
    if (opts.rpm_pin >= 0) {
        (void)wheel_signals.add_rpm(opts.rpm_pin, opts.rpm_hz, opts.rpm_wind);
    }
    for (const sim::DeviceFault &f : opts.faults) {
        (void)wheel_signals.add_fault(f);
    }
    g_wheel_signals = &wheel_signals;
    // ---- battery (end)

    // ---- compass (begin)
    // The magnetometers --compass names (default the board's LIS3MDL at
    // 0x1C and BMM150 at 0x10 on I2C1), their motor interference scaled by
    // the pack's current.
    static std::vector<std::unique_ptr<sim::MagModel>> compasses;
    for (const sim::CompassChip &c : opts.compasses) {
        std::unique_ptr<sim::MagModel> m;
        uint8_t c_address = c.address;
        if (c.chip == "lis3mdl") {
            m.reset(new sim::Lis3mdlModel("lis3mdl", sensor_clock, truth_history, opts.seed));
        } else if (c.chip == "bmm150") {
            m.reset(new sim::Bmm150Model("bmm150", sensor_clock, truth_history, opts.seed));
        } else if (c.chip == "qmc5883l") {
            m.reset(new sim::Qmc5883lModel("qmc5883l", sensor_clock, truth_history, opts.seed));
        } else if (c.chip == "ist8310") {
            m.reset(new sim::Ist8310Model("ist8310", sensor_clock, truth_history, opts.seed));
        } else if (c.chip == "hmc5883") {
            // Bus 0 is the board's own (internal), bus 1 external.
            m.reset(new sim::Hmc5883Model("hmc5883", sensor_clock, truth_history, opts.seed,
                                          c.bus != 0));
        } else if (c.chip == "ak09916" || c.chip == "ak09918" || c.chip == "ak09915") {
            const uint8_t wia2 = c.chip == "ak09918"   ? sim::Ak09916Model::WIA2_AK09918
                                 : c.chip == "ak09915" ? sim::Ak09916Model::WIA2_AK09915
                                                       : sim::Ak09916Model::WIA2_AK09916;
            const char *name = c.chip == "ak09918"   ? "ak09918"
                               : c.chip == "ak09915" ? "ak09915"
                                                     : "ak09916";
            m.reset(new sim::Ak09916Model(name, sensor_clock, truth_history, opts.seed, wia2,
                                          c.bus != 0 ? sim::Ak09916Model::AXES_EXTERNAL
                                                     : sim::Ak09916Model::AXES_INTERNAL));
        } else if (c.chip == "icm20948") {
            // The ICM-20948 at its address, its AK09916 at 0x0C on the same
            // bus, reachable only through the bypass.
            static std::vector<std::unique_ptr<sim::Icm20948Model>> icms;
            icms.emplace_back(new sim::Icm20948Model());
            sim::Icm20948Model *icm = icms.back().get();
            if (!i2c_buses.attach(uint8_t(c.bus + 1), c.address, icm)) {
                fprintf(stderr, "halvark-sim: cannot attach the icm20948 at %u:0x%02x\n",
                        unsigned(c.bus), unsigned(c.address));
                return 1;
            }
            sim::Ak09916Model *ak = new sim::Ak09916Model(
                "ak09916", sensor_clock, truth_history, opts.seed, sim::Ak09916Model::WIA2_AK09916,
                sim::Ak09916Model::AXES_IN_ICM20948);
            ak->set_gate([icm] { return icm->bypass_on(); });
            m.reset(ak);
            c_address = sim::Ak09916Model::ADDRESS;
        } else if (c.chip == "mmc3416") {
            m.reset(new sim::Mmc3416Model("mmc3416", sensor_clock, truth_history, opts.seed));
        } else if (c.chip == "ist8308") {
            m.reset(new sim::Ist8308Model("ist8308", sensor_clock, truth_history, opts.seed));
        } else {
            m.reset(new sim::Rm3100Model("rm3100", sensor_clock, truth_history, opts.seed));
        }
        for (const sim::DeviceFault &f : opts.faults) {
            (void)m->add_fault(f);
        }
        for (const sim::SimOptions::CompassError &ce : opts.compass_errors) {
            if (ce.chip != compasses.size() + 1) {
                continue;
            }
            sim::MagErrors e = m->errors();
            using Kind = sim::SimOptions::CompassError::Kind;
            if (ce.kind == Kind::IRON) {
                e.hard_iron_mg = sim::Vec3{ce.v[0], ce.v[1], ce.v[2]};
            } else if (ce.kind == Kind::MOTOR) {
                e.motor_mg_per_a = sim::Vec3{ce.v[0], ce.v[1], ce.v[2]};
            } else {
                e.mount_roll_deg = ce.v[0];
                e.mount_pitch_deg = ce.v[1];
                e.mount_yaw_deg = ce.v[2];
            }
            m->set_errors(e);
        }
        m->set_current_source([] { return battery_pack.current_a(); });
        // Firmware bus 0 is I2C1, bus 1 I2C2.
        if (!i2c_buses.attach(uint8_t(c.bus + 1), c_address, m.get())) {
            fprintf(stderr, "halvark-sim: cannot attach the %s at %u:0x%02x\n", c.chip.c_str(),
                    unsigned(c.bus), unsigned(c.address));
            return 1;
        }
        compasses.push_back(std::move(m));
    }
    for (const sim::SimOptions::CompassError &ce : opts.compass_errors) {
        if (ce.chip > compasses.size()) {
            fprintf(stderr, "halvark-sim: bad value for a --compass- error: there is no chip %u\n",
                    ce.chip);
            return 2;
        }
    }
    // ---- compass (end)

    // ---- airspeed (begin)
    // The differential-pressure chips --airspeed names, seeing the wind.
    static std::vector<std::unique_ptr<sim::AirflowModel>> airspeeds;
    static std::vector<sim::I2cDeviceModel *> airspeed_devices;
    for (const sim::AirspeedChip &c : opts.airspeeds) {
        sim::AirflowModel *m = nullptr;
        sim::I2cDeviceModel *dev = nullptr;
        if (c.chip == "ms4525") {
            auto *chip = new sim::Ms4525Model(sensor_clock, truth_history, opts.seed);
            m = chip;
            dev = chip;
        } else if (c.chip == "ms5525") {
            auto *chip = new sim::Ms5525Model(sensor_clock, truth_history, opts.seed);
            m = chip;
            dev = chip;
        } else if (c.chip == "asp5033") {
            auto *chip = new sim::Asp5033Model(sensor_clock, truth_history, opts.seed);
            m = chip;
            dev = chip;
        } else {
            const sim::Sdp3xModel::Part part = c.chip == "sdp31"   ? sim::Sdp3xModel::Part::SDP31
                                               : c.chip == "sdp32" ? sim::Sdp3xModel::Part::SDP32
                                                                   : sim::Sdp3xModel::Part::SDP33;
            auto *chip = new sim::Sdp3xModel(part, sensor_clock, truth_history, opts.seed);
            m = chip;
            dev = chip;
        }
        airspeeds.emplace_back(m);
        for (const sim::DeviceFault &f : opts.faults) {
            (void)m->add_fault(f);
        }
        if (!i2c_buses.attach(uint8_t(c.bus + 1), c.address, dev)) {
            fprintf(stderr, "halvark-sim: cannot attach the %s at %u:0x%02x\n", c.chip.c_str(),
                    unsigned(c.bus), unsigned(c.address));
            return 1;
        }
        airspeed_devices.push_back(dev);
    }
    if (!opts.analog_air.empty()) {
        std::vector<sim::AnalogAirSensor> sensors;
        std::string ignored;
        (void)sim::parse_analog_air_list(opts.analog_air.c_str(), sensors, ignored);
        g_analog_air.reset(
            new sim::AnalogAirPins(sensor_clock, truth_history, analog_pins, sensors));
    }
    // ---- airspeed (end)

    // The serial endpoints' I/O threads start before the kernel pins its
    // threads to one CPU.
    static sim::SimSerialPorts ports;
    std::string summary;
    if (!ports.open(opts, summary, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    // Each follow target's frames enter its port's USART, between whole
    // frames of a host client's bytes there.
    for (const auto &body : g_follow_bodies) {
        sim::UsartModel *usart = ports.usart(body->port());
        if (usart == nullptr) {
            fprintf(stderr, "halvark-sim: follow target: no serial port %u\n", body->port());
            return 2;
        }
        std::unique_ptr<sim::FollowTargetPeer> peer(
            new sim::FollowTargetPeer(*body, opts.home, opts.seed + g_follow_peers.size()));
        peer->attach([usart](const uint8_t *d, size_t n) { usart->receive(d, n); });
        sim::FollowTargetPeer *p = peer.get();
        ports.set_client_filter(body->port(),
                                [p](const uint8_t *d, size_t n) { p->interleave_client(d, n); });
        g_follow_peers.push_back(std::move(peer));
    }
    // The landing target's companion sends on its port (between a follow
    // target's frames there), its IR-LOCK camera sits on its I2C bus.
    if (opts.has_landing_target) {
        const sim::LandingTargetOption &lt = opts.landing_target;
        g_landing_target.reset(
            new sim::LandingTargetRig(lt, sensor_clock, truth_history, opts.seed));
        for (const sim::DeviceFault &f : opts.faults) {
            (void)g_landing_target->add_fault(f);
        }
        if (lt.port >= 0) {
            sim::UsartModel *usart = ports.usart(unsigned(lt.port));
            if (usart == nullptr) {
                fprintf(stderr, "halvark-sim: landing target: no serial port %d\n", lt.port);
                return 2;
            }
            sim::FollowTargetPeer *shared = nullptr;
            for (size_t i = 0; i < g_follow_bodies.size(); i++) {
                shared = g_follow_bodies[i]->port() == unsigned(lt.port) ? g_follow_peers[i].get()
                                                                         : shared;
            }
            if (shared != nullptr) {
                g_landing_target->attach([shared](const uint8_t *d, size_t n) {
                    shared->deliver(std::vector<uint8_t>(d, d + n));
                });
            } else {
                g_landing_target->attach(
                    [usart](const uint8_t *d, size_t n) { usart->receive(d, n); });
            }
        }
        if (lt.irlock_bus >= 0 &&
            !i2c_buses.attach(uint8_t(lt.irlock_bus + 1), sim::IrLockCameraModel::ADDRESS,
                              g_landing_target->irlock())) {
            fprintf(stderr, "halvark-sim: cannot attach the IR-LOCK camera on bus %d\n",
                    lt.irlock_bus);
            return 2;
        }
    }
    // The ESCs' telemetry wire on the port given the "esc" endpoint: their
    // answers queue on that USART's RX.
    std::unique_ptr<sim::EscTelemetryModel> esc_telemetry;
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !esc_telemetry; n++) {
        sim::UsartModel *usart = ports.usart(n);
        if (opts.serial[n].kind == sim::SerialEndpoint::Kind::ESC && usart != nullptr) {
            esc_telemetry.reset(new sim::EscTelemetryModel(
                [usart](const uint8_t *data, size_t len) { usart->receive(data, len); }));
            output_pins.add_observer(esc_telemetry.get());
        }
    }
    // The tone alarm's notes (--tones).
    static sim::ToneRecorder tones;
    if (opts.tones) {
        output_pins.add_timer_observer(&tones);
    }
    // A NeoPixel string's colours (--leds).
    static sim::LedChangeLog led_log(uint8_t(opts.led_output > 0 ? opts.led_output - 1 : 0));
    if (opts.led_output > 0) {
        output_pins.add_observer(&led_log);
    }
    // An I2C LED chip's colours (--led-chip).
    std::unique_ptr<sim::LedChipModel> led_chip;
    if (!opts.led_chip.empty()) {
        const char *const kinds[] = {"toshiba", "lp5562", "is31fl3195", "pca9685"};
        const sim::LedChipModel::Kind kind_of[] = {
            sim::LedChipModel::Kind::TOSHIBA, sim::LedChipModel::Kind::LP5562,
            sim::LedChipModel::Kind::IS31FL3195, sim::LedChipModel::Kind::PCA9685};
        for (size_t k = 0; k < 4; k++) {
            if (opts.led_chip == kinds[k]) {
                led_chip.reset(new sim::LedChipModel(kind_of[k]));
            }
        }
        if (!led_chip || !i2c_buses.attach(uint8_t(opts.led_chip_bus + 1), led_chip->address(),
                                           led_chip.get())) {
            fprintf(stderr, "halvark-sim: cannot attach the %s LED chip\n", opts.led_chip.c_str());
            return 1;
        }
    }
    // A logic probe on a GPIO pad (--pin-log).
    std::unique_ptr<sim::PadLevelLog> pin_log;
    stm32::ioline_t pin_log_line = 0;
    if (opts.pin_log != 0 && sim::gpio_pad_line(opts.pin_log, pin_log_line)) {
        pin_log.reset(new sim::PadLevelLog(pin_log_line));
    }
    // The ESCs' bootloaders on their signal wires (--esc-boot).
    std::vector<std::unique_ptr<sim::EscSignalLine>> esc_lines;
    for (const sim::SimOptions::EscBoot &e : opts.esc_boots) {
        using Model = sim::EscBootloaderModel;
        const Model::Kind kind = e.kind == "silabs"  ? Model::Kind::SILABS
                                 : e.kind == "atmel" ? Model::Kind::ATMEL
                                 : e.kind == "arm"   ? Model::Kind::ARM
                                                     : Model::Kind::UNKNOWN;
        const Model::Fault fault = e.fault == "silent"   ? Model::Fault::SILENT
                                   : e.fault == "badcrc" ? Model::Fault::BAD_CRC
                                   : e.fault == "status" ? Model::Fault::WRONG_STATUS
                                   : e.fault == "late"   ? Model::Fault::LATE
                                                         : Model::Fault::NONE;
        stm32::ioline_t line = 0;
        (void)sim::EscSignalLine::output_line(uint8_t(e.output - 1), line);
        esc_lines.emplace_back(new sim::EscSignalLine(uint8_t(e.output - 1), line, kind, fault));
        output_pins.add_observer(esc_lines.back().get());
    }
    // A receiver of the SBUS output on the first port given "sbus-out".
    std::unique_ptr<sim::SbusOutReceiver> sbus_out;
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !sbus_out; n++) {
        sim::UsartModel *usart = ports.usart(n);
        if (opts.serial[n].kind == sim::SerialEndpoint::Kind::SBUS_OUT && usart != nullptr) {
            sbus_out.reset(new sim::SbusOutReceiver(usart));
        }
    }
    // ---- airspeed (begin)
    // A speed log on the first port given "waterspeed".
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !g_water_speed; n++) {
        sim::UsartModel *usart = ports.usart(n);
        if (opts.serial[n].kind == sim::SerialEndpoint::Kind::WATERSPEED && usart != nullptr) {
            g_water_speed.reset(new sim::WaterSpeedTalker(sensor_clock, truth_history, opts.seed));
            for (const sim::DeviceFault &f : opts.faults) {
                (void)g_water_speed->add_talker_fault(f);
            }
            g_water_speed->attach(usart);
        }
    }
    // A wind sensor on the first port given "windvane".
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !g_wind_vane; n++) {
        sim::UsartModel *usart = ports.usart(n);
        if (opts.serial[n].kind == sim::SerialEndpoint::Kind::WINDVANE && usart != nullptr) {
            g_wind_vane.reset(new sim::WindVaneTalker(sensor_clock, truth_history, opts.seed));
            for (const sim::DeviceFault &f : opts.faults) {
                (void)g_wind_vane->add_talker_fault(f);
            }
            g_wind_vane->attach(usart);
        }
    }
    // An optical-flow module on the first port given "cxof" or "upflow".
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !g_serial_flow; n++) {
        sim::UsartModel *usart = ports.usart(n);
        const sim::SerialEndpoint::Kind kind = opts.serial[n].kind;
        if ((kind == sim::SerialEndpoint::Kind::CXOF ||
             kind == sim::SerialEndpoint::Kind::UPFLOW) &&
            usart != nullptr) {
            g_serial_flow.reset(new sim::SerialFlowModel(
                kind == sim::SerialEndpoint::Kind::CXOF ? sim::SerialFlowModel::Module::CXOF
                                                        : sim::SerialFlowModel::Module::UPFLOW,
                opts.flow_mount_m, sensor_clock, truth_history, opts.seed));
            g_serial_flow->set_gain(opts.flow_gain[0], opts.flow_gain[1]);
            for (const sim::DeviceFault &f : opts.faults) {
                (void)g_serial_flow->add_fault(f);
            }
            g_serial_flow->attach(usart);
        }
    }
    // The PX4Flow camera on I2C bus 1 (BRD_ALT_CONFIG 1 gives the firmware
    // that bus).
    if (opts.px4flow) {
        g_px4flow.reset(
            new sim::Px4FlowModel(opts.flow_mount_m, sensor_clock, truth_history, opts.seed));
        g_px4flow->set_gain(opts.flow_gain[0], opts.flow_gain[1]);
        for (const sim::DeviceFault &f : opts.faults) {
            (void)g_px4flow->add_fault(f);
        }
        if (!i2c_buses.attach(2, opts.px4flow_address, g_px4flow.get())) {
            fprintf(stderr, "halvark-sim: cannot attach the px4flow at 1:0x%02x\n",
                    unsigned(opts.px4flow_address));
            return 1;
        }
    }
    // The visual-odometry companion on the first port given "companion".
    for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && !g_companion; n++) {
        sim::UsartModel *usart = ports.usart(n);
        if (opts.serial[n].kind != sim::SerialEndpoint::Kind::COMPANION || usart == nullptr) {
            continue;
        }
        g_companion.reset(new sim::CompanionModel(opts.companion_heading_given,
                                                  opts.companion_heading_deg, sensor_clock,
                                                  truth_history, opts.seed));
        using Kind = sim::SimOptions::CompanionStream::Kind;
        if (opts.companion.empty()) {
            g_companion->add_stream(sim::CompanionModel::Stream::POSE,
                                    sim::CompanionModel::DEFAULT_RATE_HZ);
        }
        for (const sim::SimOptions::CompanionStream &s : opts.companion) {
            g_companion->add_stream(s.kind == Kind::POSE    ? sim::CompanionModel::Stream::POSE
                                    : s.kind == Kind::SPEED ? sim::CompanionModel::Stream::SPEED
                                    : s.kind == Kind::DELTA ? sim::CompanionModel::Stream::DELTA
                                                            : sim::CompanionModel::Stream::ODOMETRY,
                                    s.rate_hz);
        }
        for (const sim::DeviceFault &f : opts.faults) {
            (void)g_companion->add_companion_fault(f);
        }
        g_companion->attach(usart);
    }
    // ---- airspeed (end)
    // ---- GPS (begin)
    // A u-blox receiver on each port given "gps", named gps1, gps2 in port
    // order, answering on that USART.
    {
        static const char *const GPS_NAMES[] = {"gps1", "gps2"};
        const sim::UbloxModel::Variant variant =
            opts.gps_variant == "f9"    ? sim::UbloxModel::Variant::F9
            : opts.gps_variant == "m10" ? sim::UbloxModel::Variant::M10
                                        : sim::UbloxModel::Variant::M8;
        for (unsigned n = 0; n < sim::NUM_SERIAL_ENDPOINTS && g_gps_receivers.size() < 2; n++) {
            sim::UsartModel *usart = ports.usart(n);
            if (opts.serial[n].kind != sim::SerialEndpoint::Kind::GPS || usart == nullptr) {
                continue;
            }
            const size_t k = g_gps_receivers.size();
            g_gps_receivers.emplace_back(new sim::UbloxModel(
                GPS_NAMES[k], variant, sensor_clock, truth_history, &vehicle.world(), opts.seed));
            sim::UbloxModel &gps = *g_gps_receivers.back();
            if (k < opts.gps_errors.size()) {
                sim::UbloxModel::Errors e;
                e.sigma_h_m = opts.gps_errors[k].h_m;
                e.sigma_v_m = opts.gps_errors[k].v_m;
                e.sigma_vel_m_s = opts.gps_errors[k].vel_m_s;
                gps.set_errors(e);
            }
            for (const sim::DeviceFault &f : opts.faults) {
                (void)gps.add_gps_fault(f);
            }
            if (opts.has_gps_baseline) {
                gps.set_moving_baseline(k == 0 ? sim::UbloxModel::Baseline::BASE
                                               : sim::UbloxModel::Baseline::ROVER,
                                        sim::Vec3{opts.gps_baseline_m[0], opts.gps_baseline_m[1],
                                                  opts.gps_baseline_m[2]});
            }
            gps.attach(usart);
        }
    }
    // ---- GPS (end)
    // ---- rangefinder (begin)
    // Each --rangefinder on its port or pin, reading the World's scene.
    for (const sim::RangefinderOption &r : opts.rangefinders) {
        sim::RangefinderModel::Mount mount;
        mount.orient = r.orient;
        mount.pos_body_m = sim::Vec3{r.pos_m[0], r.pos_m[1], r.pos_m[2]};
        mount.height_m = r.height_m;
        sim::RangefinderModel *model = nullptr;
        if (r.serial_port > 0) {
            std::unique_ptr<sim::SerialRangefinderModel> m = make_serial_rangefinder(
                r, vehicle.world().scene(), sensor_clock, truth_history, opts.seed);
            if (r.baud != 0) {
                m->set_line_baud(r.baud);
            }
            m->attach(ports.usart(unsigned(r.serial_port)));
            model = m.get();
            g_serial_rangefinders.push_back(std::move(m));
        } else if (r.can) {
            sim::CanRangefinderModel::Variant v{};
            (void)sim::CanRangefinderModel::variant_of(r.model, v);
            g_can_rangefinders.push_back(std::make_unique<sim::CanRangefinderModel>(
                sim::rangefinder_device_name(r.model), v, can_bus, vehicle.world().scene(),
                truth_history, opts.seed));
            g_can_rangefinders.back()->set_no_status(!r.status_frames);
            model = g_can_rangefinders.back().get();
        } else if (r.gpio_pin >= 0) {
            const char *name = sim::rangefinder_device_name(r.model);
            const sim::Scene &scene = vehicle.world().scene();
            if (r.model == "pwm") {
                g_pulse_rangefinders.push_back(std::make_unique<sim::PulseWidthRangeModel>(
                    name, r.gpio_pin, r.gpio_pin2, scene, sensor_clock, truth_history, opts.seed));
                model = g_pulse_rangefinders.back().get();
            } else {
                g_hcsr04_rangefinders.push_back(std::make_unique<sim::HcSr04Model>(
                    name, r.gpio_pin, r.gpio_pin2, scene, sensor_clock, truth_history, opts.seed));
                model = g_hcsr04_rangefinders.back().get();
            }
        } else if (r.i2c_bus >= 0) {
            const char *name = sim::rangefinder_device_name(r.model);
            const sim::Scene &scene = vehicle.world().scene();
            sim::I2cDeviceModel *dev = nullptr;
            uint8_t address = 0;
            if (r.model == "tfmini-plus") {
                auto m = std::make_unique<sim::TFMiniPlusI2cModel>(name, scene, sensor_clock,
                                                                   truth_history, opts.seed);
                m->set_version(r.fw[0], r.fw[1], r.fw[2]);
                dev = m.get();
                address = sim::TFMiniPlusI2cModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else if (r.model == "sf20" || r.model == "sf20-legacy") {
                auto m = std::make_unique<sim::LightWareSF20Model>(
                    name, r.model == "sf20-legacy", scene, sensor_clock, truth_history, opts.seed);
                dev = m.get();
                address = sim::LightWareSF20Model::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else if (r.model == "teraranger-i2c") {
                auto m = std::make_unique<sim::TeraRangerEvoI2cModel>(name, scene, sensor_clock,
                                                                      truth_history, opts.seed);
                dev = m.get();
                address = sim::TeraRangerEvoI2cModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else if (r.model.compare(0, 9, "lidarlite") == 0) {
                const sim::LidarLiteModel::Generation gen =
                    r.model == "lidarlite-v2"   ? sim::LidarLiteModel::Generation::V2
                    : r.model == "lidarlite-v3" ? sim::LidarLiteModel::Generation::V3
                                                : sim::LidarLiteModel::Generation::V3HP;
                auto m = std::make_unique<sim::LidarLiteModel>(name, gen, scene, sensor_clock,
                                                               truth_history, opts.seed);
                dev = m.get();
                address = sim::LidarLiteModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else if (r.model == "vl53l0x") {
                auto m = std::make_unique<sim::VL53L0XModel>(name, scene, sensor_clock,
                                                             truth_history, opts.seed);
                dev = m.get();
                address = sim::VL53L0XModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else if (r.model == "vl53l1x") {
                auto m = std::make_unique<sim::VL53L1XModel>(name, scene, sensor_clock,
                                                             truth_history, opts.seed);
                dev = m.get();
                address = sim::VL53L1XModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            } else {
                auto m = std::make_unique<sim::MaxsonarI2CXLModel>(name, scene, sensor_clock,
                                                                   truth_history, opts.seed);
                dev = m.get();
                address = sim::MaxsonarI2CXLModel::DEFAULT_ADDRESS;
                g_i2c_rangefinders.push_back(std::move(m));
            }
            if (r.address >= 0) {
                address = uint8_t(r.address);
            }
            model = g_i2c_rangefinders.back().get();
            // Firmware bus 0 is I2C1, bus 1 I2C2.
            if (!i2c_buses.attach(uint8_t(r.i2c_bus + 1), address, dev)) {
                fprintf(stderr, "halvark-sim: cannot attach the %s at %d:0x%02x\n", name, r.i2c_bus,
                        unsigned(address));
                return 1;
            }
        } else {
            const sim::AnalogRangeModel::Transfer t =
                r.model == "analog-inverted"     ? sim::AnalogRangeModel::Transfer::INVERTED
                : r.model == "analog-hyperbolic" ? sim::AnalogRangeModel::Transfer::HYPERBOLIC
                                                 : sim::AnalogRangeModel::Transfer::LINEAR;
            g_analog_rangefinders.push_back(std::make_unique<sim::AnalogRangeModel>(
                sim::rangefinder_device_name(r.model), t, uint8_t(r.analog_pin), analog_pins,
                vehicle.world().scene(), sensor_clock, truth_history, opts.seed));
            model = g_analog_rangefinders.back().get();
        }
        model->set_mount(mount);
        for (const sim::DeviceFault &f : opts.faults) {
            (void)model->add_rangefinder_fault(f);
        }
    }
    // ---- rangefinder (end)
    // --can: the peers on the CAN bus, --can-trace: its frames.
    if (!opts.can_trace_file.empty() && !can_bus.open_trace_file(opts.can_trace_file, error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        return 1;
    }
    {
        sim::CanPeerContext context{can_bus,        can_actuators, &vehicle.world(),
                                    &truth_history, opts.seed,     defaults,
                                    opts.frame};
        context.rc_script = g_rc_script; // the DroneCAN RC receiver's transmitter
        for (const sim::CanPeerOption &c : opts.can_peers) {
            const sim::CanPeerKind *kind = sim::find_can_peer_kind(c.kind);
            if (kind == nullptr || kind->make == nullptr) {
                fprintf(stderr, "halvark-sim: --can %s: not built into this simulator\n",
                        c.kind.c_str());
                return 2;
            }
            for (uint8_t address : c.addresses) {
                std::unique_ptr<sim::CanPeer> peer = kind->make(context, address);
                for (const sim::CanPeerFault &f : opts.can_faults) {
                    if (f.kind == c.kind && f.address == address) {
                        peer->add_fault(f);
                    }
                }
                g_can_peers.push_back(std::move(peer));
            }
        }
    }
    // Standard output mirrors what the console's terminal receives.
    ports.mirror_console([](const uint8_t *data, size_t n) {
        fwrite(data, 1, n, stdout);
        fflush(stdout);
    });

    printf("halvark-sim: %s on the simulated board, state in %s\n", sim::frame_name(opts.frame),
           opts.state_dir.c_str());
    printf("halvark-sim: vehicle: %s\n", vehicle.world().model().description());
    fputs(summary.c_str(), stdout);
    fflush(stdout);
    const bool ok = run_until_done(opts, vehicle, trakon, callbacks, ports);
    if (g_rc_receiver) {
        g_rc_receiver->print_configs();
        g_rc_receiver->print_frames();
        if (g_rc_receiver->polls_sent() + g_rc_receiver->polls_spoiled() > 0) {
            g_rc_receiver->print_polls();
        }
        g_rc_receiver->print_replies(3);
        if (!g_rc_receiver->write_telemetry_log()) {
            fprintf(stderr, "halvark-sim: cannot write the telemetry log\n");
        }
    }
    if (g_frsky_receiver && !g_rc_script->telemetry_log.empty()) {
        if (!g_rc_receiver) {
            if (FILE *f = fopen(g_rc_script->telemetry_log.c_str(), "w")) {
                fputs("time_us,delay_us,receiver,id,appid,raw,value\n", f);
                fclose(f);
            }
        }
        if (!g_frsky_receiver->write_log(g_rc_script->telemetry_log)) {
            fprintf(stderr, "halvark-sim: cannot write the telemetry log\n");
        }
    }
    if (sbus_out) {
        // Each frame: time, the sixteen values, flags and what was wrong.
        sbus_out->flush();
        for (const sim::SbusOutReceiver::Frame &f : sbus_out->frames()) {
            printf("sbus-out: %llu", static_cast<unsigned long long>(f.at_us));
            for (uint16_t v : f.values) {
                printf(" %u", unsigned(v));
            }
            printf(" flags %u%s%s%s\n", unsigned(f.flags), f.framing_error ? " framing" : "",
                   f.parity_error ? " parity" : "", f.layout_error ? " layout" : "");
        }
    }
    if (g_battery_pack != nullptr) {
        // The pack's truth, for comparing with the firmware's BAT records.
        printf("battery pack: %.4f V, %.4f A, %.3f mAh, %.5f Wh used, OCV %.4f V\n",
               g_battery_pack->terminal_voltage(), g_battery_pack->current_a(),
               g_battery_pack->consumed_mah(), g_battery_pack->consumed_wh(),
               g_battery_pack->open_circuit_voltage());
    }
    for (const std::unique_ptr<sim::UbloxModel> &gps : g_gps_receivers) { // GPS
        printf("halvark-sim: %s\n", gps->summary().c_str());
    }
    if (g_camera != nullptr) {
        printf("halvark-sim: camera: %zu shots", g_camera->shots().size());
        for (uint64_t t : g_camera->shots()) {
            printf(" %.3f", double(t) * 1e-6);
        }
        printf("; %zu hot-shoe signals", g_camera->feedback_times().size());
        for (uint64_t t : g_camera->feedback_times()) {
            printf(" %.3f", double(t) * 1e-6);
        }
        printf("\n");
    }
    if (opts.led_output > 0) {
        for (const sim::LedStringDecoder::TimedFrame &f : led_log.changes()) {
            printf("led: %llu", static_cast<unsigned long long>(f.start_us));
            for (const sim::LedColour &c : f.leds) {
                printf(" %u,%u,%u", unsigned(c.red), unsigned(c.green), unsigned(c.blue));
            }
            printf("\n");
        }
    }
    if (led_chip) {
        for (const sim::LedChipModel::Colour &c : led_chip->colours()) {
            printf("ledchip: %llu %u %u %u\n", static_cast<unsigned long long>(c.t_us),
                   unsigned(c.r), unsigned(c.g), unsigned(c.b));
        }
    }
    if (pin_log) {
        for (const sim::PadLevelLog::Change &c : pin_log->changes()) {
            printf("pin: %llu %u\n", static_cast<unsigned long long>(c.t_us), unsigned(c.level));
        }
    }
    if (opts.tones) {
        tones.finish(HK_HostKernel::now_us());
        for (const sim::ToneRecorder::Note &n : tones.notes()) {
            printf("tone: %llu %llu %.4f %.4f\n", static_cast<unsigned long long>(n.start_us),
                   static_cast<unsigned long long>(n.end_us), n.frequency_hz, n.duty);
        }
    }
    for (const std::unique_ptr<sim::EscSignalLine> &esc : esc_lines) {
        printf("esc-boot: %s\n", esc->summary().c_str());
    }
    ports.close();
    bool truth_ok = true;
    if (!opts.truth_file.empty() && !truth_csv.close(error)) {
        fprintf(stderr, "halvark-sim: %s\n", error.c_str());
        truth_ok = false;
    }
    printf("halvark-sim: stopped\n");
    return ok && truth_ok ? 0 : 1;
}
