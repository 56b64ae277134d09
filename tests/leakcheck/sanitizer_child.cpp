// A program that makes the sanitizers report on purpose, for the test that shows such a report in a child
// fails the test that started it, whatever exit the test expects. The argument says how:
//   leak      leaks a block and exits with 1, the command line's "refused"
//   overflow  reads past the end of a block
//   ub        overflows a signed integer
//   refuse    exits with 1 and nothing to report
//   stop-leak says "ready", waits for SIGTERM, then leaks and exits with 0 (its code for the signal)
//   stop      the same without the leak
//   wait      says "ready" and leaves SIGTERM to kill it
//   load LIB  loads the library LIB (whose constructor leaks) and exits with 0
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnStop(int) {
    g_stop = true;
}

char* volatile g_block = nullptr;

__attribute__((noinline)) void Leak() {
    g_block = new char[4711];
    g_block[0] = 1;
    g_block = nullptr;
}

void WaitForSignal(bool handled) {
    if (handled) std::signal(SIGTERM, OnStop);
    std::puts("ready");
    std::fflush(stdout);
    while (!g_stop) ::pause();
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "leak") == 0) {
        Leak();
        return 1;
    }
    if (std::strcmp(mode, "overflow") == 0) {
        char* block = new char[16];
        const volatile int at = 16;
        const int value = block[at];
        delete[] block;
        return value == 0 ? 0 : 2;
    }
    if (std::strcmp(mode, "ub") == 0) {
        volatile int big = 0x7FFFFFFF;
        const int sum = big + 1;
        return sum < 0 ? 0 : 2;
    }
    if (std::strcmp(mode, "refuse") == 0) return 1;
    if (std::strcmp(mode, "stop-leak") == 0 || std::strcmp(mode, "stop") == 0) {
        WaitForSignal(true);
        if (std::strcmp(mode, "stop-leak") == 0) Leak();
        return 0;
    }
    if (std::strcmp(mode, "wait") == 0) {
        WaitForSignal(false);
        return 0;
    }
    if (std::strcmp(mode, "load") == 0 && argc > 2) return ::dlopen(argv[2], RTLD_NOW) != nullptr ? 0 : 2;
    std::fprintf(stderr, "usage: %s leak|overflow|ub|refuse|stop-leak|stop|wait|load LIB\n", argv[0]);
    return 2;
}
