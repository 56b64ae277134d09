#include "can/libbackend.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "can/bus.h"
#include "util/bitrate.h"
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

// How long the reading thread sleeps when the driver's queue is empty, and after an adapter error.
constexpr auto kPollIdle = std::chrono::microseconds(500);
constexpr auto kPollAfterError = std::chrono::milliseconds(10);

// When a read that began at since (the steady clock's ticks; zero: none under way) has been inside the
// library for the call limit; for none, the limit from now.
std::chrono::steady_clock::time_point ReadDeadline(int64_t since) {
    const auto limit = std::chrono::milliseconds(kDriverCallLimitMs);
    if (since == 0) return std::chrono::steady_clock::now() + limit;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) + limit;
}

} // namespace

// The loaded library and its entries. Every thread that may call into it holds it; it is unloaded with the
// last of them, unless a call ever got stuck: then a late return may come while the process ends, and
// unloading then would race the process's own unloading.
struct LibBackend::Library {
    using InitFn = uint32_t (*)(uint16_t, int);
    using VoidFn = uint32_t (*)();
    using FrameFn = uint32_t (*)(tCanFrame*);
    using TextFn = uint32_t (*)(char*);

    void* module = nullptr;
    std::atomic<bool> keepLoaded{false};
    InitFn init = nullptr;
    VoidFn close = nullptr;
    VoidFn status = nullptr;
    FrameFn write = nullptr;
    FrameFn read = nullptr;
    TextFn versionInfo = nullptr;

    ~Library() {
        if (module != nullptr && !keepLoaded.load()) CloseLibrary(module);
    }

    void* Entry(const char* name) const {
        void* symbol = FindSymbol(module, name);
        if (symbol == nullptr)
            throw Exception(std::string("Procedure address of \"") + name + "\" can\u00b4t be found!");
        return symbol;
    }
};

// The thread on which the entries other than CAN_Read run. A call that does not return in time leaves it
// behind: the thread then owns the state and the process ends with it.
struct LibBackend::Caller {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool stop = false;
    bool hung = false;
    std::string unanswered; // the first entry that did not return in time, kept after a late return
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

// The thread that reads the driver's queue while the bus is open.
struct LibBackend::Reader {
    std::mutex mutex;
    std::condition_variable finished; // also after every return from CAN_Read
    bool stop = false;
    bool done = false;
    // When the thread entered CAN_Read (the steady clock's ticks), zero while it is not inside.
    std::atomic<int64_t> readingSince{0};
    std::thread thread;
};

LibBackend::LibBackend(const std::string& path)
    : BackendBase(path), library_(std::make_shared<Library>()), caller_(std::make_shared<Caller>()) {
    library_->module = OpenLibrary(path);
    if (library_->module == nullptr) throw Exception("Can\u00b4t load driver dll!");
    // In the driver's order. The same export serves both forms of CAN_Init; the binding calls the
    // two-argument one.
    library_->init = AsEntry<Library::InitFn>(library_->Entry("CAN_Init"));
    library_->close = AsEntry<Library::VoidFn>(library_->Entry("CAN_Close"));
    library_->status = AsEntry<Library::VoidFn>(library_->Entry("CAN_Status"));
    library_->write = AsEntry<Library::FrameFn>(library_->Entry("CAN_Write"));
    library_->read = AsEntry<Library::FrameFn>(library_->Entry("CAN_Read"));
    library_->versionInfo = AsEntry<Library::TextFn>(library_->Entry("CAN_VersionInfo"));
    caller_->thread = std::thread([caller = caller_] { caller->Run(); });
}

LibBackend::~LibBackend() {
    Close();
    bool hung = false;
    {
        std::lock_guard<std::mutex> lock(caller_->mutex);
        caller_->stop = true;
        hung = caller_->hung;
    }
    caller_->changed.notify_all();
    if (hung)
        caller_->thread.detach(); // a thread is still inside the library
    else
        caller_->thread.join();
}

uint32_t LibBackend::Open(uint32_t bitRate, BusSink& sink) {
    const uint16_t word = TimingWordOfBitRate(bitRate);
    if (word == 0) return CAN_ERR_ILLPARAMVAL;
    const uint32_t opened = Bounded("CAN_Init", [f = library_->init, word] { return f(word, 0); });
    if (opened != CAN_ERR_OK) return opened;
    Attach(sink);
    if (reader_) return CAN_ERR_OK;
    reader_ = std::make_shared<Reader>();
    reader_->thread = std::thread([this, state = reader_, library = library_] {
        std::unique_lock<std::mutex> lock(state->mutex);
        uint32_t lastError = CAN_ERR_OK; // adapter errors are reported when they change
        while (!state->stop) {
            lock.unlock();
            tCanFrame frame;
            state->readingSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
            const uint32_t status = library->read(&frame);
            state->readingSince.store(0);
            lock.lock();
            state->finished.notify_all();
            if (state->stop) break;
            if ((status & CAN_ERR_QRCVEMPTY) != 0) {
                state->finished.wait_for(lock, kPollIdle, [&] { return state->stop; });
                lastError = CAN_ERR_OK;
            } else if (IsAdapterError(status) || (status & CAN_ERR_BUSOFF) != 0) {
                // No frame comes with an adapter error or bus off.
                readState_.store(status & (CAN_ERR_BUSLIGHT | CAN_ERR_BUSHEAVY | CAN_ERR_BUSOFF));
                if (status != lastError) Report(status, false);
                lastError = status;
                state->finished.wait_for(lock, kPollAfterError, [&] { return state->stop; });
            } else if (CheckFrameForm(frame) != CAN_ERR_OK) {
                // A record no adapter receives (a length above 8, an identifier too wide) is no frame; a run
                // of them is reported once.
                if (lastError != CAN_ERR_ILLPARAMVAL) Report(CAN_ERR_ILLPARAMVAL, false);
                lastError = CAN_ERR_ILLPARAMVAL;
                // A library that returns nothing else would keep this thread busy: it waits as when idle.
                state->finished.wait_for(lock, kPollIdle, [&] { return state->stop; });
            } else {
                lastError = CAN_ERR_OK;
                readState_.store(CAN_ERR_OK);
                Deliver(frame); // under the lock: Close waits while a frame is delivered
            }
        }
        state->done = true;
        state->finished.notify_all();
    });
    return CAN_ERR_OK;
}

void LibBackend::Close() {
    if (reader_) {
        std::unique_lock<std::mutex> lock(reader_->mutex);
        reader_->stop = true;
        reader_->finished.notify_all();
        // The thread ends within the call limit, counted for a read under way from when it began.
        const bool done = reader_->finished.wait_until(lock, ReadDeadline(reader_->readingSince.load()),
                                                       [&] { return reader_->done; });
        lock.unlock();
        if (done) {
            reader_->thread.join();
        } else {
            // Stuck in CAN_Read: the thread keeps the library, which stays loaded, and touches nothing else.
            library_->keepLoaded.store(true);
            readUnanswered_.store(true);
            reader_->thread.detach();
        }
        reader_.reset();
    }
    Detach();
}

uint32_t LibBackend::Bounded(const char* entry, std::function<uint32_t()> call) {
    struct Outcome {
        bool done = false;
        uint32_t status = CAN_ERR_ILLHW;
    };
    auto outcome = std::make_shared<Outcome>();
    std::unique_lock<std::mutex> lock(caller_->mutex);
    if (caller_->hung) return CAN_ERR_ILLHW;
    caller_->calls.push_back([caller = caller_, library = library_, outcome, call = std::move(call)] {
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
        if (caller_->unanswered.empty()) caller_->unanswered = entry;
        library_->keepLoaded.store(true);
        return CAN_ERR_ILLHW;
    }
    return outcome->status;
}

uint32_t LibBackend::Status() {
    const uint32_t status = Bounded("CAN_Status", [f = library_->status] { return f(); });
    return IsAdapterError(status) ? status : status | readState_.load();
}

uint32_t LibBackend::Write(const tCanFrame& frame) {
    return Bounded("CAN_Write", [f = library_->write, copy = frame]() mutable {
        return f(&copy);
    }); // the entry takes a non-const pointer
}

std::string LibBackend::DriverText() {
    auto buffer = std::make_shared<std::array<char, 256>>();
    const uint32_t status =
        Bounded("CAN_VersionInfo", [f = library_->versionInfo, buffer] { return f(buffer->data()); });
    if (status != CAN_ERR_OK) return {};
    (*buffer)[255] = '\0';
    return buffer->data();
}

bool LibBackend::ReadUnanswered() {
    if (readUnanswered_.load()) return true;
    if (!reader_) return false;
    std::unique_lock<std::mutex> lock(reader_->mutex);
    const int64_t since = reader_->readingSince.load();
    if (since == 0) return false;
    // A read under way counts once it has been inside the library for the call limit.
    const bool returned = reader_->finished.wait_until(
        lock, ReadDeadline(since), [&] { return reader_->readingSince.load() != since || reader_->done; });
    return !returned;
}

std::string LibBackend::UnansweredCall() {
    std::string entry;
    {
        std::lock_guard<std::mutex> lock(caller_->mutex);
        entry = caller_->unanswered;
    }
    if (entry.empty() && ReadUnanswered()) entry = "CAN_Read";
    if (entry.empty()) return {};
    return "the driver library " + Name() + " did not return from " + entry + " within " +
           std::to_string(kDriverCallLimitMs / 1000) + " s";
}
