// A driver library for the tests of the shared-library bus: exports the seven entries by name, like a
// PCAN-Light library, plus hooks through which a test sees what the binding passed and feeds the
// receive queue. Built a second time without CAN_VersionInfo. A program that is given the library as its bus
// is told through the environment: PELMORA_TESTDRIVER_HANG=1, 2 or 3 makes CAN_Read, CAN_Write or both hang
// from CAN_Init on.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#define TESTDRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#pragma pack(push, 1)
struct Frame {
    uint32_t Id;
    uint8_t MsgType;
    uint8_t Len;
    uint8_t Data[8];
};
#pragma pack(pop)
static_assert(sizeof(Frame) == 14, "the driver's frame record");

constexpr uint32_t kOk = 0x0000;
constexpr uint32_t kQueueEmpty = 0x0020;
constexpr uint32_t kIllegalHandle = 0x1400;

struct Driver {
    std::mutex mutex;
    bool open = false;
    uint32_t initCalls = 0;
    uint32_t lastInit[5] = {};
    uint32_t writeStatus = kOk;
    uint32_t readStatus = kOk;
    std::vector<Frame> sent;
    std::deque<Frame> received;
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

// Entries that do not return until released, as a driver stuck in its hardware would.
struct Hang {
    std::mutex mutex;
    std::condition_variable released;
    int entries = 0; // 1 CAN_Read, 2 CAN_Write
    int waiting = 0; // calls held now
};

// Never destroyed (nor allocated, which would leak once the library is unloaded): a thread of the program
// may wait in it while the program ends.
Hang& TheHang() {
    alignas(Hang) static unsigned char storage[sizeof(Hang)];
    static Hang* hang = new (storage) Hang;
    return *hang;
}

void MaybeHang(int entry) {
    Hang& h = TheHang();
    std::unique_lock<std::mutex> lock(h.mutex);
    ++h.waiting;
    h.released.wait(lock, [&] { return (h.entries & entry) == 0; });
    --h.waiting;
}

} // namespace

// The driver's entries. The same export serves both forms of CAN_Init: the two-argument (USB) form
// leaves the last three arguments undefined, so only the first two are meaningful then.
TESTDRIVER_EXPORT uint32_t CAN_Init(uint16_t btr0btr1, int msgType, int hwType, uint32_t ioPort,
                                    uint16_t irq) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = true;
    ++d.initCalls;
    d.lastInit[0] = btr0btr1;
    d.lastInit[1] = uint32_t(msgType);
    d.lastInit[2] = uint32_t(hwType);
    d.lastInit[3] = ioPort;
    d.lastInit[4] = irq;
    if (const char* hang = std::getenv("PELMORA_TESTDRIVER_HANG")) {
        Hang& h = TheHang();
        std::lock_guard<std::mutex> hangLock(h.mutex);
        h.entries = std::atoi(hang);
    }
    return kOk;
}

TESTDRIVER_EXPORT uint32_t CAN_Close() {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = false;
    return kOk;
}

TESTDRIVER_EXPORT uint32_t CAN_Status() {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.open ? kOk : kIllegalHandle;
}

TESTDRIVER_EXPORT uint32_t CAN_Write(Frame* frame) {
    MaybeHang(2);
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.open) return kIllegalHandle;
    if (d.writeStatus != kOk) return d.writeStatus;
    d.sent.push_back(*frame);
    return kOk;
}

TESTDRIVER_EXPORT uint32_t CAN_Read(Frame* frame) {
    MaybeHang(1);
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.received.empty()) return d.readStatus != kOk ? d.readStatus : kQueueEmpty;
    *frame = d.received.front();
    d.received.pop_front();
    return d.readStatus;
}

#ifndef PELMORA_TESTDRIVER_WITHOUT_VERSIONINFO
TESTDRIVER_EXPORT uint32_t CAN_VersionInfo(char* text) {
    std::strcpy(text, "Pelmora test driver");
    return kOk;
}
#endif

// Test hooks.

// Copies the arguments of the last CAN_Init into args[5]; returns how often CAN_Init was called.
TESTDRIVER_EXPORT uint32_t TestDriver_LastInit(uint32_t* args) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::memcpy(args, d.lastInit, sizeof(d.lastInit));
    return d.initCalls;
}

// Copies sent frame number index into frame (when it exists); returns how many frames were sent.
TESTDRIVER_EXPORT uint32_t TestDriver_Sent(uint32_t index, Frame* frame) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (index < d.sent.size()) *frame = d.sent[index];
    return uint32_t(d.sent.size());
}

// Puts a frame into the receive queue, as if it came over the bus.
TESTDRIVER_EXPORT void TestDriver_Receive(const Frame* frame) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.received.push_back(*frame);
}

// Status that CAN_Write returns from now on instead of accepting frames (0 accepts again).
TESTDRIVER_EXPORT void TestDriver_SetWriteStatus(uint32_t status) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.writeStatus = status;
}

// Status that CAN_Read returns from now on, also with each record it takes from the receive queue, as a
// driver whose adapter went bus off may (0: frames again).
TESTDRIVER_EXPORT void TestDriver_SetReadStatus(uint32_t status) {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.readStatus = status;
}

// How many records of the receive queue CAN_Read has not taken yet.
TESTDRIVER_EXPORT uint32_t TestDriver_Queued() {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return uint32_t(d.received.size());
}

// From now on CAN_Read (1), CAN_Write (2) or both (3) do not return until a later call releases them (0).
TESTDRIVER_EXPORT void TestDriver_Hang(int entries) {
    Hang& h = TheHang();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.entries = entries;
    h.released.notify_all();
}

// How many calls are held by TestDriver_Hang now.
TESTDRIVER_EXPORT int TestDriver_Held() {
    Hang& h = TheHang();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.waiting;
}

// Forgets everything: closed, no frames, nothing recorded.
TESTDRIVER_EXPORT void TestDriver_Reset() {
    Driver& d = TheDriver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = false;
    d.initCalls = 0;
    std::memset(d.lastInit, 0, sizeof(d.lastInit));
    d.writeStatus = kOk;
    d.readStatus = kOk;
    d.sent.clear();
    d.received.clear();
}
