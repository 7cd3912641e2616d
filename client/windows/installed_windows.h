// Whether this executable is an installed copy, which alone may run elevated.
#pragma once

#include <string>

namespace platform {

// The refusal of an elevated start from anywhere else.
inline constexpr const wchar_t* notInstalledText =
    L"Для этого режима установите Korvo: запуск с правами администратора возможен только из "
    L"установленной копии.";

// True when exe, its folder, and the folders above can be changed (the
// folders above: renamed, emptied or taken over) by no one but SYSTEM,
// Administrators and TrustedInstaller.
bool onlyAdministratorsCanChange(const std::wstring& exe);

// "" for an installed copy, else the refusal's text (nothing shown).
std::string installedCopyProblem();

}  // namespace platform
