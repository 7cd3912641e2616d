// The server's socket settings that differ between operating systems
// (linux/socket_linux.cpp, windows/socket_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

// Keeps a socket from being inherited by child programs (the web view's
// helpers, the core), so that none of them holds our port or a caller's
// connection open.
void keepFromChildren(boost::asio::ip::tcp::socket::native_handle_type handle);

// Lets the listener take its fixed port again at once after a restart, and
// nobody else bind it meanwhile.
void setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
