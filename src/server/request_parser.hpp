// The request parser: Beast's parser driven straight into our request record,
// with the checks Beast leaves to us.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::server {

// Parses one request straight into our record. Header fields become the
// request's headers; trailer fields count against the header limit and are
// dropped: they must never pass for header fields, and no route reads them.
// The checks Beast leaves to us refuse the request with a status once its
// header is complete, so that no byte of its body is read: the transfer
// codings, the Host, and the form of the target.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request` and `content`, both emptied first: the connection's, so
  // that their storage serves every request it reads.
  RequestParser(std::size_t headerLimit, std::size_t bodyLimit, http::Request& request,
                std::string& content)
      : req(request), body(content), headerLimit_(headerLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
    req.clear();
    body.clear();
  }

  http::Request& req;
  std::string& body;
  // The status and text a refused header is answered with; 0 while not refused.
  int refusal = 0;
  std::string_view refusalText;

  // Whether the header asked to keep the connection open (a trailer changes nothing).
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectsContinue_; }
  // The header's size was known only once it was read: the trailer may use what it left.
  void headerRead(std::size_t bytes) {
    trailerBudget_ = headerLimit_ - std::min(bytes, headerLimit_);
  }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view bytes, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;
  void refuse(int status, std::string_view text);
  // A body is framed by exactly one transfer coding, "chunked"; anything else
  // could let body bytes pass for a next request.
  void checkCodings();
  void checkHost();
  // The target's path and query: origin form as sent, absolute form as the
  // URI says (an empty path is "/"); "*" stays for the server to answer.
  void checkTarget();

  // Longer than any real client sends; short enough that buffering it is cheap.
  static constexpr std::size_t kChunkExtensionLimit = 4096;

  std::size_t headerLimit_;
  std::size_t trailerBudget_ = 0;
  int version_ = 11;
  int hosts_ = 0;
  bool headerDone_ = false;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  bool hasCodings_ = false;
  std::string codings_;
};

// Whether what overflowed the read buffer is a trailer (after the last chunk's
// line) rather than a chunk line that never ends.
bool trailerPending(const boost::beast::flat_buffer& buffer);

// Parses what `buffer` holds until the parser has the header (or, with
// `whole`, the whole message); false when it needs more bytes. A parse error
// goes to `ec`; `used` counts the bytes the parser took.
bool parseHeld(boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<true>& parser,
               bool whole, std::size_t& used, boost::beast::error_code& ec);

}  // namespace tarnwick::server
