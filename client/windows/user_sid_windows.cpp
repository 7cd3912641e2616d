/*
 * Turns the user SID in the process's own access token, not an impersonating thread's, into text.
 */
#include "user_sid_windows.h"

#include <windows.h>
// windows.h first
#include <sddl.h>

#include "handle_windows.h"

namespace platform {

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  // Expected to fail: without a buffer it only reports the bytes needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return {};
  // Copied before LocalFree releases the buffer the conversion allocated.
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

}  // namespace platform
