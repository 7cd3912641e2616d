// Scripted answer of the elevation prompt.
#pragma once

#include <string>

namespace fake {

// What startElevatedCopy returns: "" when the copy "was started", otherwise
// the error text. Declined ("The operation was canceled by the user.") at start,
// so that no test ends its process by accident.
void setElevationAnswer(const std::string& err);
// What adoptUserDataFolder and checkElevatingUser return; "" (taken) at start.
void setAdoptAnswer(const std::string& err);
// What prepareElevatedStart returns; "" (usable) at start.
void setStartProblem(const std::string& problem);

}  // namespace fake
