#pragma once
// A production profile: what every transmitter of one kind is to hold (any subset of its J1939
// configuration, an address plan for several devices, an EEPROM image) and what a device must be before
// anything is written to it (identity checks). Read from JSON ("format": "pelmora-profile/1", described by
// docs/pelmora-profile.schema.json), or from the document of `read --json`. A profile is checked whole
// before any bus is opened; a refusal names the key.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "j1939/fields.h"

namespace production {

inline constexpr const char* kProfileFormat = "pelmora-profile/1";

// A profile that cannot be used: the message names the key ("configuration.trr_ms: 0 is out of range
// (1..65535)").
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which source address a device gets, by what identifies it. Exactly one of the three keys is set.
struct AddressPlanEntry {
    std::optional<uint32_t> SerialNumber;   // 0x1018/4
    std::optional<uint32_t> IdentityNumber; // of the NAME
    std::optional<uint8_t> NodeId;          // the node it answers on (its place on the fixture)
    uint8_t SourceAddress = 0;
};

// What a device must be before anything is written; an empty list accepts any value.
struct IdentityChecks {
    std::vector<uint32_t> VendorIds;            // 0x1018/1
    std::vector<int64_t> ProductCodes;          // 0x20FF 17..20, as read shows it
    std::vector<std::string> FirmwareRevisions; // 0x1018/3 as "1.2"
    std::vector<float> RangeLows, RangeHighs;   // pressure range ends in the device's unit
    std::vector<uint8_t> UnitCodes;             // 30 psi, 200 kPa, 254 bar
    bool Empty() const {
        return VendorIds.empty() && ProductCodes.empty() && FirmwareRevisions.empty() && RangeLows.empty() &&
               RangeHighs.empty() && UnitCodes.empty();
    }
};

struct Profile {
    std::string Name;      // "name", else the file's base name
    std::string Sha256;    // of the file's bytes, lower-case hex
    QByteArray Text;       // the file's bytes
    bool FromRead = false; // the document of `read --json`

    // The configuration: the writable NAME and identifier fields given, in the order of kWritableFields.
    std::vector<std::pair<J1939Field, uint32_t>> Fields;
    std::optional<uint16_t> Pgn, Spn; // together, a pair of the catalogue
    std::optional<uint16_t> TrrMs;
    std::vector<AddressPlanEntry> AddressPlan;
    // The EEPROM image (bytes 1..255 are written, but for the device's own identity number and date).
    std::optional<std::string> ImagePath;
    std::optional<std::array<uint8_t, 256>> Image;
    IdentityChecks Checks;

    // The fixed source address of the configuration, if any.
    std::optional<uint8_t> SourceAddress() const;
    // True when the profile writes anything at all.
    bool WritesAnything() const { return !Fields.empty() || Pgn || TrrMs || !AddressPlan.empty() || Image; }
};

// The keys a profile's "configuration" takes, in the order the tool lists them.
const std::vector<std::string>& ConfigurationKeys();
// The keys of "checks".
const std::vector<std::string>& CheckKeys();

// Parses a profile. baseDir: where a relative "eeprom_image" is looked for; name: the default name.
Profile ParseProfile(const QByteArray& bytes, const QString& baseDir, const std::string& name);
// Reads and parses a profile file ("-" for standard input is not taken); ProfileError names the file when it
// cannot be read.
Profile LoadProfile(const std::string& path);

} // namespace production
