#pragma once
// Bus settings as people see them: every output shows a bus setting through here, so that the service
// access code of the simulated bus never appears.
#include <string>

// A bus setting, or a part of one, as every output shows it to people: the value of an option that names the
// code, however it is written ("code=HEX", "CODE = HEX", "code:HEX", "code HEX"), reads "(hidden)", and so do
// the pieces after it that a comma typed into the code leaves without a key of their own. Everything else
// stands as it is: a path or an interface that happens to hold hexadecimal digits is shown whole.
std::string BusSpecForMessages(const std::string& busSpec);
