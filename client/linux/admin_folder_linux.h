// The root helper's use of its own folder beyond the seam.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Removes the named files from the administrators' folder; what is missing
// is no error.
void removeAdminFiles(const std::vector<std::string>& names);

}  // namespace platform
