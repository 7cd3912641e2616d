/*
 * Plays the administrator-rights side of the platform: most calls are recorded and then answer the
 * text a test has set, where an empty string means success. The helper is the one piece with a
 * life of its own: an empty answer to its start switches it on, hasAdmin then reports rights, and
 * endHelper switches it off. Writing the administrators' files is done for real, under the test's
 * configuration folder, so that folder has to be set first.
 */
#include "fake_elevate.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex elevateMu;
std::string elevationAnswer = "The operation was canceled by the user.";
std::string adoptAnswer;
std::string startProblem;
std::string installProblem;
std::string adminBaseAnswer;
std::string helperAnswer = "pkexec: запрос прав администратора отклонён";
// Atomic because hasAdmin and endHelper touch it without elevateMu.
std::atomic<bool> helperRuns{false};

}  // namespace

namespace fake {

void setElevationAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  elevationAnswer = err;
}

void setHelperAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  // Changes only later starts; a helper already running stays so until endHelper.
  helperAnswer = err;
}

void endHelper() {
  helperRuns = false;
}

void setAdoptAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  adoptAnswer = err;
}

void setStartProblem(const std::string& problem) {
  std::lock_guard lock(elevateMu);
  startProblem = problem;
}

void setInstallProblem(const std::string& problem) {
  std::lock_guard lock(elevateMu);
  installProblem = problem;
}

void setAdminBaseAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  adminBaseAnswer = err;
}

}  // namespace fake

namespace platform {

std::string startElevatedCopy(const std::string& dataFolder) {
  fake::record("startElevatedCopy " + dataFolder);
  std::lock_guard lock(elevateMu);
  return elevationAnswer;
}

bool hasAdmin() {
  return isElevated() || helperRuns;
}

std::string startAdminHelper() {
  fake::record("startAdminHelper");
  std::lock_guard lock(elevateMu);
  // Set only on success and never cleared here, so a failed second start leaves a running helper
  // running.
  if (helperAnswer.empty()) helperRuns = true;
  return helperAnswer;
}

void endAdminStrays() {
  // Leaves a line only while the helper runs, and does not end it.
  if (helperRuns) fake::record("endAdminStrays");
}

std::string checkElevatingUser(const std::string& userId) {
  fake::record("checkElevatingUser " + userId);
  std::lock_guard lock(elevateMu);
  return adoptAnswer;
}

std::string checkInstalledCopy() {
  fake::record("checkInstalledCopy");
  std::lock_guard lock(elevateMu);
  return installProblem;
}

std::string prepareAdminBase() {
  fake::record("prepareAdminBase");
  std::lock_guard lock(elevateMu);
  return adminBaseAnswer;
}

std::string prepareElevatedStart(const std::string& dataFolder) {
  fake::record("prepareElevatedStart " + dataFolder);
  std::lock_guard lock(elevateMu);
  return startProblem;
}

// The administrators' folder stands beside the data folder in the test's
// configuration folder.
std::string adminFolder(std::string& err) {
  std::string folder = userConfigDir() + "/admin-only";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // err is written only on failure; the empty return value is what callers test.
  if (ec) err = "mkdir " + folder + ": " + ec.message();
  return ec ? "" : folder;
}

std::string writeAdminFiles(const std::vector<std::pair<std::string, std::string>>& files,
                            std::string& err) {
  std::string folder = adminFolder(err);
  if (folder.empty()) return "";
  std::string names;
  for (const auto& [name, data] : files) {
    // The stream is a temporary, so each file is flushed and closed before the next one is opened.
    std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc) << data;
    names += (names.empty() ? "" : " ") + name;
  }
  fake::record("writeAdminFiles " + names);
  return folder;
}

void giveToUser(const std::string& path, long long) {
  // Records the last path part only, which keeps the line free of the test's folder:
  // "/tmp/x/core.log" gives "core.log". Without a slash rfind gives npos, npos + 1 wraps to 0, and
  // the whole path is kept.
  fake::record("giveToUser " + path.substr(path.rfind('/') + 1));
}

}  // namespace platform
