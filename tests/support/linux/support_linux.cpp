/*
 * Linux side of the test helpers, each a thin step over one system call.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>

#include "../support_os.h"
#include "../test_support.h"

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  const char* made = mkdtemp(tmpl.data());
  return made ? made : "";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void setReceiveTimeout(boost::asio::ip::tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
