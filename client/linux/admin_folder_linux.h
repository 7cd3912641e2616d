// The root helper's use of its own folder beyond the seam.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Opens /run/korvo, root's and closed to changes by anyone else, following
// no link on the way, creating what is missing; -1 with err set otherwise.
int openAdminBase(std::string& err);

// Removes the named files from the administrators' folder; what is missing
// is no error.
void removeAdminFiles(const std::vector<std::string>& names);

}  // namespace platform
