// The administrators' folder of an elevated client and the core's start from
// its copy there.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_windows.h"
#include "handle_windows.h"
#include "platform.h"
#include "sha256.h"
#include "user_sid_windows.h"
#include "wide_windows.h"

namespace fs = std::filesystem;

namespace {

constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                    WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the folder's access list, read back, grants write to: "SY", "BA" or
// the SID of anyone else; "protected" when it inherits nothing.
std::vector<std::string> writers(const std::string& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> found;
  DWORD rc = GetNamedSecurityInfoW(platform::widen(folder).c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << folder << ": " << rc;
    return found;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if (control & SE_DACL_PROTECTED) found.push_back("protected");
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writeRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      found.push_back("SY");
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      found.push_back("BA");
    } else {
      LPWSTR text = nullptr;
      ConvertSidToStringSidW(sid, &text);
      found.push_back(text ? platform::narrow(text) : "?");
      LocalFree(text);
    }
  }
  if (!owner || !IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) found.push_back("owner?");
  LocalFree(sd);
  return found;
}

// A folder made open to everyone, as a process of the user could have made it.
void makeOpenFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  EXPECT_TRUE(CreateDirectoryW(platform::widen(path).c_str(), &sa));
  LocalFree(sd);
}

// Whether this system keeps a folder's access list as it was set: some Wine
// builds keep none and answer with one made from the Unix mode bits.
bool keepsAccessLists() {
  fs::path probe =
      fs::temp_directory_path() / ("korvo-acl-probe-" + std::to_string(GetCurrentProcessId()));
  std::string path = utf8Path(probe);
  makeOpenFolder(path);
  auto w = writers(path);
  std::error_code ec;
  fs::remove_all(probe, ec);
  return std::find(w.begin(), w.end(), "S-1-1-0") != w.end();
}

}  // namespace

// Made afresh, or found made by someone else and open to everyone: both
// folders grant write to SYSTEM and Administrators only, inherit nothing and
// belong to Administrators.
TEST(AdminFolder, GrantsWriteOnlyToSystemAndAdministrators) {
  if (!platform::isElevated()) GTEST_SKIP() << "needs an elevated token";
  if (!keepsAccessLists()) GTEST_SKIP() << "this system keeps no access lists";
  std::string err;
  std::string folder = platform::adminFolder(err);
  ASSERT_FALSE(folder.empty()) << err;
  std::string parent = folder.substr(0, folder.rfind('\\'));
  for (bool premade : {false, true}) {
    SCOPED_TRACE(premade ? "found open to everyone" : "made afresh");
    std::error_code ec;
    fs::remove_all(fs::path(platform::widen(parent)), ec);
    if (premade) {
      makeOpenFolder(parent);
      makeOpenFolder(folder);
    }
    ASSERT_EQ(platform::adminFolder(err), folder) << err;
    for (const auto& f : {parent, folder}) {
      auto w = writers(f);
      std::sort(w.begin(), w.end());
      EXPECT_EQ(w, (std::vector<std::string>{"BA", "SY", "protected"})) << f;
    }
  }
}

// The core is copied into the folder and started from there: writing the
// data folder's copy through a handle held open meanwhile changes nothing of
// what runs, and the data folder's copy itself is refused.
TEST(AdminFolder, TheCoreRunsFromItsCheckedCopy) {
  if (!platform::isElevated()) GTEST_SKIP() << "needs an elevated token";
  fs::path data =
      fs::temp_directory_path() / ("korvo-data-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(data);
  std::string verified = slurp(fs::path(platform::widen(selfPath())));
  std::string userCopy = utf8Path(data / "xray.exe");
  std::ofstream(data / "xray.exe", std::ios::binary) << verified;
  platform::Handle writer(CreateFileW(platform::widen(userCopy).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.h);

  std::string err;
  std::string folder = platform::writeAdminFiles({{"xray.exe", verified}}, err);
  ASSERT_FALSE(folder.empty()) << err;
  std::string digest = sha256Hex(verified);
  EXPECT_FALSE(platform::startProcess({userCopy, "--sleep"}, "", "", err, digest));
  auto core = platform::startProcess({folder + "\\xray.exe", "--sleep"}, folder, "", err, digest);
  ASSERT_TRUE(core) << err;
  const char junk[] = "MZ not the verified core";
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(writer.h, junk, sizeof junk, &n, nullptr));

  platform::Handle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(core->id)));
  ASSERT_TRUE(process.h);
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  ASSERT_TRUE(QueryFullProcessImageNameW(process.h, 0, image.data(), &size));
  image.resize(size);
  EXPECT_EQ(sha256Hex(slurp(fs::path(image))), digest) << platform::narrow(image);
  platform::killProcess(*core);
  writer.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
}

// The child gets the extra environment entries, over the client's own.
TEST(AdminFolder, TheCoreGetsItsAssetLocation) {
  fs::path log = fs::temp_directory_path() / ("korvo-env-" + std::to_string(GetCurrentProcessId()));
  std::string err;
  auto p = platform::startProcess({selfPath(), "--getenv", "XRAY_LOCATION_ASSET"}, "",
                                  utf8Path(log), err, "", {"XRAY_LOCATION_ASSET=C:\\assets"});
  ASSERT_TRUE(p) << err;
  std::string out;
  for (int i = 0; i < 200 && out.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = slurp(log);
  }
  EXPECT_EQ(out, "C:\\assets");
  std::error_code ec;
  fs::remove(log, ec);
}

namespace {

BY_HANDLE_FILE_INFORMATION fileInfo(const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  platform::Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.h) GetFileInformationByHandle(h.h, &info);
  return info;
}

uint64_t fileId(const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info = fileInfo(path);
  return (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// The folders a planted one was moved to, beside the administrators' base.
std::vector<fs::path> asideFolders(const fs::path& base) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base.parent_path(), ec))
    if (e.path().filename().wstring().rfind(L"Korvo.aside-", 0) == 0) found.push_back(e.path());
  return found;
}

}  // namespace

// A folder made in the administrators' folder's place by a user (ProgramData
// lets everyone make folders), holding files with the very bytes the core
// needs, one a hard link to a file of the user's: the whole folder goes aside
// unread, and the core's files are written anew, held open so that no one
// writes or removes them while they are used, and written anew at the next
// start again.
TEST(AdminFolder, APlantedFolderAndItsFilesAreNeverUsed) {
  if (!platform::isElevated()) GTEST_SKIP() << "needs an elevated token";
  std::string err;
  platform::writeAdminFiles({}, err);  // what earlier tests left held
  std::string folder = platform::adminFolder(err);
  ASSERT_FALSE(folder.empty()) << err;
  fs::path own(platform::widen(folder)), base = own.parent_path();
  std::error_code ec;
  for (const auto& aside : asideFolders(base)) fs::remove_all(aside, ec);
  // Ours is moved off rather than removed: a Unix file system would give the
  // planted folder the removed one's number, which this process made.
  fs::path ours = base / "ours-before-the-plant";
  fs::remove_all(ours, ec);
  fs::rename(own, ours, ec);
  ASSERT_FALSE(fs::exists(own)) << ec.message();

  std::wstring planted = L"O:" + platform::currentUserSid() + L"D:(A;OICI;FA;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(planted.c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(own.c_str(), &sa));
  LocalFree(sd);
  std::ofstream(own / "geoip.dat", std::ios::binary) << "ip";
  fs::path theirs =
      fs::temp_directory_path() / ("korvo-theirs-" + std::to_string(GetCurrentProcessId()));
  std::ofstream(theirs, std::ios::binary) << "site";
  ASSERT_TRUE(CreateHardLinkW((own / "geosite.dat").c_str(), theirs.c_str(), nullptr));
  uint64_t plantedFolder = fileId(own.wstring()),
           plantedFile = fileId((own / "geoip.dat").wstring());

  const std::vector<std::pair<std::string, std::string>> files = {{"geoip.dat", "ip"},
                                                                  {"geosite.dat", "site"}};
  ASSERT_EQ(platform::writeAdminFiles(files, err), folder) << err;
  EXPECT_NE(fileId(own.wstring()), plantedFolder);
  auto aside = asideFolders(base);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fileId((aside[0] / "geoip.dat").wstring()), plantedFile);
  EXPECT_EQ(slurp(theirs), "site");
  for (const auto& [name, data] : files) {
    std::wstring path = (own / name).wstring();
    EXPECT_EQ(slurp(own / name), data) << name;
    EXPECT_EQ(fileInfo(path).nNumberOfLinks, 1u) << name;
    // Held: neither written nor removed beside the core.
    platform::Handle writer(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.h) << name;
    EXPECT_FALSE(DeleteFileW(path.c_str())) << name;
  }
  uint64_t first = fileId((own / "geoip.dat").wstring());

  // The next start writes them anew, though their bytes are the same.
  ASSERT_EQ(platform::writeAdminFiles(files, err), folder) << err;
  EXPECT_NE(fileId((own / "geoip.dat").wstring()), first);
  EXPECT_EQ(slurp(own / "geoip.dat"), "ip");

  platform::writeAdminFiles({}, err);  // lets the files go
  for (const auto& a : asideFolders(base)) fs::remove_all(a, ec);
  fs::remove_all(ours, ec);
  fs::remove(theirs, ec);
}
