#pragma once
// The bus behind a shared library that exports the seven PCAN-Light entries by name. CAN_Read is called by
// the bus's reading thread; every other entry runs on a call thread of its own and is given at most
// kDriverCallLimitMs: a library that does not return in time is taken as hung, later calls fail at once with
// "Illegal HW-handle", and the library stays loaded until the process ends (a thread is still inside it).
#include <atomic>
#include <memory>
#include <string>

#include "can/bus.h"

constexpr int kDriverCallLimitMs = 1000;

class LibBackend : public CanBackend {
public:
    // Loads the library; raises "Can´t load driver dll!" when it cannot be loaded.
    explicit LibBackend(const std::string& path);
    ~LibBackend() override;
    LibBackend(const LibBackend&) = delete;
    LibBackend& operator=(const LibBackend&) = delete;

    // Looks up the entries in the driver's order: CAN_Init (dongle form), CAN_Init (USB form),
    // CAN_Close, CAN_Status, CAN_Write, CAN_Read, CAN_VersionInfo. The first one missing raises
    // "Procedure address of "NAME" can´t be found!"; the entries after it stay unresolved.
    void ResolveEntries();
    // One entry by name; raises the text above when the library does not export it.
    void* ResolveDriverEntry(const char* name) const;
    bool Complete() const;

    uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                  uint16_t irq) override;
    uint32_t Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Read(tCanFrame& frame) override;
    uint32_t VersionInfo(char* text) override;
    bool Attach(BusSink* sink) override;
    std::string Name() const override;
    void Abandon() override;

    struct Caller;

private:
    // Runs one entry on the call thread, at most kDriverCallLimitMs.
    uint32_t Bounded(std::function<uint32_t()> call);

    std::string path_;
    std::shared_ptr<Caller> caller_;
    using InitUsbFn = uint32_t (*)(uint16_t, int);
    using InitDongleFn = uint32_t (*)(uint16_t, int, int, uint32_t, uint16_t);
    using VoidFn = uint32_t (*)();
    using FrameFn = uint32_t (*)(tCanFrame*);
    using TextFn = uint32_t (*)(char*);

    void* module_ = nullptr;
    // Once a call got stuck the library is never unloaded: a late return may come while the process ends,
    // and unloading then would race the process's own unloading.
    std::atomic<bool> keepLoaded_{false};
    InitDongleFn initDongle_ = nullptr;
    InitUsbFn initUsb_ = nullptr;
    VoidFn close_ = nullptr;
    VoidFn status_ = nullptr;
    FrameFn write_ = nullptr;
    FrameFn read_ = nullptr;
    TextFn versionInfo_ = nullptr;
};
