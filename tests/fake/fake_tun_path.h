// The fake TUN path's script.
#pragma once

#include <string>

namespace fake {

// What tunRoutes and askSystemResolver answer from now on; "" succeeds.
void setTunPath(const std::string& routes, const std::string& resolver);

}  // namespace fake
