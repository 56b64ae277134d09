#pragma once
// The process's one adapter binding: it opens the bus that the bus setting names, owns the bus object, and
// offers the adapter driver's seven entries as thin functions over that bus.
//
// Bus setting (SetBusSpec, else key Bus in section Vexlor of the settings file, else the platform default):
//   sim[:options]          the built-in simulated bus (options are the simulator's, see sim/register.h)
//   virtualcan:INTERFACE   Qt's virtual CAN bus (can0, can1, tcp://HOST:PORT/can0), through our own
//                          client of its line protocol (see can/virtualbus.h)
//   PLUGIN:INTERFACE       a Qt SerialBus CAN plugin, for example socketcan:can0 or peakcan:usb0; split at
//                          the first ':'
//   a path to a library    a shared library that exports the seven entries by name: a name ending in .so,
//                          .dll or .dylib, or a path with '/' or '\' before any ':'
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can/bus.h"
#include "util/errors.h"

// Makes a backend for one bus scheme ("sim"); options is the text after "scheme:" (may be empty).
using BackendFactory = std::function<std::unique_ptr<CanBackend>(const std::string& options, Clock& clock)>;
void RegisterBusBackend(const std::string& scheme, BackendFactory factory);
// The registered schemes, sorted (for messages that list what is available).
std::vector<std::string> RegisteredBusSchemes();

// The bus setting that LoadCanDriver will use. An explicit one (--bus) wins over the settings file.
void SetBusSpec(const std::string& busSpec);
std::string CurrentBusSpec();
std::string DefaultBusSpec();
// The clock the next bus is made with; the steady clock unless a test sets another (null: steady again).
void SetBusClock(Clock* clock);

// Binds the driver for the adapter kind, once per process; later calls return at once. Raises
// "Unknown HW-Type!", "Can´t load driver dll!", the "Procedure address of ..." text, or a message that
// names the bus setting when the bus cannot be reached.
void LoadCanDriver(uint8_t HwType);
// True once every entry is bound.
bool CanDriverBound();
// Releases the binding (program end). Tests use it to start again with another bus.
void UnloadCanDriver();
// The bound bus; raises "The CAN adapter is not open (bus: ...)" when there is none.
Bus& TheBus();
// The bound bus, or null.
Bus* CurrentBus();
// The backend of the bound bus, or null.
CanBackend* CurrentBackend();

// The entries. Calling one while the binding is incomplete raises an Exception that says the adapter is
// not open; no unresolved entry is ever called. CAN_Read reads from a receiver of every frame that is made
// by its first call, so frames that other receivers take stay there too.
uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType);
uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType, int CANHwType, uint32_t IO_Port, uint16_t Interupt);
uint32_t CAN_Close();
uint32_t CAN_Status();
uint32_t CAN_Write(tCanFrame* msg);
uint32_t CAN_Read(tCanFrame* msg);
uint32_t CAN_VersionInfo(char* textBuff);
// Sleeps until a frame may be waiting for CAN_Read or the deadline (on the bus's clock) passed.
void CAN_WaitForFrame(Clock::TimePoint deadline);
