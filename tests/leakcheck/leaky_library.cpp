// A library whose constructor leaks 4096 bytes while dlopen loads it: the leak that a suppression of a
// frame of dlopen (such as "_dlerror_run") would hide.
#include <cstdlib>
#include <cstring>

namespace {

void* volatile g_block = nullptr;

} // namespace

__attribute__((constructor, noinline)) static void LeakyLibraryConstructor() {
    g_block = std::malloc(4096);
    std::memset(g_block, 1, 4096);
    g_block = nullptr;
}
