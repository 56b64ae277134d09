#pragma once
// What a write that sends many values did, value by value: written (the device confirmed it), failed (the
// device refused it, or the adapter did), not confirmed (no answer: the value may have landed or not), or
// not attempted. Both front ends show it after a write that did not complete, so that a user knows what
// the device holds.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class StepState : uint8_t { Written, Failed, NotConfirmed, NotAttempted };

struct WriteStep {
    uint8_t Subindex = 0;
    uint32_t Value = 0;
    StepState State = StepState::NotAttempted;
    std::string Error;                 // the transfer's message when it failed or was not confirmed
    std::optional<uint32_t> AbortCode; // the device's abort code when it refused the value
    bool BusFailed = false;            // the adapter refused it or the bus failed, not the device
};

// A step that is to be sent.
inline WriteStep PlannedStep(uint8_t subindex, uint32_t value) {
    WriteStep step;
    step.Subindex = subindex;
    step.Value = value;
    return step;
}

struct WriteReport {
    std::vector<WriteStep> Steps; // in the order they are sent
    bool Cancelled = false;       // the user stopped it
    std::string StopReason;       // why the steps after the last attempted one were not attempted

    int Count(StepState state) const;
    std::vector<uint8_t> Subindices(StepState state) const;
    bool Complete() const { return Count(StepState::Written) == static_cast<int>(Steps.size()); }
    int Attempted() const { return static_cast<int>(Steps.size()) - Count(StepState::NotAttempted); }
    // The first failed or unconfirmed step, or null.
    const WriteStep* FirstProblem() const;
};

// The bytes of an object (0x20FF) that a read found, by subindex; none where it was not read.
using KnownBytes = std::array<std::optional<uint8_t>, 256>;
// Leaves out the steps not yet attempted whose value the device is known to hold already, so that a write
// sends only what differs.
void DropKnownSteps(WriteReport& report, const KnownBytes& present);

// A value read back after a write that differs from what was written.
struct VerifyMismatch {
    uint8_t Subindex = 0;
    uint32_t Written = 0;
    uint32_t Read = 0;
};

// Subindices as hexadecimal byte ranges: "01..5C, 60, 62..FF" (empty list: "none").
std::string HexRanges(const std::vector<uint8_t>& subindices);
// Subindices in decimal with their names in the configuration object: "68 (TRR, low byte), 69 (...)".
std::string NamedSubindices(const std::vector<uint8_t>& subindices);

// The report of a configuration write as lines: "Written: ...", "Failed: ... (first failure: ...)",
// "Not confirmed (no answer; the value may have landed): ...", "Not attempted: ...", a line for every value
// of several bytes that did not land whole ("PGN (subindices 10..11): 10 written, 11 not confirmed; the
// device may hold a mix of the old and the new PGN."), and why it stopped.
std::vector<std::string> ConfigWriteLines(const WriteReport& report);
// The report of an EEPROM write: the counts, the byte ranges, and what the device holds, e.g.
// "The device holds bytes 01..64 of the image; 65..FF are unchanged."; after a cancel first
// "Cancelled after 92 of 255 bytes: 01..5C written, 5D..FF not written".
std::vector<std::string> EepromWriteLines(const WriteReport& report);
