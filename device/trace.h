#pragma once
// The bus trace without any window: a recorder that keeps every frame a bus sees (and those this program
// sends) with the bus's faults and state changes in a TraceRing, on the thread that delivers them; the
// decoded text of an entry, made only when a row is shown; and log files read into a ring and written from
// one. The window's trace and a command line alike can use it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "can/bus.h"
#include "can/logfile.h"
#include "can/tracering.h"

class TraceRecorder {
public:
    explicit TraceRecorder(TraceRing& ring);
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Records bus from now on (in place of the one recorded so far): every frame it sees and sends, the error
    // frames its adapter tells of, and its faults.
    void Attach(Bus& bus);
    // Stops recording; what was recorded stays.
    void Detach();
    // The bus's status as asked for between faults: a mark when the state it names is another one than the
    // last marked. Any thread.
    void NoteStatus(uint32_t status, bool open);

    // Frames recorded, and faults (errors and the bus going away), since the recorder was made.
    uint64_t Frames() const;
    uint64_t Faults() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    Bus::Listener frames_;
    Bus::Listener faults_;
    Bus::Listener errorFrames_;
};

// The decoded column of an entry: J1939 for an extended frame, CANopen (with the transmitter's own entries
// named) for a standard one, the text of a mark ("bus state: warning", "error: transmit queue full", "bus
// lost: ..."), "error frame" with its class for an error frame; empty for a frame that says nothing more.
std::string TraceEntryText(const TraceEntry& entry);

// What reading a log into a ring found.
struct TraceFileRead {
    uint64_t Records = 0; // records in the file
    uint64_t Kept = 0;    // of them in the ring: the first ones, as many as it holds
    bool Offset = false;  // the file's times count from its start (it gives no date)
};
// Reads the log at path in format into ring, after what it holds. Raises as ReadLogFile.
TraceFileRead ReadTraceFile(const std::string& path, LogFormat format, TraceRing& ring);

// Writes the frames that next hands out (it returns false at the end) to path in format, whole or not at
// all; marks are left out. offset: the times count from the start of a log that gave no date. Raises
// Exception naming the file.
void WriteTraceFile(const std::string& path, LogFormat format, const LogWriterOptions& options, bool offset,
                    const std::function<bool(TraceEntry&)>& next);
