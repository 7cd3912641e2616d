// A message the user must see when the client cannot go on: a console line
// is lost when the program was started from Explorer.
#pragma once

#include <string>

namespace platform {

// Shows text in a message box titled "Korvo" and returns once it is closed.
void showNotice(const std::wstring& text);

}  // namespace platform
