// The current user's SID as text.
#pragma once

#include <string>

namespace platform {

// "S-1-5-21-..."; empty when unknown.
std::wstring currentUserSid();

}  // namespace platform
