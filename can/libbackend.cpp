#include "can/libbackend.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "util/errors.h"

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

// The thread on which the entries other than CAN_Read run. A call that does not return in time leaves it
// behind for good: the thread then owns the state and the process ends with it.
struct LibBackend::Caller {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool stop = false;
    bool hung = false;
    std::thread thread;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop || !calls.empty(); });
            if (calls.empty()) return;
            std::function<void()> call = std::move(calls.front());
            calls.pop_front();
            lock.unlock();
            call();
            lock.lock();
        }
    }
};

LibBackend::LibBackend(const std::string& path) : path_(path), caller_(std::make_shared<Caller>()) {
    module_ = OpenLibrary(path);
    if (module_ == nullptr) throw Exception("Can\u00b4t load driver dll!");
    caller_->thread = std::thread([caller = caller_] { caller->Run(); });
}

LibBackend::~LibBackend() {
    bool hung = false;
    {
        std::lock_guard<std::mutex> lock(caller_->mutex);
        caller_->stop = true;
        hung = caller_->hung;
    }
    caller_->changed.notify_all();
    if (hung) {
        // A thread is still inside the library: it must stay loaded.
        caller_->thread.detach();
        return;
    }
    caller_->thread.join();
    // The library goes without CAN_Close, as the driver expects at program end.
    if (module_ != nullptr && !keepLoaded_.load()) CloseLibrary(module_);
}

void LibBackend::Abandon() {
    keepLoaded_.store(true);
}

uint32_t LibBackend::Bounded(std::function<uint32_t()> call) {
    struct Outcome {
        bool done = false;
        uint32_t status = CAN_ERR_ILLHW;
    };
    auto outcome = std::make_shared<Outcome>();
    std::unique_lock<std::mutex> lock(caller_->mutex);
    if (caller_->hung) return CAN_ERR_ILLHW;
    caller_->calls.push_back([caller = caller_, outcome, call = std::move(call)] {
        const uint32_t status = call();
        std::lock_guard<std::mutex> guard(caller->mutex);
        outcome->status = status;
        outcome->done = true;
        caller->hung = false; // a late return: the library answers again
        caller->changed.notify_all();
    });
    caller_->changed.notify_all();
    if (!caller_->changed.wait_for(lock, std::chrono::milliseconds(kDriverCallLimitMs),
                                   [&] { return outcome->done; })) {
        caller_->hung = true;
        keepLoaded_.store(true);
        return CAN_ERR_ILLHW;
    }
    return outcome->status;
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
    if (dongleForm) {
        return Bounded([f = initDongle_, btr0btr1, msgType, hwType, ioPort, irq] {
            return f(btr0btr1, msgType, hwType, ioPort, irq);
        });
    }
    return Bounded([f = initUsb_, btr0btr1, msgType] { return f(btr0btr1, msgType); });
}

uint32_t LibBackend::Close() {
    return Bounded([f = close_] { return f(); });
}

uint32_t LibBackend::Status() {
    return Bounded([f = status_] { return f(); });
}

uint32_t LibBackend::Write(const tCanFrame& frame) {
    return Bounded(
        [f = write_, copy = frame]() mutable { return f(&copy); }); // the entry takes a non-const pointer
}

uint32_t LibBackend::Read(tCanFrame& frame) {
    return read_(&frame);
}

uint32_t LibBackend::VersionInfo(char* text) {
    auto buffer = std::make_shared<std::array<char, 256>>();
    const uint32_t status = Bounded([f = versionInfo_, buffer] { return f(buffer->data()); });
    std::memcpy(text, buffer->data(), buffer->size());
    text[255] = '\0';
    return status;
}

bool LibBackend::Attach(BusSink*) {
    return false; // read by the bus
}

std::string LibBackend::Name() const {
    return path_;
}
