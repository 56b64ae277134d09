#pragma once
// The test driver library's hooks (tests/driverlib), reached through a handle of our own: the library a bus
// opened by its path is the same one, so a test sees what the binding passed, feeds the receive queue and
// holds or releases entries that hang.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "can/frame.h"

struct TestDriverHooks {
    void* handle = nullptr;
    uint32_t (*LastInit)(uint32_t*) = nullptr;
    uint32_t (*Sent)(uint32_t, tCanFrame*) = nullptr;
    void (*Receive)(const tCanFrame*) = nullptr;
    void (*SetWriteStatus)(uint32_t) = nullptr;
    void (*SetReadStatus)(uint32_t) = nullptr;
    uint32_t (*Queued)() = nullptr;
    void (*Reset)() = nullptr;
    void (*Hang)(int) = nullptr;
    int (*Held)() = nullptr;

    explicit TestDriverHooks(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle == nullptr) return;
        LastInit = reinterpret_cast<uint32_t (*)(uint32_t*)>(dlsym(handle, "TestDriver_LastInit"));
        Sent = reinterpret_cast<uint32_t (*)(uint32_t, tCanFrame*)>(dlsym(handle, "TestDriver_Sent"));
        Receive = reinterpret_cast<void (*)(const tCanFrame*)>(dlsym(handle, "TestDriver_Receive"));
        SetWriteStatus = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "TestDriver_SetWriteStatus"));
        SetReadStatus = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "TestDriver_SetReadStatus"));
        Queued = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "TestDriver_Queued"));
        Reset = reinterpret_cast<void (*)()>(dlsym(handle, "TestDriver_Reset"));
        Hang = reinterpret_cast<void (*)(int)>(dlsym(handle, "TestDriver_Hang"));
        Held = reinterpret_cast<int (*)()>(dlsym(handle, "TestDriver_Held"));
    }
    ~TestDriverHooks() {
        if (handle != nullptr) dlclose(handle);
    }
};
