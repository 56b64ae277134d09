// The settings reader on any bytes: UTF-8, UTF-16 or UTF-32 text with sections and keys, and the values the
// programs take from it. The warning about the access code never shows it.
#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const IniFile ini = IniFile::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
    const Settings settings = SettingsFrom(ini, "fuzz.ini");
    const std::string code = ini.ReadString("Vexlor", "ServiceAccessCode").value_or("");
    // A value long enough, and with a digit, not to occur in the warning's own words.
    const bool distinct = code.size() >= 8 && code.find_first_of("0123456789") != std::string::npos;
    if (distinct)
        for (const std::string& warning : settings.Warnings)
            if (warning.rfind("Settings file fuzz.ini: ServiceAccessCode", 0) == 0 &&
                warning.find(code) != std::string::npos)
                __builtin_trap();
    ini.ReadBool("vexlor", "ENTWICKLUNG", false);
    return 0;
}
