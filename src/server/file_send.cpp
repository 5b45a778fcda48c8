#include "server/file_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>

#include "server/connection.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors of sendfile that say the file cannot be sent this way at all (rather
// than that the connection failed): the server copies from memory from then on.
bool fileSendUnsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EOVERFLOW || err == ESPIPE ||
         err == EIO;
}

}  // namespace

asio::awaitable<bool> sendFromFile(Conn& c, std::string_view inMemory, std::string_view lent,
                                   int file, off_t offset, std::atomic<bool>& works) {
  // Held back (MSG_MORE) to leave with the file's first bytes rather than in
  // a segment of their own.
  std::array<std::string_view, 2> before{c.head, inMemory};
  for (std::string_view& part : before)
    while (!part.empty()) {
      auto [ec, n] = co_await c.socket.async_send(asio::buffer(part), MSG_MORE, socketAwaitable());
      if (ec || c.timedOut) co_return false;
      part.remove_prefix(n);
    }
  std::size_t sent = 0;
  while (sent < lent.size()) {
    if (c.timedOut || !c.socket.is_open()) co_return false;
    const ssize_t n = ::sendfile(c.socket.native_handle(), file, &offset, lent.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_write, socketAwaitable());
      if (wec) co_return false;
      continue;
    }
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EBADF) co_return false;
    if (fileSendUnsupported(err)) works.store(false);
    break;
  }
  if (sent < lent.size()) {
    auto [ec, n] =
        co_await asio::async_write(c.socket, asio::buffer(lent.substr(sent)), socketAwaitable());
    (void)n;
    if (ec) co_return false;
  }
  co_return !c.timedOut;
}

}  // namespace tarnwick::server
