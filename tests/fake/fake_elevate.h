// Scripted answer of the elevation prompt.
#pragma once

#include <string>

namespace fake {

// What startElevatedCopy returns: "" when the copy "was started", otherwise
// the error text. Declined ("The operation was canceled by the user.") at start,
// so that no test ends its process by accident.
void setElevationAnswer(const std::string& err);
// What startAdminHelper returns: "" when the helper "runs" from then on,
// otherwise the error text; declined at start.
void setHelperAnswer(const std::string& err);
// The helper is gone (as after its end); hasAdmin follows isElevated again.
void endHelper();
// What checkElevatingUser returns; "" (taken) at start.
void setAdoptAnswer(const std::string& err);
// What prepareElevatedStart returns; "" (usable) at start.
void setStartProblem(const std::string& problem);
// What checkInstalledCopy returns; "" (an installed copy) at start.
void setInstallProblem(const std::string& problem);
// What prepareAdminBase returns; "" (made) at start.
void setAdminBaseAnswer(const std::string& err);

}  // namespace fake
