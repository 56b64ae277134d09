#pragma once
// The process-wide CAN driver binding: seven entries with the PCAN-Light arguments and status
// conventions, bound once per process to the bus that the bus setting names.
//
// Bus setting (SetBusSpec, else key Bus in section Vexlor of the settings file, else the platform default):
//   sim[:options]          the built-in simulated bus (options are the simulator's, see sim/simbus.h)
//   PLUGIN:INTERFACE       a Qt SerialBus CAN plugin, for example socketcan:can0 or virtualcan:can0; split
//                          at the first ':' (virtualcan:tcp://127.0.0.1:35468/can0)
//   a path to a library    a shared library that exports the seven entries by name: a name ending in .so,
//                          .dll or .dylib, or a path with '/' or '\' before any ':'
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

#pragma pack(push, 1)
struct tCanFrame {
    uint32_t Id = 0;      // right-aligned identifier, 11 or 29 bits
    uint8_t MsgType = 0;  // bit 0 remote, bit 1 extended
    uint8_t Len = 0;      // 0..8
    uint8_t Data[8] = {}; // bytes at and beyond Len are not sent
};
#pragma pack(pop)
static_assert(sizeof(tCanFrame) == 14, "tCanFrame is the driver's packed 14-byte record");

constexpr uint8_t MSGTYPE_STANDARD = 0x00;
constexpr uint8_t MSGTYPE_RTR = 0x01;
constexpr uint8_t MSGTYPE_EXTENDED = 0x02;

// Driver status words.
constexpr uint32_t CAN_ERR_OK = 0x0000;
constexpr uint32_t CAN_ERR_XMTFULL = 0x0001;   // transmit buffer full
constexpr uint32_t CAN_ERR_OVERRUN = 0x0002;   // controller overrun
constexpr uint32_t CAN_ERR_BUSLIGHT = 0x0004;  // error counter reached 96 (warning)
constexpr uint32_t CAN_ERR_BUSHEAVY = 0x0008;  // error counter reached 128 (error passive)
constexpr uint32_t CAN_ERR_BUSOFF = 0x0010;    // bus off
constexpr uint32_t CAN_ERR_QRCVEMPTY = 0x0020; // receive queue empty, nothing read
constexpr uint32_t CAN_ERR_QOVERRUN = 0x0040;  // receive queue overrun
constexpr uint32_t CAN_ERR_QXMTFULL = 0x0080;  // transmit queue full
constexpr uint32_t CAN_ERR_REGTEST = 0x0100;
constexpr uint32_t CAN_ERR_NOVXD = 0x0200;
constexpr uint32_t CAN_ERR_HWINUSE = 0x0400;
constexpr uint32_t CAN_ERR_NETINUSE = 0x0800;
constexpr uint32_t CAN_ERR_ILLHW = 0x1400;
constexpr uint32_t CAN_ERR_ILLNET = 0x1800;
constexpr uint32_t CAN_ERR_ILLCLIENT = 0x1C00;
constexpr uint32_t CAN_ERR_RESOURCE = 0x2000;
constexpr uint32_t CAN_ERR_ILLPARAMTYPE = 0x4000;
constexpr uint32_t CAN_ERR_ILLPARAMVAL = 0x8000;

// One way of reaching a bus. The binding owns exactly one per process.
class CanBackend {
public:
    virtual ~CanBackend() = default;
    // dongleForm: the five-argument init; otherwise hwType, ioPort and irq are 0.
    virtual uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                          uint16_t irq) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t Status() = 0;
    virtual uint32_t Write(const tCanFrame& frame) = 0;
    virtual uint32_t Read(tCanFrame& frame) = 0;
    virtual uint32_t VersionInfo(char* text) = 0; // text holds at least 256 bytes
    // Blocks until a frame may be waiting in the receive queue or the deadline has passed. Backends with
    // a queue of their own wake on arrival; the default sleeps in short slices.
    virtual void WaitForFrame(std::chrono::steady_clock::time_point deadline);
};

// Makes a backend for one bus scheme ("sim"); options is the text after "scheme:" (may be empty).
using BackendFactory = std::function<std::unique_ptr<CanBackend>(const std::string& options)>;
void RegisterBusBackend(const std::string& scheme, BackendFactory factory);
// The registered schemes, sorted (for messages that list what is available).
std::vector<std::string> RegisteredBusSchemes();

// The bus setting that LoadCanDriver will use. An explicit one (--bus) wins over the settings file.
void SetBusSpec(const std::string& busSpec);
std::string CurrentBusSpec();
std::string DefaultBusSpec();

// Binds the driver for the adapter kind, once per process; later calls return at once. Raises
// "Unknown HW-Type!", "Can´t load driver dll!", the "Procedure address of ..." text, or a message that
// names the bus setting when the bus cannot be reached.
void LoadCanDriver(uint8_t HwType);
// True once every entry is bound.
bool CanDriverBound();
// Releases the binding (program end). Tests use it to start again with another bus.
void UnloadCanDriver();
// The backend the binding uses, or null.
CanBackend* CurrentBackend();

// The entries. Calling one while the binding is incomplete raises an Exception that says the adapter is
// not open; no unresolved entry is ever called.
uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType);
uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType, int CANHwType, uint32_t IO_Port, uint16_t Interupt);
uint32_t CAN_Close();
uint32_t CAN_Status();
uint32_t CAN_Write(tCanFrame* msg);
uint32_t CAN_Read(tCanFrame* msg);
uint32_t CAN_VersionInfo(char* textBuff);
// Sleeps until a frame may have arrived or the deadline passed (no busy polling).
void CAN_WaitForFrame(std::chrono::steady_clock::time_point deadline);
