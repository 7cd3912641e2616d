// Administrator rights only for an installed copy: a program in a folder its
// user can write is not one.
#include <gtest/gtest.h>
#include <windows.h>

#include "child_windows.h"
#include "installed_windows.h"
#include "platform.h"
#include "wide_windows.h"

// This suite's executable lies in the build's folder, the user's own: it is
// no installed copy, so an elevated start of it is refused, and the
// unelevated client does not even ask for one, answering with the refusal.
TEST(InstalledCopy, AProgramInTheUsersFolderIsNone) {
  EXPECT_FALSE(platform::onlyAdministratorsCanChange(platform::widen(selfPath())));
  const std::string refusal = platform::narrow(platform::notInstalledText);
  EXPECT_EQ(platform::installedCopyProblem(), refusal);
  EXPECT_EQ(platform::startElevatedCopy(""), refusal);
}

// A path that names nothing, or a folder's root alone, is no installed copy.
TEST(InstalledCopy, NothingThereIsNone) {
  for (const wchar_t* path : {L"C:\\no-such-folder\\korvo.exe", L"C:\\", L"korvo.exe", L""})
    EXPECT_FALSE(platform::onlyAdministratorsCanChange(path)) << platform::narrow(path);
}
