#pragma once
// What a program can open: the interfaces that Qt's CAN plugins report, and for a plugin that cannot work
// here (its vendor library is missing) why not.
#include <string>
#include <vector>

struct AdapterInterface {
    std::string Name;        // "can0"
    std::string Description; // the plugin's own words for it; may be empty
    std::string Bus;         // the bus setting that opens it: "socketcan:can0"
};

struct AdapterPlugin {
    std::string Name;        // "socketcan"
    std::string Description; // what kind of adapter it drives: "Linux SocketCAN interfaces"
    bool Loads = false;      // the plugin and what it needs loaded
    std::string Problem;     // why not, in one line (the plugin's own message)
    std::vector<AdapterInterface> Interfaces;
};

// What the buses without a plugin are, in the lists of what can be opened.
constexpr const char* kSimBusText = "the built-in simulated transmitter, inside this program";
constexpr const char* kVirtualBusText = "the virtual bus between programs on this machine";

// Every Qt CAN plugin but the virtual bus (which the programs speak themselves), in the order Qt lists them,
// with the interfaces it reports. Asks each plugin, which may load a vendor library: call it off the GUI
// thread.
std::vector<AdapterPlugin> ListAdapters();

// Qt's CAN plugins warn on the console whenever they cannot load an optional vendor library ("Cannot load
// library pcanbasic: ..."), also where nothing is wrong. From now on such lines go to the bus's debug log
// (category pelmora.bus) instead; ListAdapters says the same where it matters, in one line. Every other
// message goes where it went before.
void QuietCanPluginLoader();
