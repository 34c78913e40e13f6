// Listening sockets handed over by the service manager (LISTEN_FDS and
// LISTEN_PID): while the node restarts, the manager keeps the socket open and
// the kernel queues new connections for the next process.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <vector>

#include "base/error.h"

namespace vorn::net {
class Server;
}

namespace vorn::net {

// The descriptors passed to this process, from 3 on; empty when none were
// (no LISTEN_FDS, or they name another process). Each is made close-on-exec
// and the variables are removed, so nothing started later inherits them.
std::vector<int> takeListenFds();

// Serves on the one socket the manager passed, or binds the server's own
// port when none was passed. True when the socket was passed in.
Result<bool> listenOrAdopt(Server& server);

// The protocol of fd when it is a listening TCP socket; otherwise an error
// saying what it is instead.
Result<boost::asio::ip::tcp> listeningProtocol(int fd);

}  // namespace vorn::net
