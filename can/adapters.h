#pragma once
// What a program can open: the interfaces that Qt's CAN plugins report, and for a plugin that cannot work
// here (its vendor library is missing) why not.
#include <map>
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

// For each plugin that needs a vendor library to open anything, the names it loads the library by (as
// QLibrary takes them; the plugin works when one of them loads).
using VendorLibraries = std::map<std::string, std::vector<std::string>>;
// Those of the plugins that come with Qt 6.4 which list interfaces without the library: peakcan
// (pcanbasic), tinycan (mhstcan), systeccan (usbcan64, or usbcan32 on 32-bit machines), vectorcan (vxlapi64
// or vxlapi). passthrucan loads the J2534 library its interface names; socketcan needs none (libsocketcan
// only sets the bit rate and reads the bus state).
const VendorLibraries& QtPluginVendorLibraries();

// Every Qt CAN plugin but the virtual bus (which the programs speak themselves), in the order Qt lists them,
// with the interfaces it reports. A plugin works when it reports no error and one of its vendor libraries
// loads; one that does not work lists no interfaces and says why. Asks each plugin and loads the vendor
// libraries: call it off the GUI thread.
std::vector<AdapterPlugin> ListAdapters(const VendorLibraries& vendorLibraries = QtPluginVendorLibraries());

// Qt's CAN plugins say on the console whenever they cannot load a vendor library ("Cannot load library
// pcanbasic: ...", "Cannot load library libsocketcan, some functionality will not be available."), also
// where nothing is wrong, and what they do (a server started). From now on such lines go to the bus's debug
// log (category pelmora.bus, QT_LOGGING_RULES="pelmora.bus.debug=true" shows them) instead; ListAdapters
// says what matters, in one line. Their other warnings, and their debug lines where QT_LOGGING_RULES turns
// them on, go where they went before. Each program's main calls it once its application object exists.
void QuietCanPluginLoader();

// After a library that did not load (QLibrary::load): lets go of the text of the failure that the C library
// keeps for the calling thread. glibc keeps it until dlerror() is asked once more than QLibrary asked; a
// thread that ends frees it only on its way out, which a program that ends at the same moment may not wait
// for.
void ReleaseLibraryLoadError();
