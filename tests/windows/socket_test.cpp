// The listener's socket settings: nobody else binds our port, and children
// do not inherit it.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket_options.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ListenerSocket, ExclusivePortAndNotInherited) {
  asio::io_context io;
  tcp::acceptor ours(io);
  boost::system::error_code ec;
  ours.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  keepFromChildren(ours.native_handle());
  setListenerReuse(ours, ec);
  ASSERT_FALSE(ec) << ec.message();
  ours.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  ASSERT_FALSE(ec);
  ours.listen(1, ec);
  ASSERT_FALSE(ec);

  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(
      reinterpret_cast<HANDLE>(static_cast<SOCKET>(ours.native_handle())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  // Another program asking to share the address still cannot have it.
  tcp::acceptor theirs(io);
  theirs.open(tcp::v4(), ec);
  theirs.set_option(asio::socket_base::reuse_address(true), ec);
  theirs.bind(ours.local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket bound our port";
}
