// Sockets opened close-on-exec in one step. Asio opens and accepts without that flag, and the
// web engine starts its helper processes while the app's sockets are open: without the flag
// they inherit the proxy's port and connections, and keep them after the app ends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orvane::net {

// Opens `socket` (closed before) for `protocol`, close-on-exec.
void openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                     boost::system::error_code& ec);
// Opens `acceptor` (closed before) for `protocol`, close-on-exec and non-blocking, ready for
// acceptCloseOnExec.
void openCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                     boost::system::error_code& ec);
// Takes one waiting connection from the non-blocking `acceptor` into `socket`, close-on-exec;
// would_block when none is waiting.
void acceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
                       boost::system::error_code& ec);

}  // namespace orvane::net
