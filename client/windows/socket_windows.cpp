#include <winsock2.h>

#include "../socket_options.h"

void keepFromChildren(boost::asio::ip::tcp::socket::native_handle_type handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(handle)), HANDLE_FLAG_INHERIT,
                       0);
}

void setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // SO_REUSEADDR on Windows would let another process bind the same port and
  // take our callers; exclusive use keeps it ours, and a restart can still
  // bind while old connections linger in TIME_WAIT.
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(acceptor.native_handle()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0)
    ec.assign(WSAGetLastError(), boost::system::system_category());
}
