// The command line of a start: none for every start a user makes, the one
// internal argument only in an elevated copy, its data folder checked.
#include "startargs.h"

#include <gtest/gtest.h>

#include "fake_elevate.h"
#include "fake_platform.h"
#include "helper.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr const char* badFolder = "Korvo: папка данных недоступна (ссылка или чужая папка)";

struct StartArgs : ::testing::Test {
  void SetUp() override {
    fake::setElevated(false);
    fake::setAdoptAnswer("");
    fake::setInstallProblem("");
    fake::setAdminBaseAnswer("");
    fake::clearCalls();
  }
  void TearDown() override {
    fake::setElevated(false);
    fake::setAdoptAnswer("");
    fake::setInstallProblem("");
    fake::setAdminBaseAnswer("");
  }
};

}  // namespace

TEST_F(StartArgs, PlainStartTakesNoArguments) {
  EXPECT_EQ(acceptStartArgs({}), "");
  for (bool elevated : {false, true}) {
    fake::setElevated(elevated);
    const std::vector<std::string> refused[] = {
        {"--help"},
        {""},
        {"--elevated-data-folder"},
        {"-elevated-data-folder=/home/u/.config/Korvo"},
        {"--elevated-data-folder=/home/u/.config/Korvo", "--elevated-data-folder=/x/Korvo"},
    };
    for (const auto& args : refused) EXPECT_EQ(acceptStartArgs(args), noArguments) << args[0];
  }
  EXPECT_TRUE(fake::calls().empty());
}

// No start takes a data folder from its command line, elevated or not; the
// helper's argument is the helper's start alone, which never gets this far.
TEST_F(StartArgs, NoStartTakesADataFolderOrTheHelpersArgument) {
  for (bool elevated : {false, true}) {
    fake::setElevated(elevated);
    EXPECT_EQ(acceptStartArgs({"--elevated-data-folder=/home/u/.config/Korvo"}), noArguments);
    EXPECT_EQ(acceptStartArgs({"--helper"}), noArguments);
  }
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_TRUE(isHelperStart({"--helper"}));
  const std::vector<std::string> others[] = {
      {}, {"--helper", "--helper"}, {"--helper="}, {"-helper"}, {"--HELPER"}};
  for (const auto& args : others) EXPECT_FALSE(isHelperStart(args)) << args.size();
}

// The Windows copy's user argument reaches the platform's check only in an
// elevated copy, and the check's refusal is the start's.
TEST_F(StartArgs, ElevatingUserIsCheckedInAnElevatedCopyOnly) {
  const std::vector<std::string> args{"--elevated-by", "S-1-5-21-1-2-3-1001"};
  EXPECT_EQ(acceptStartArgs(args), noArguments);
  EXPECT_TRUE(fake::calls().empty());

  fake::setElevated(true);
  for (const std::vector<std::string>& malformed :
       std::vector<std::vector<std::string>>{{"--elevated-by"},
                                             {"--elevated-by=S-1-5-21-1-2-3-1001"},
                                             {"--elevated-by", "S-1-5-21-1-2-3-1001", "x"}})
    EXPECT_EQ(acceptStartArgs(malformed), noArguments) << malformed[0];
  EXPECT_TRUE(fake::calls().empty());

  EXPECT_EQ(acceptStartArgs(args), "");
  fake::setAdoptAnswer("another user");
  EXPECT_EQ(acceptStartArgs(args), "another user");
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"checkElevatingUser S-1-5-21-1-2-3-1001",
                                                     "checkInstalledCopy",
                                                     "checkElevatingUser S-1-5-21-1-2-3-1001"}));
}

// The log-on restore is asked for by the one argument alone, exactly.
TEST_F(StartArgs, ProxyRestoreStartIsTheArgumentAlone) {
  EXPECT_TRUE(isProxyRestoreStart({"--restore-proxy"}));
  const std::vector<std::string> others[] = {
      {},
      {"--restore-proxy", "--restore-proxy"},
      {"--restore-proxy="},
      {"--RESTORE-PROXY"},
      {"restore-proxy"},
      {"--elevated-data-folder=/home/u/.config/Korvo", "--restore-proxy"},
  };
  for (const auto& args : others) EXPECT_FALSE(isProxyRestoreStart(args)) << args.size();
  // Every other start goes on to the usual check, which refuses it.
  EXPECT_EQ(acceptStartArgs({"--restore-proxy"}), noArguments);
}

// An elevated copy started without the argument (its data folder from the
// environment) has that folder looked at all the same; a plain start does not.
TEST_F(StartArgs, AnElevatedStartWithoutTheArgumentChecksItsDataFolder) {
  fake::setConfigDir("/home/u/.config");
  EXPECT_EQ(acceptStartArgs({}), "");
  EXPECT_TRUE(fake::calls().empty());

  fake::setElevated(true);
  EXPECT_EQ(acceptStartArgs({}), "");
  fake::setStartProblem("a link: /home/u/.config/Korvo");
  EXPECT_EQ(acceptStartArgs({}), badFolder);
  EXPECT_EQ(fake::calls(),
            (std::vector<std::string>{
                "checkInstalledCopy", "prepareElevatedStart /home/u/.config/Korvo",
                "checkInstalledCopy", "prepareElevatedStart /home/u/.config/Korvo"}));
  fake::setStartProblem("");
  fake::setConfigDir("");
}

// An elevated start of either kind from a copy that is not installed ends
// with the refusal (the asking user is checked first, the data folder not at
// all); an unelevated start does not ask.
TEST_F(StartArgs, AnElevatedStartOnlyFromAnInstalledCopy) {
  const std::string refusal =
      "Для этого режима установите Korvo: запуск с правами администратора возможен только из "
      "установленной копии.";
  fake::setConfigDir("/home/u/.config");
  fake::setInstallProblem(refusal);
  EXPECT_EQ(acceptStartArgs({}), "");
  EXPECT_TRUE(fake::calls().empty());

  fake::setElevated(true);
  EXPECT_EQ(acceptStartArgs({}), refusal);
  EXPECT_EQ(acceptStartArgs({"--elevated-by", "S-1-5-21-1-2-3-1001"}), refusal);
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"checkInstalledCopy",
                                                     "checkElevatingUser S-1-5-21-1-2-3-1001",
                                                     "checkInstalledCopy"}));
  fake::setConfigDir("");
}

// The installer's start is its argument alone; it makes the folder only with
// administrator rights, and its status says whether the folder stands.
TEST_F(StartArgs, TheInstallersStartMakesTheAdministratorsFolder) {
  EXPECT_TRUE(isAdminBaseStart({"--make-admin-folder"}));
  const std::vector<std::string> others[] = {{},
                                             {"--make-admin-folder", "--make-admin-folder"},
                                             {"--make-admin-folder="},
                                             {"--MAKE-ADMIN-FOLDER"}};
  for (const auto& args : others) EXPECT_FALSE(isAdminBaseStart(args)) << args.size();
  EXPECT_EQ(acceptStartArgs({"--make-admin-folder"}), noArguments);

  EXPECT_EQ(runAdminBaseStart(), 1);
  EXPECT_TRUE(fake::calls().empty());
  fake::setElevated(true);
  EXPECT_EQ(runAdminBaseStart(), 0);
  fake::setAdminBaseAnswer("mkdir C:\\ProgramData\\Korvo: access denied");
  EXPECT_EQ(runAdminBaseStart(), 1);
  EXPECT_EQ(fake::calls(), std::vector<std::string>(2, "prepareAdminBase"));
}
