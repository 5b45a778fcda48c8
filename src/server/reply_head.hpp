// A reply's wire form: the status line and the header lines as the server
// writes them, with the lines it adds itself (Date, Content-Length, ...).
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::server {

// Whether a reply of this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// A status that cannot be written is a fault of ours; the client still gets a reply.
unsigned wireStatus(int status);

// How the server frames a handler's reply on this connection.
struct Framing {
  bool keepAlive = true;
  bool http10 = false;
};

// The status line and header of a reply, formatted into `out` (its storage
// is the connection's, reused): the handler's lines in their order, with the
// later lines of a name kept right after its first. With a framing, the
// server's own rules apply: "Connection" is the server's to set; a body that
// may not be sent has no length; an unlabelled body is plain text; every
// reply has a Date and, where a body is allowed, a Content-Length (for HEAD,
// the length a GET is sent). Without one (the server's own refusals and
// interim replies) the lines go out as they are.
void formatHead(const http::Response& resp, const Framing* framing, std::string& out);

// A reply the server writes itself when a request cannot be read; the
// connection is closed after it, which ends its body.
http::Response errorReply(int status, std::string_view text);

}  // namespace tarnwick::server
