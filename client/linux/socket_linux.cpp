#include <fcntl.h>

#include "../socket_options.h"

void keepFromChildren(boost::asio::ip::tcp::socket::native_handle_type handle) {
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
}

void setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // On Linux SO_REUSEADDR only skips TIME_WAIT; another live listener still
  // keeps the port from us.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}
