#pragma once
// A simulated pressure transmitter: CANopen SDO server (expedited) on 0x600/0x580 + node id, NMT, J1939
// address claim and periodic measurement, with its 256 configuration bytes in object 0x20FF.
//
// Object dictionary:
//   0x1000/0  device type (u32, read-only)
//   0x1001/0  error register (u8, read-only)
//   0x1008/0  manufacturer device name (visible string, longer than four bytes: a segmented upload)
//   0x1018/0..4  identity: number of entries, vendor id, product code (bytes 17..20), revision, serial
//             number (identity number of the NAME); read-only
//   0x2000/*  service access sequence: four uploads whose subindices are the access code, in order, open
//             service access; any other request (another entry, a wrong subindex) restarts the sequence.
//             Uploads answer 0, except that the fourth upload in a row that leaves service access closed
//             aborts with 0x08000022: the tool takes the fourth read's result as the outcome.
//   0x2080/0  present pressure in bar (32-bit float, read-only)
//   0x2081/0  service access probe (u8, read-only); aborts 0x08000022 while service access is closed
//   0x20FF/0..255  the configuration bytes; read and write only while service access is open
//
// Segmented uploads follow CiA 301 (toggle bit, last segment flag); segmented downloads are refused.
// Abort codes: 0x05040001 unknown or non-expedited command, 0x05030000 toggle bit not alternated, 0x06010002
// write to a read-only entry, 0x06020000 unknown object, 0x06090011 unknown subindex, 0x06090030 value out of
// range, 0x08000022 service access closed.
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "can/frame.h"
#include "util/clock.h"

struct SimTransmitterOptions {
    uint8_t SourceAddress = 0x80;                  // seeds byte 9 of the default content
    std::array<uint8_t, 4> AccessCode{};           // the program passes the setting or the built-in default
    std::optional<std::array<uint8_t, 256>> Image; // start content; default content otherwise
    bool Locked = true;             // false: service access open from the start and after each reset
    uint32_t Revision = 0x00010002; // object 0x1018/3
    bool Measure = true;            // send the periodic measurement
};

class SimTransmitter {
public:
    using TimePoint = Clock::TimePoint;

    explicit SimTransmitter(const SimTransmitterOptions& options);

    // The realistic default content: NAME, SA, PGN 65263, priority 6, SPN 100, product code, range
    // 0 ... 250 bar, unit 254, date 15.06.2021, rate 500 ms.
    static std::array<uint8_t, 256> DefaultContent(uint8_t sourceAddress);
    // The identity number of the NAME in the default content, which is also the serial number (0x1018/4):
    // one of its own for each source address, 74565 (0x12345) for 0x80.
    static constexpr uint32_t kIdentityNumberAt80 = 0x12345;
    static uint32_t IdentityNumberOf(uint8_t sourceAddress);

    uint8_t NodeId() const; // the node id of the source address
    // The address taken from byte 9 at power-up or the last reset; writes to byte 9 count from the next
    // reset on.
    uint8_t SourceAddress() const;
    bool ServiceAccessOpen() const;
    std::array<uint8_t, 256>& Eeprom();
    const std::array<uint8_t, 256>& Eeprom() const;
    const SimTransmitterOptions& Options() const { return options_; }

    // Power-up: takes the source address from byte 9, closes service access (unless unlocked), sends the
    // address claim and starts the measurement clock.
    void PowerUp(std::vector<tCanFrame>& out, TimePoint now);
    // A frame from the bus; replies go to out. Returns true when the frame was an SDO request to this node
    // (answered or deliberately not).
    bool HandleFrame(const tCanFrame& frame, std::vector<tCanFrame>& out, TimePoint now);
    // True when frame is an SDO request (standard data frame on 0x600 + node id) to this node.
    bool IsSdoRequest(const tCanFrame& frame) const;
    // The measurement frame due at now, if any (every TRR ms from power-up; none while the rate is 0).
    void Tick(TimePoint now, std::vector<tCanFrame>& out);
    // When the next measurement frame is due; none when the transmitter does not measure.
    std::optional<TimePoint> NextMeasurementDue() const;
    // The measurement frame for the present configuration and pressure (bar).
    tCanFrame MeasurementFrame(double pressureBar) const;
    // The address claim frame for the present NAME and source address.
    tCanFrame AddressClaimFrame() const;
    // The raw value the measurement carries for pressureBar (rounded, limited to the valid range of the
    // configured data length); none when the range end is no positive number.
    std::optional<uint32_t> RawValue(double pressureBar) const;
    // The repetition rate in ms (bytes 68/69).
    uint16_t RepetitionRateMs() const;

    double PressureBar = 5.0; // what the transmitter measures

private:
    void Reset(std::vector<tCanFrame>& out, TimePoint now);
    // A reply to an initiate request: its command byte and bytes 4..7.
    struct SdoAnswer {
        uint8_t Command;
        uint32_t Value;
        static SdoAnswer Abort(uint32_t code);
        static SdoAnswer Expedited(int size, uint32_t value);
        static SdoAnswer Segmented(std::size_t size); // an upload's start, its size stated
        static SdoAnswer Confirmed();                 // a download's
    };
    void HandleSdo(const tCanFrame& request, std::vector<tCanFrame>& out);
    SdoAnswer AnswerUpload(uint16_t index, uint8_t subindex);
    SdoAnswer AnswerIdentity(uint8_t subindex) const;
    // data: bytes 4..7 of the request.
    SdoAnswer AnswerDownload(uint8_t command, uint16_t index, uint8_t subindex, const uint8_t* data);
    // The access sequence on 0x2000: any request other than the next code step restarts it.
    void TrackAccessSequence(uint16_t index, uint8_t subindex, bool upload);
    void HandleSegment(const tCanFrame& request, std::vector<tCanFrame>& out);

    struct SegmentedUpload {
        uint16_t Index = 0;
        uint8_t Subindex = 0;
        std::string Data;
        std::size_t Sent = 0;
        uint8_t Toggle = 0;
    };
    std::optional<SegmentedUpload> segmented_;

    SimTransmitterOptions options_;
    std::array<uint8_t, 256> eeprom_{};
    uint8_t sourceAddress_ = 0x80;
    bool serviceOpen_ = false;
    int accessStep_ = 0; // code bytes matched so far
    int accessRun_ = 0;  // 0x2000 uploads in a row
    TimePoint nextMeasurement_{};
    bool measuring_ = false;
};

// A frame built from its parts (Len = data.size(), at most 8 bytes).
tCanFrame MakeFrame(uint32_t id, uint8_t msgType, std::initializer_list<uint8_t> data);

// One log line for an SDO request and the reply it got (reply null: no reply). Requests to 0x2000 are
// logged without their subindex, so that the access code never reaches a log.
std::string SdoLogLine(const tCanFrame& request, const tCanFrame* reply);
