#pragma once
// A simulated pressure transmitter: CANopen SDO server (expedited) on 0x600/0x580 + node id, NMT, J1939
// address claim and periodic measurement, with its 256 configuration bytes in object 0x20FF.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can/driver.h"

struct SimTransmitterOptions {
    uint8_t SourceAddress = 0x80;
    std::array<uint8_t, 4> AccessCode{}; // the program passes the setting or the built-in default
    std::optional<std::array<uint8_t, 256>> Image; // start content; default content otherwise
    bool Locked = true;                  // false: service access open from the start
    uint32_t Revision = 0x00010002;      // object 0x1018/3
    bool Measure = true;                 // send the periodic measurement
};

class SimTransmitter {
public:
    explicit SimTransmitter(const SimTransmitterOptions& options);

    // The realistic default content: NAME, SA, PGN 65263, priority 6, SPN 100, product code, range
    // 0 ... 250 bar, unit 254, date 15.06.2021, rate 500 ms.
    static std::array<uint8_t, 256> DefaultContent(uint8_t sourceAddress);

    uint8_t NodeId() const; // source address AND 0x7F
    uint8_t SourceAddress() const;
    bool ServiceAccessOpen() const;
    std::array<uint8_t, 256>& Eeprom();
    const std::array<uint8_t, 256>& Eeprom() const;

    // Power-up: the address claim.
    void PowerUp(std::vector<tCanFrame>& out);
    // A frame from the bus; replies go to out. Returns true when the frame was an SDO request to this node
    // (answered or deliberately not).
    bool HandleFrame(const tCanFrame& frame, std::vector<tCanFrame>& out);
    // The measurement frame due at now, if any (every TRR ms from power-up).
    void Tick(std::chrono::steady_clock::time_point now, std::vector<tCanFrame>& out);
    // The measurement frame for the present configuration and pressure (bar).
    tCanFrame MeasurementFrame(double pressureBar) const;
    // The address claim frame for the present NAME and source address.
    tCanFrame AddressClaimFrame() const;

    // SDO behaviour changes for tests (abort codes per entry are set on the bus).
    double PressureBar = 100.0; // what the transmitter measures

private:
    SimTransmitterOptions options_;
    std::array<uint8_t, 256> eeprom_{};
    bool serviceOpen_ = false;
    int accessStep_ = 0;
    std::chrono::steady_clock::time_point nextMeasurement_{};
    bool measuring_ = false;
};
