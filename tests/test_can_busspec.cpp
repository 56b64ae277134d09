// Bus settings as messages show them: the service access code never appears, however it is written.
#include <gtest/gtest.h>

#include <utility>

#include "can/busspec.h"

TEST(BusSpecs, InMessagesTheAccessCodeIsHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"sim:code=12345678", "sim:code=(hidden)"},
        {"sim:sa=0x85,code=12345678,locked=0", "sim:sa=0x85,code=(hidden),locked=0"},
        {"sim:CODE=1234,Code =5678,", "sim:CODE=(hidden),Code =(hidden),"},
        {"sim:sa=0x85", "sim:sa=0x85"},
        {"sim", "sim"},
        {"socketcan:can0", "socketcan:can0"},
        {"virtualcan:tcp://127.0.0.1:35468/can0", "virtualcan:tcp://127.0.0.1:35468/can0"},
        {"/opt/lib/libpcan.so", "/opt/lib/libpcan.so"},
        // The typos of the code option.
        {"sim:code:0A1B2C3D", "sim:code:(hidden)"},
        {"sim:code 0A1B2C3D,sa=0x85", "sim:code (hidden),sa=0x85"},
        {"sim:CODE=0a1b2c3d", "sim:CODE=(hidden)"},
        {"sim:Code0A1B2C3D", "sim:Code(hidden)"},
        {"sim code=0A1B2C3", "sim code=(hidden)"},
        {"sim:sa=0x85;code=1", "sim:sa=0x85;code=(hidden)"},
        {"sim:--code=0A1B2C3D", "sim:--code=(hidden)"},
        {"virtualcan:code=0A1B2C3D", "virtualcan:code=(hidden)"},
        // What is not the code stands as it is, hexadecimal digits or not: paths, interfaces, other keys.
        {"sim:sa=0A1B2C3D", "sim:sa=0A1B2C3D"},
        {"sim:0x0A1B2C3D", "sim:0x0A1B2C3D"},
        {"sim:kode=0A1B2C3D4", "sim:kode=0A1B2C3D4"},
        {"sim:sa=0x85,locked=0,delay=12", "sim:sa=0x85,locked=0,delay=12"},
        {"/opt/code/libpcan.so", "/opt/code/libpcan.so"},
        {"/opt/pcan-code/libpcan.so", "/opt/pcan-code/libpcan.so"},
        {"/home/user/build-d41d8cd9/tests/driverlib/libdrv.so",
         "/home/user/build-d41d8cd9/tests/driverlib/libdrv.so"},
        {"/opt/0xDEADBEEF12/libpcan.so", "/opt/0xDEADBEEF12/libpcan.so"},
        {"socketcan:0A1B2C3D", "socketcan:0A1B2C3D"},
        {"virtualcan:tcp://127.0.0.1:35468/can1", "virtualcan:tcp://127.0.0.1:35468/can1"},
        // A comma typed into the code: the pieces after it without a key of their own are more of it.
        {"sim:code=0A1B,2C3D", "sim:code=(hidden),(hidden)"},
        {"sim:code=0A,1B,2C3D,sa=0x85,locked", "sim:code=(hidden),(hidden),(hidden),sa=0x85,locked"},
        {"sim:sa=0x85,CODE 0A1B, 2C3D,", "sim:sa=0x85,CODE (hidden),(hidden),"},
        {"sim:code=,0A1B", "sim:code=,(hidden)"},
        {"sim:locked,sa=0x85", "sim:locked,sa=0x85"},
    };
    for (const auto& [bus, shown] : cases) EXPECT_EQ(BusSpecForMessages(bus), shown) << bus;
}
