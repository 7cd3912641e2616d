// Stand-in for protected storage: reversible, never the plain text, tied to a
// named key so that a blob made under another key fails to open.
#pragma once

#include <string>

namespace fake {

// The key that protect and unprotect use ("user" at start).
void setProtectKey(const std::string& key);
// When not empty, protectData fails with this text.
void setProtectError(const std::string& err);

}  // namespace fake
