#pragma once
// What a device operation is given besides its transmitter: a flag that asks it to stop between two
// transfers, and a place to report how far it got. The window runs operations on a worker thread, the
// command line on its own; both pass these.
#include <atomic>
#include <functional>

struct JobControl {
    const std::atomic<bool>* Cancel = nullptr;
    // done of total steps (bytes, nodes); called from the thread that runs the operation.
    std::function<void(int done, int total)> Progress;

    bool Cancelled() const { return Cancel != nullptr && Cancel->load(); }
    void Report(int done, int total) const {
        if (Progress) Progress(done, total);
    }
};
