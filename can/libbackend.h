#pragma once
// The bus behind a shared library that exports the seven PCAN-Light entries by name (CAN_Init, CAN_Close,
// CAN_Status, CAN_Write, CAN_Read, CAN_VersionInfo). CAN_Read is called by a reading thread of the backend;
// every other entry runs on a call thread and is given at most kDriverCallLimitMs: a library that does not
// return in time is taken as hung, later calls fail at once with "Illegal HW-handle" until the hung call
// returns, and the library stays loaded until the process ends (a thread may still be inside it).
// UnansweredCall names the library and the entry that did not return, CAN_Read included.
#include <atomic>
#include <memory>
#include <string>

#include "can/backend.h"

constexpr int kDriverCallLimitMs = 1000;

class LibBackend : public BackendBase {
public:
    // Loads the library and looks up its entries in the driver's order: CAN_Init, CAN_Close, CAN_Status,
    // CAN_Write, CAN_Read, CAN_VersionInfo. Raises "Can´t load driver dll!" when it cannot be loaded, and
    // "Procedure address of "NAME" can´t be found!" for the first entry it lacks.
    explicit LibBackend(const std::string& path);
    ~LibBackend() override;
    LibBackend(const LibBackend&) = delete;
    LibBackend& operator=(const LibBackend&) = delete;

    // CAN_Init with the bus-timing word of the bit rate and message type 0, then the reading thread starts.
    uint32_t Open(uint32_t bitRate, BusSink& sink) override;
    // Stops the reading thread; the library goes without CAN_Close, as the driver expects at program end.
    void Close() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Status() override;
    std::string DriverText() override;
    // The first entry that did not return within kDriverCallLimitMs; a CAN_Read under way is waited for
    // until it has been inside the library that long.
    std::string UnansweredCall() override;

    struct Library;
    struct Caller;
    struct Reader;

private:
    // Runs the entry named on the call thread, at most kDriverCallLimitMs.
    uint32_t Bounded(const char* entry, std::function<uint32_t()> call);
    // True when CAN_Read did not return within kDriverCallLimitMs, waiting for a read under way.
    bool ReadUnanswered();

    std::shared_ptr<Library> library_;
    std::shared_ptr<Caller> caller_;
    std::shared_ptr<Reader> reader_;
    // The bus state bits that CAN_Read last returned instead of a frame (bus off, say): the state of the bus
    // even where CAN_Status does not tell it. A frame read clears them.
    std::atomic<uint32_t> readState_{CAN_ERR_OK};
    // Set once the reading thread was left inside CAN_Read.
    std::atomic<bool> readUnanswered_{false};
};
