// The golden files under tests/golden that the unit tests compare with;
// KORVO_UPDATE_GOLDEN set writes them anew from what the tests made.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string goldenPath(const std::string& name) {
  return std::string(KORVO_SOURCE_DIR) + "/tests/golden/" + name;
}

inline std::string readGolden(const std::string& name) {
  std::ifstream in(goldenPath(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
