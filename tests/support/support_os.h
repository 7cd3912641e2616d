// The test helpers' few OS-specific steps, one file per OS (linux/, windows/).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

// Creates a fresh, private folder under the system's temporary folder.
std::string makeTempDir();

// Makes each blocking receive on the socket give up after the given time.
void setReceiveTimeout(boost::asio::ip::tcp::socket& socket, int seconds);
