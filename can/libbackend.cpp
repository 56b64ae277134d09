#include "can/libbackend.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

void* OpenLibrary(const std::string& path) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    // Old loaders reported failures as handle values below 32.
    if (reinterpret_cast<uintptr_t>(module) < 32) return nullptr;
    return reinterpret_cast<void*>(module);
#else
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* FindSymbol(void* module, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

void CloseLibrary(void* module) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

// A symbol address as a function pointer of the entry's form.
template <typename Fn> Fn AsEntry(void* symbol) {
    return reinterpret_cast<Fn>(symbol);
}

} // namespace

LibBackend::LibBackend(const std::string& path) {
    module_ = OpenLibrary(path);
    if (module_ == nullptr) throw Exception("Can\u00b4t load driver dll!");
}

LibBackend::~LibBackend() {
    // The library goes without CAN_Close, as the driver expects at program end.
    if (module_ != nullptr) CloseLibrary(module_);
}

void* LibBackend::ResolveDriverEntry(const char* name) const {
    void* symbol = FindSymbol(module_, name);
    if (symbol == nullptr)
        throw Exception(std::string("Procedure address of \"") + name + "\" can\u00b4t be found!");
    return symbol;
}

void LibBackend::ResolveEntries() {
    // The same export serves both forms of CAN_Init; which one is called depends on the adapter kind.
    initDongle_ = AsEntry<InitDongleFn>(ResolveDriverEntry("CAN_Init"));
    initUsb_ = AsEntry<InitUsbFn>(ResolveDriverEntry("CAN_Init"));
    close_ = AsEntry<VoidFn>(ResolveDriverEntry("CAN_Close"));
    status_ = AsEntry<VoidFn>(ResolveDriverEntry("CAN_Status"));
    write_ = AsEntry<FrameFn>(ResolveDriverEntry("CAN_Write"));
    read_ = AsEntry<FrameFn>(ResolveDriverEntry("CAN_Read"));
    versionInfo_ = AsEntry<TextFn>(ResolveDriverEntry("CAN_VersionInfo"));
}

bool LibBackend::Complete() const {
    return versionInfo_ != nullptr;
}

uint32_t LibBackend::Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                          uint16_t irq) {
    if (dongleForm) return initDongle_(btr0btr1, msgType, hwType, ioPort, irq);
    return initUsb_(btr0btr1, msgType);
}

uint32_t LibBackend::Close() {
    return close_();
}
uint32_t LibBackend::Status() {
    return status_();
}
uint32_t LibBackend::Write(const tCanFrame& frame) {
    tCanFrame copy = frame; // the entry takes a non-const pointer
    return write_(&copy);
}
uint32_t LibBackend::Read(tCanFrame& frame) {
    return read_(&frame);
}
uint32_t LibBackend::VersionInfo(char* text) {
    return versionInfo_(text);
}
