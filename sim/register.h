#pragma once
// The built-in simulated bus as a bus backend: "sim" or "sim:OPTIONS", options separated by commas:
//   sa=0x80          add a transmitter with this source address, 0..253, decimal or 0x hex (repeatable;
//                    default one at 0x80, or at byte 9 of the image)
//   code=12345678    service access code of the transmitters (eight hex digits; default: the one the
//                    program registered the scheme with, its settings file's ServiceAccessCode)
//   file=PATH        start the transmitters from this EEPROM image (.mch); sa= overrides its byte 9
//   locked=0|1       0: the transmitters grant service access from the start
//   delay=MS         reply delay
//   silent=1         the transmitters answer no SDO request (they still claim their address)
//   background=N     N frames per second of J1939 traffic from other nodes
//   measure=0        no periodic measurement frames
//   claim=MS         the transmitters claim their address again every MS ms, as a transmitter plugged in
//                    anew would, so that a listening "Find Device" finds them on the bench
//   silent_after=N   SDO requests after the Nth get no reply
//   abort_after=N:CODE  SDO requests after the Nth are aborted with CODE (hex)
//   drop_after=N     after the Nth SDO request the transmitters leave the bus
//   lose_bus_after=N the Nth SDO request is applied, then the bus goes away before its reply
//   busoff=1         the adapter reports bus off and refuses every frame (status 0010)
//   refuse=HEX       the adapter refuses every frame with this driver status
//   paced=0          every frame arrives at once instead of after its time on the wire (sim/simbus.h)
//   error_rate=P     each frame on the bus is destroyed by an error frame with probability P and sent again
//   bus_off_after=N[:MS]  the frame after the Nth on the bus meets a bus that goes bus off for MS ms
//                    (default 100); then the controllers restart
//   tx_full_after=N  after the Nth frame on the bus every transmit queue stays full for 100 ms
// A boolean option without a value counts as 1 ("sim:silent").

#include <array>
#include <cstdint>
#include <string>

class BusFactory;

// Registers the scheme "sim" with a program's bus factory; defaultCode is the access code of transmitters
// whose options give none (the settings file's ServiceAccessCode).
void RegisterSimBus(BusFactory& buses, const std::array<uint8_t, 4>& defaultCode);
