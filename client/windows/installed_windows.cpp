// Administrator rights only for an installed copy. An elevated process loads
// the DLLs it imports that are not KnownDLLs from its own folder first, so a
// copy in a folder the user can write (a downloads folder, an unpacked zip)
// would run as administrator whatever a program of the user put beside it.
// The copy counts as installed when its file and folder can be changed only
// by SYSTEM, Administrators and TrustedInstaller (as under Program Files),
// and no folder above can be renamed or taken over by anyone else.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "../platform.h"
#include "handle_windows.h"
#include "installed_windows.h"
#include "notice_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// What lets its holder change a file, or what a folder holds.
constexpr ACCESS_MASK changeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// What lets its holder put another folder in a folder's place above.
constexpr ACCESS_MASK replaceRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

constexpr wchar_t trustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool isTrustedInstaller(PSID sid) {
  PSID ti = nullptr;
  if (!ConvertStringSidToSidW(trustedInstaller, &ti)) return false;
  bool same = EqualSid(sid, ti);
  LocalFree(ti);
  return same;
}

bool isAdministration(PSID sid) {
  return sid && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) ||
          IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || isTrustedInstaller(sid));
}

// The security descriptor read through the open handle, freed at the end.
struct Security {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Security(HANDLE h) {
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
      sd = nullptr;
  }
  ~Security() { LocalFree(sd); }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
};

// True when the owner and every entry of the list that applies to the object
// itself and grants any of rights belong to the administration. No list at
// all grants everyone everything.
bool onlyAdministrationHolds(HANDLE h, ACCESS_MASK rights) {
  Security s(h);
  if (!s.sd || !isAdministration(s.owner) || !s.dacl) return false;
  for (DWORD i = 0; i < s.dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(s.dacl, i, reinterpret_cast<void**>(&ace))) return false;
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE || ace->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
      continue;
    // The two allowing kinds laid out as mask then SID; any other allowing
    // kind is not read and is taken as granting.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      return false;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & rights) != 0 && !isAdministration(&allowed->SidStart)) return false;
  }
  return true;
}

Handle openForSecurity(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The folder holding path, "" at the top of a volume.
std::wstring parentOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  std::wstring parent = path.substr(0, slash);
  // "C:" is the volume's current folder, not its root.
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  return parent == path ? std::wstring() : parent;
}

}  // namespace

bool onlyAdministratorsCanChange(const std::wstring& exe) {
  Handle file = openForSecurity(exe);
  if (!file.h || !onlyAdministrationHolds(file.h, changeRights)) return false;
  std::wstring folder = parentOf(exe);
  Handle dir = openForSecurity(folder);
  if (folder.empty() || !dir.h || !onlyAdministrationHolds(dir.h, changeRights)) return false;
  for (std::wstring above = parentOf(folder); !above.empty(); above = parentOf(above)) {
    Handle up = openForSecurity(above);
    if (!up.h || !onlyAdministrationHolds(up.h, replaceRights)) return false;
    if (above.size() <= 3) break;  // the volume's root
  }
  return true;
}

std::string installedCopyProblem() {
  std::wstring exe = executablePath();
  if (!exe.empty() && onlyAdministratorsCanChange(exe)) return "";
  return narrow(notInstalledText);
}

std::string checkInstalledCopy() {
  std::string problem = installedCopyProblem();
  if (!problem.empty()) showNotice(notInstalledText);
  return problem;
}

}  // namespace platform
