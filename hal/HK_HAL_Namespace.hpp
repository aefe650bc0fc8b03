#pragma once
// Forward declarations of the hardware interfaces of namespace HK_HAL, so a
// header can name a driver without including its interface.

class ExpandingString;

namespace HK_HAL {

class HAL;
class BetterStream;
class UARTDriver;
class Scheduler;
class Semaphore;
class BinarySemaphore;
class Device;
class I2CDevice;
class SPIDevice;
class I2CDeviceManager;
class SPIDeviceManager;
class AnalogIn;
class AnalogSource;
class Storage;
class GPIO;
class PWMSource;
class RCInput;
class RCOutput;
class Util;
class OpticalFlow;
class Flash;
class CANIface;
struct CANFrame;

} // namespace HK_HAL
