/*
 * Windows side of the test helpers: a uniquely named temporary folder and a socket receive
 * timeout.
 */
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "../support_os.h"

std::string makeTempDir() {
  namespace fs = std::filesystem;
  // The counter keeps two folders made within one clock tick apart.
  static std::atomic<unsigned> serial{0};
  for (;;) {
    // The counter is shifted to bit 40 and up, so calls in the same tick and process still give
    // different numbers.
    unsigned long long n = GetTickCount64() ^ (GetCurrentProcessId() * 2654435761ull) ^
                           (static_cast<unsigned long long>(++serial) << 40);
    fs::path dir = fs::temp_directory_path() / ("korvo-test-" + std::to_string(n));
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      auto s = dir.u8string();
      return {s.begin(), s.end()};
    }
    // Only a name already taken is worth another try.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
}

void setReceiveTimeout(boost::asio::ip::tcp::socket& socket, int seconds) {
  // Winsock takes this option in milliseconds: 1 second becomes 1000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(static_cast<SOCKET>(socket.native_handle()), SOL_SOCKET, SO_RCVTIMEO,
             reinterpret_cast<const char*>(&ms), sizeof ms);
}
