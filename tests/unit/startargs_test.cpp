// The command line of a start: none for every start a user makes, the one
// internal argument only in an elevated copy, its data folder checked.
#include "startargs.h"

#include <gtest/gtest.h>

#include "fake_elevate.h"
#include "fake_platform.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr const char* badFolder = "Korvo: папка данных недоступна (ссылка или чужая папка)";

struct StartArgs : ::testing::Test {
  void SetUp() override {
    fake::setElevated(false);
    fake::setAdoptAnswer("");
    fake::clearCalls();
  }
  void TearDown() override {
    fake::setElevated(false);
    fake::setAdoptAnswer("");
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

// A user who passes the internal argument to a start of their own is refused
// before any folder is looked at.
TEST_F(StartArgs, InternalArgumentOnlyInAnElevatedCopy) {
  EXPECT_EQ(acceptStartArgs({"--elevated-data-folder=/home/u/.config/Korvo"}), noArguments);
  EXPECT_TRUE(fake::calls().empty());

  fake::setElevated(true);
  EXPECT_EQ(acceptStartArgs({"--elevated-data-folder=/home/u/.config/Korvo"}), "");
  EXPECT_EQ(fake::calls(), std::vector<std::string>{"adoptUserDataFolder /home/u/.config/Korvo"});
}

TEST_F(StartArgs, DataFolderMustBeAPlainAbsoluteKorvoFolder) {
  fake::setElevated(true);
  for (const char* folder :
       {"", "Korvo", "home/u/Korvo", "/home/u/.config/Korvo/", "/home/u/.config/Other",
        "/home/u/../v/.config/Korvo", "/home/u/./Korvo", "/home//u/Korvo", "/home/u/MyKorvo"}) {
    EXPECT_EQ(acceptStartArgs({std::string("--elevated-data-folder=") + folder}), badFolder)
        << folder;
  }
  EXPECT_TRUE(fake::calls().empty()) << "a malformed folder reached the platform's check";
}

TEST_F(StartArgs, PlatformsRefusalStopsTheStart) {
  fake::setElevated(true);
  fake::setAdoptAnswer("data folder refused: /home/u/.config/Korvo");
  EXPECT_EQ(acceptStartArgs({"--elevated-data-folder=/home/u/.config/Korvo"}), badFolder);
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
            std::vector<std::string>(2, "prepareElevatedStart /home/u/.config/Korvo"));
  fake::setStartProblem("");
  fake::setConfigDir("");
}
