#pragma once
// The development page's device tools, free of any window: address-claim test frames, the object-read
// lines and the service-mode switch.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canopen/sdo.h"
#include "device/job.h"
#include "device/transmitter.h"

// The address claim built from the three edits. Raises eConvertError, or eRangeError for an identifier
// above 0x1FFFFFFF, before anything is sent.
tCanFrame BuildAddressClaimFrame(const std::string& idText, const std::string& saText,
                                 const std::string& nameText);
// The request for PGN 60928 to the global address: 0x18EAFFFE, extended, 00 EE 00.
tCanFrame RequestAddressClaimFrame();

// The five labelled lines of an object read ("HEX:    ", "UINT32: ", "INT32 : ", "DOUBLE: ",
// "VisibleString: "). The visible string holds one character per byte, least significant first, each the
// Unicode character of that code (UTF-8 encoded).
std::vector<std::string> ObjectReadLines(uint32_t value, char decimalSeparator);

// Object-read input: subindex 0..FF, index 0..FFFF, hex without prefix (eConvertError / eRangeError).
struct ObjectAddress {
    uint16_t Index;
    uint8_t Subindex;
};
ObjectAddress ParseObjectAddress(const std::string& indexText, const std::string& subindexText);

// Service mode for nodes first..last (unmasked, ascending), each with the reply time-out timeoutMs; what the
// unlock of each node brought through onNode. A cancel stops it between two nodes. The number of nodes tried.
int SwitchToService(Bus& bus, uint16_t timeoutMs, const ServiceAccessCode& code, int first, int last,
                    const std::function<void(int node, const SdoResult& access)>& onNode,
                    const JobControl& job = {});
// The same with one memo line per node through onLine.
int SwitchToService(Bus& bus, uint16_t timeoutMs, const ServiceAccessCode& code, int first, int last,
                    const std::function<void(int node, bool ok, const std::string& line)>& onLine,
                    const JobControl& job = {});
// What a cancelled switch did: "Cancelled after 3 of 256 nodes: 0..2 tried, 3..255 not tried".
std::string ServiceCancelledText(int first, int last, int tried);
// The refusal text when "von" is greater than "bis".
std::string VonBisOrderText(int von, int bis);

// The message of a failed object read: "SDO Abort: ..." (information box), the driver status text, or
// "Can't connect to node with ID 5 !". Raises "Unknown Errorcode!" for other results.
struct TransferErrorText {
    bool Information; // information box instead of error box
    std::string Text;
};
TransferErrorText ShowTransferErrorText(const SdoResult& result, uint8_t nodeId);

// The line of "Switch To Service" for one node: "Service-Mode für Node-ID 5 aktiviert!" or the failure line.
std::string ServiceModeLine(int node, bool ok);
