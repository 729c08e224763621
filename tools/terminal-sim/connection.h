#pragma once
// The simulator's connections. Its listener units only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tools/terminal-sim/control.h"
#include "tools/terminal-sim/device.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kova::tools::terminalsim {

// A terminal's connection: the TLS handshake, its peer checked against the terminal's CA, then its
// calls, after the faults of the terminal's transport.
boost::asio::awaitable<void> ServeTerminal(DevicePtr device, boost::asio::ip::tcp::socket socket,
                                           boost::asio::ssl::context& tls);
// A connection to the control API.
boost::asio::awaitable<void> ServeControl(Control& control, boost::asio::ip::tcp::socket socket);

}  // namespace kova::tools::terminalsim
