/*
 * Turns a listen address into a bound, listening socket: the string is split into host and port,
 * getaddrinfo resolves them, and the resulting endpoints are tried in order. Only a failure to
 * open a socket moves on to the next endpoint; a failed bind or listen ends the attempt with an
 * error.
 */
#include "server/listen.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

#include <cstring>
#include <vector>

#include "util/errno.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> openListener(const asio::any_io_executor& ex, const std::string& address) {
  std::string addr = address.empty() ? ":http" : address;
  const std::string quoted = "\"" + addr + "\"";
  auto noPort = [&] {
    return Error("address " + quoted +
                 " has no port: write host:port, or :port for every local address");
  };
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return Error("address " + quoted + " opens an IPv6 address with '[' but does not close it");
    host = addr.substr(1, close - 1);
    // For "[::1]:8080" `close` is 4, so the host is "::1" and the port starts at index 6.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return noPort();
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any extra one in the host: a bare "::1" gives the host
    // ":", which is refused below.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return noPort();
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return Error("address " + quoted +
                   " has more than one colon: an IPv6 address goes in brackets, as [::1]:8080");
    port = addr.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const bool anyHost = host.empty();
  // An empty port, as in "localhost:", becomes 0, which lets the system pick a free one.
  int rc = ::getaddrinfo(anyHost ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &found);
  if (rc != 0) return Error("cannot resolve " + quoted + ": " + gai_strerror(rc));
  std::vector<tcp::endpoint> candidates;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    candidates.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (candidates.empty()) return Error("no address to listen on for " + quoted);
  // With an empty host only the port is taken from the lookup, which has already turned a service
  // name such as "http" into a number.
  unsigned short portNumber = candidates.front().port();
  std::vector<tcp::endpoint> order;
  if (anyHost) {
    // Every local address: one dual-stack socket, or IPv4 alone where IPv6 is off.
    order = {tcp::endpoint(tcp::v6(), portNumber), tcp::endpoint(tcp::v4(), portNumber)};
  } else {
    // IPv4 goes first and the first success returns, so a name with both kinds of address is bound
    // on IPv4 alone.
    for (auto& ep : candidates)
      if (ep.address().is_v4()) order.push_back(ep);
    for (auto& ep : candidates)
      if (ep.address().is_v6()) order.push_back(ep);
  }

  std::string lastError;
  for (const auto& ep : order) {
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = "cannot open a socket for " + quoted + ": " + util::errnoText(ec.value());
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    // Must precede bind. Off for an empty host, so that the one IPv6 socket takes IPv4 clients
    // too; on for a named IPv6 address.
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(!anyHost), ec);
    acc.bind(ep, ec);
    // A port another program holds ends in "address already in use".
    if (ec) return Error("cannot bind " + quoted + ": " + util::errnoText(ec.value()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("cannot listen on " + quoted + ": " + util::errnoText(ec.value()));
    return acc;
  }
  return Error(lastError);
}

}  // namespace tarnwick::server
