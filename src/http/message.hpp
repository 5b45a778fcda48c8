// The request and reply types that the HTTP server hands to handlers. They keep
// Beast out of every translation unit but the server's: a handler sees plain
// strings and fills a buffered reply that the server then writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply_budget.hpp"

namespace tarnwick::http {

// Case-insensitive ASCII comparison of header names. Inline: a reply's
// header is checked name by name, and most names differ in length.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Different bytes are equal only as the two cases of one letter.
    const char x = static_cast<char>(a[i] | 0x20);
    if (x != static_cast<char>(b[i] | 0x20) || x < 'a' || x > 'z') return false;
  }
  return true;
}

// A header value, or an item of one, without the blanks and line ends around it.
inline std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces `to`'s bytes with `from`'s in the storage `to` already has. Faster
// than assign, which must allow `from` to lie within `to`: here it must not.
inline void copyInto(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

struct PreparedHeaders;

// Header lines in the order they were added; a name may occur more than once.
// Cleared, it keeps its storage, so that a connection's next message reuses it.
// It may start from lines prepared once and lent (see lend); a change to a
// lent line's name copies the lent lines first.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Every line: the lent ones, then the others.
  class Lines {
   public:
    class iterator {
     public:
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const Lines* l, std::size_t i) : l_(l), i_(i) {}
      const Field& operator*() const { return (*l_)[i_]; }
      const Field* operator->() const { return &(*l_)[i_]; }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        auto old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const Lines* l_ = nullptr;
      std::size_t i_ = 0;
    };
    Lines(std::span<const Field> lent, std::span<const Field> own) : lent_(lent), own_(own) {}
    std::size_t size() const { return lent_.size() + own_.size(); }
    bool empty() const { return size() == 0; }
    const Field& operator[](std::size_t i) const {
      return i < lent_.size() ? lent_[i] : own_[i - lent_.size()];
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

   private:
    std::span<const Field> lent_, own_;
  };

  // First value of the name, or nullopt when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Appends one more line.
  void add(std::string_view name, std::string_view value);
  // Replaces every line of the name by one line.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Drops every line.
  void clear() {
    size_ = 0;
    lent_ = nullptr;
  }
  // Replaces every line by prepared ones, borrowed: they must outlive these headers.
  void lend(const PreparedHeaders& prepared) {
    clear();
    lent_ = &prepared;
  }

  Lines fields() const;
  // The lent lines (null when none) and the lines added after them.
  const PreparedHeaders* lent() const { return lent_; }
  std::span<const Field> own() const { return {fields_.data(), size_}; }

 private:
  // A change to one of these names copies the lent lines into our own first.
  void ownLent(std::string_view name);

  // Drops the lines of the name at `from` and after.
  void dropFrom(std::size_t from, std::string_view name);

  // The first size_ are the lines; the others only lend their storage.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
  const PreparedHeaders* lent_ = nullptr;
};

// Appends one header line as it is written: "Name: value" CRLF, the value
// without surrounding blanks.
void formatField(std::string& out, const Headers::Field& f);
// Appends "name: value" and CRLF, the value as it is, in one growth of `out`.
void appendLine(std::string& out, std::string_view name, std::string_view value);

// Appends header lines as they are written, the later lines of a name right
// after its first; the lines whose name `skip` says are left out.
template <class Skip>
void formatFields(std::string& out, const Headers::Lines& lines, Skip skip) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view name = lines[i].name;
    if (skip(name)) continue;
    bool repeat = false;
    for (std::size_t j = 0; j < i && !repeat; ++j) repeat = equalFold(lines[j].name, name);
    if (repeat) continue;  // written with the first line of its name
    formatField(out, lines[i]);
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (equalFold(lines[j].name, name)) formatField(out, lines[j]);
  }
}

// Lines prepared once for many replies (an embedded file's), with the bytes
// they are written as. Their names never repeat.
struct PreparedHeaders {
  PreparedHeaders() = default;
  explicit PreparedHeaders(const Headers& from);
  std::vector<Headers::Field> fields;
  std::string wire;  // formatFields of `fields`
  bool has(std::string_view name) const;
};

struct Request {
  std::string method;  // as sent
  std::string target;  // request target as sent (path and query, still encoded)
  std::string path;    // target's path part, still encoded
  std::string query;   // target's query without the '?', still encoded; empty when none
  bool hasQuery = false;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string remote;   // client address and port, "127.0.0.1:51234" or "[::1]:51234"
  Headers headers;
  // When the request's header had been read; the reply must be written within the
  // server's write limit counted from here.
  std::chrono::steady_clock::time_point headerEnd{};
  // Set by the router: the percent-decoded {name} path parameter, when the route has one.
  std::string name;

  // Empties it for the connection's next request, keeping the storage.
  void clear();
};

// A buffered reply. Like a streaming writer, the first status written wins and
// header changes after that are ignored by convention (handlers set headers first).
struct Response {
  int status = 0;  // 0 until a status was written
  Headers headers;
  std::string body;
  // Borrowed body bytes of static lifetime (the embedded files); sent after `body`.
  std::string_view staticBody;
  // The share of the reply budget that `body` holds, from when it was built
  // until it has been written.
  ReplyLease lease;

  bool wroteHeader() const { return status != 0; }
  void writeHeader(int code) {
    if (status == 0) status = code;
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    body.append(bytes);
  }
  std::size_t bodySize() const { return body.size() + staticBody.size(); }
  // Empties it for the connection's next reply, keeping the storage.
  void clear() {
    status = 0;
    headers.clear();
    body.clear();
    staticBody = {};
    lease.release();
  }
};

// A plain-text error: any Content-Length set before is dropped; Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the status,
// then the message and a line feed.
void writeError(Response& resp, std::string_view message, int status);

// Turns the reply to a GET into the reply to a HEAD: the body is announced by
// its Content-Length and dropped, so that both announce the same length.
void omitBody(Response& resp);

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace tarnwick::http
