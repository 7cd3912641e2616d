#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>

#include "../support_os.h"

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void setReceiveTimeout(boost::asio::ip::tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
