// The K icon in the built executables: korvo.exe's own icon group, at every
// size the shell asks for, and the same pictures in the installer.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <utility>

#include "korvo_exe.h"

namespace {

// One entry of an icon group as stored in an executable (GRPICONDIRENTRY).
#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

struct Module {
  HMODULE h = nullptr;
  explicit Module(const std::wstring& path)
      : h(LoadLibraryExW(path.c_str(), nullptr,
                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h) FreeLibrary(h);
  }
};

std::string resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  if (!loaded) return {};
  return std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
}

BOOL CALLBACK firstGroup(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  *reinterpret_cast<LPWSTR*>(out) = name;
  return FALSE;
}

// Each picture of the module's first icon group by its width (0 for 256),
// as bytes.
std::map<int, std::string> pictures(HMODULE module) {
  std::map<int, std::string> found;
  LPWSTR group = nullptr;
  EnumResourceNamesW(module, RT_GROUP_ICON, firstGroup, reinterpret_cast<LONG_PTR>(&group));
  std::string dir = group ? resourceBytes(module, group, RT_GROUP_ICON) : "";
  if (dir.size() < 6) return found;
  WORD count = *reinterpret_cast<const WORD*>(dir.data() + 4);
  for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(GroupEntry) <= dir.size(); i++) {
    const auto* e = reinterpret_cast<const GroupEntry*>(dir.data() + 6 + i * sizeof(GroupEntry));
    found[e->width] = resourceBytes(module, MAKEINTRESOURCEW(e->id), RT_ICON);
  }
  return found;
}

}  // namespace

TEST(KorvoIcon, TheExecutableCarriesItAtEverySize) {
  if (!korvoexe::built()) GTEST_SKIP() << KORVO_EXE << " is not built";
  Module korvo(korvoexe::path());
  ASSERT_TRUE(korvo.h);
  ASSERT_TRUE(FindResourceW(korvo.h, MAKEINTRESOURCEW(1), RT_GROUP_ICON));
  auto found = pictures(korvo.h);
  for (int width : {16, 20, 24, 32, 40, 48, 64, 0})
    EXPECT_FALSE(found[width].empty()) << "no picture " << width << " wide";
  // What the window asks for, big and small, is there to load.
  for (int metric : {SM_CXICON, SM_CXSMICON}) {
    int size = GetSystemMetrics(metric);
    HICON icon = static_cast<HICON>(
        LoadImageW(korvo.h, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    EXPECT_TRUE(icon) << size;
    ICONINFO info{};
    if (icon && GetIconInfo(icon, &info)) {
      BITMAP bits{};
      GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bits, &bits);
      EXPECT_EQ(bits.bmWidth, size);
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }
    if (icon) DestroyIcon(icon);
  }
}

TEST(KorvoIcon, TheInstallerShowsTheSamePictures) {
  if (!korvoexe::built()) GTEST_SKIP() << KORVO_EXE << " is not built";
  Module setup(korvoexe::dosPath(KORVO_SETUP));
  if (!setup.h) GTEST_SKIP() << "the installer is not built (the package target)";
  Module korvo(korvoexe::path());
  ASSERT_TRUE(korvo.h);
  auto ours = pictures(korvo.h), theirs = pictures(setup.h);
  for (int width : {16, 32, 48, 0}) {
    EXPECT_FALSE(theirs[width].empty()) << width;
    EXPECT_EQ(theirs[width], ours[width]) << width;
  }
}
