#pragma once
// Bus settings as people see them: every output shows a bus setting through here, so that the service
// access code of the simulated bus never appears.
#include <string>

// A bus setting, or a part of one, as every output shows it to people: the value of an option that names the
// code, however it is written ("code=HEX", "CODE = HEX", "code:HEX", "code HEX"), and every word that looks
// like the code (eight or more hexadecimal digits, with or without 0x, after whatever key) read "(hidden)".
std::string BusSpecForMessages(const std::string& busSpec);
