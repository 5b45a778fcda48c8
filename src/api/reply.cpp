/*
 * Fills in a response's status and body for JSON results and accepted actions, ending both with a
 * line feed.
 */
#include "api/reply.hpp"

#include "api/json.hpp"

namespace tarnwick::api {

void writeJSON(http::Response& resp, std::string_view json, int status) {
  resp.headers.set("Content-Type", "application/json");
  resp.writeHeader(status);
  resp.body.reserve(resp.body.size() + json.size() + 1);
  resp.body.append(json);
  resp.body.push_back('\n');
}

void writeAccepted(http::Response& resp, std::string_view statusText) {
  // JsonWriter builds the object, so the status text goes through its string writing instead of
  // being pasted between quotes.
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.string(statusText);
  w.endObject();
  resp.writeHeader(202);
  resp.body.append(w.str());
  resp.body.push_back('\n');
}

}  // namespace tarnwick::api
