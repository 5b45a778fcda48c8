/*
 * Answers requests about managed services and timers, each through a systemd client opened for
 * that request or through a single journal read. A unit name taken from the request is checked
 * against the allow-list before systemd or the journal is asked about it, while the list endpoint
 * walks the allow-list itself. The shared coroutines take the client's read method and a
 * placeholder function as arguments, so one body serves both kinds. A helper that hands back null
 * or false has already written the error reply, and its caller just returns.
 */
#include "api/units.hpp"

#include <algorithm>
#include <charconv>

#include "api/hint.hpp"
#include "api/logs_reply.hpp"
#include "api/packages.hpp"
#include "api/records.hpp"
#include "api/reply.hpp"
#include "journal/reader.hpp"
#include "systemd/client.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

namespace {

// The match is exact: a name differing in case or lacking its suffix is not found.
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A client of systemd within the request's budget; null after the 503 reply
// was written.
asio::awaitable<std::unique_ptr<systemd::Client>> connect(const http::Request& req,
                                                          http::Response& resp) {
  auto client = co_await systemd::Client::connect(updatesDeadline(req));
  if (!client) {
    writeError(resp, "systemd unavailable: " + client.error().text(), 503);
    co_return nullptr;
  }
  // The client sits in a move-only unique_ptr, so ownership has to be moved out of the result
  // explicitly.
  co_return std::move(client.value());
}

// The shared steps of every action once the name has been checked.
asio::awaitable<void> runAction(systemd::UnitAction action, const http::Request& req,
                                http::Response& resp, log::LineWriter& err) {
  const std::string& name = req.name;
  auto client = co_await connect(req, resp);
  if (!client) co_return;
  const std::string word(systemd::namesOf(action).word);
  auto st = co_await client->runAction(action, name);
  if (!st) {
    // A refused action answers 500 whatever its error kind; 503 is kept for the failed connection
    // above.
    hintIfUnauthorized(err, word + " " + name, st.error());
    writeError(resp, word + " " + name + ": " + st.error().text(), 500);
  } else {
    writeAccepted(resp, word + " sent");
  }
  // Both branches arrive here, so the client is closed after a failed action too.
  client->close();
}

// A whole list endpoint: 503 without a bus, else every unit's state.
template <typename Record>
asio::awaitable<void> listUnits(
    const std::vector<std::string>& managed, const http::Request& req, http::Response& resp,
    asio::awaitable<Result<Record>> (systemd::Client::*read)(std::string),
    Record (*placeholder)(const std::string&)) {
  // The connection comes before any look at the list, so even an empty allow-list gets the 503
  // when there is no bus.
  auto client = co_await connect(req, resp);
  if (!client) co_return;
  auto records = co_await readUnits(*client, managed, read, placeholder);
  JsonWriter w(32 + records.size() * 160);
  writeList(w, records);
  writeJSON(resp, w.str());
  client->close();
}

// One unit's details: 503 without a bus, else its record or, when it cannot
// be read, its placeholder.
template <typename Record>
asio::awaitable<void> unitDetails(
    const http::Request& req, http::Response& resp,
    asio::awaitable<Result<Record>> (systemd::Client::*read)(std::string),
    Record (*placeholder)(const std::string&)) {
  const std::string& name = req.name;
  auto client = co_await connect(req, resp);
  if (!client) co_return;
  auto details = co_await ((*client).*read)(name);
  JsonWriter w(512);
  // A failed read is no error reply: its error is dropped and the placeholder stands in for the
  // record.
  writeRecord(w, details ? details.value() : placeholder(name));
  writeJSON(resp, w.str());
  client->close();
}

}  // namespace

// Bad input falls back to 100 instead of being refused or clamped: the values "0", "5001" and
// "50x" all give 100, while "+50" gives 50.
int logLineCount(std::string_view rawQuery) {
  auto value = queryValue(rawQuery, "lines");
  if (!value || value->empty()) return 100;
  std::string_view digits = *value;
  // from_chars takes a '-' but not a '+'.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // The empty test must precede front(), which is undefined on an empty view; a lone "+" ends
    // here.
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return 100;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for long long sets ec, and trailing characters leave end short of the last
  // digit, as in "50x", where parsing stops at the x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 100;
  // Negative numbers parse without error and are turned away here; the upper bound also keeps the
  // cast to int lossless.
  if (n < 1 || n > 5000) return 100;
  return static_cast<int>(n);
}

namespace {

// Whether any pair of the raw query has this key, even one the parser skips.
bool hasRawKey(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto sep = rawQuery.find_first_of("&;");
    auto pair = rawQuery.substr(0, sep);
    // Without the npos case, npos + 1 would wrap to 0 and substr would return the same text again,
    // looping forever.
    rawQuery = sep == std::string_view::npos ? std::string_view() : rawQuery.substr(sep + 1);
    // A pair without "=" counts as a bare key. In "lines=5&after=s=1;i=2" the pairs are "lines=5",
    // "after=s=1" and "i=2", and the second one matches "after".
    if (pair.substr(0, pair.find('=')) == key) return true;
  }
  return false;
}

}  // namespace

Result<journal::LogQuery> logQuery(const std::string& unit, std::string_view rawQuery) {
  journal::LogQuery q;
  q.unit = unit;
  q.count = logLineCount(rawQuery);
  if (auto include = queryValue(rawQuery, "include")) {
    std::string_view words = *include;
    // An empty list or one trailing comma passes, since nothing is left to read: "manager," sets
    // manager and stops. A leading or doubled comma yields an empty word, which is refused.
    while (!words.empty()) {
      auto comma = words.find(',');
      auto word = words.substr(0, comma);
      words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
      if (word == "manager")
        q.manager = true;
      else if (word == "cursor")
        q.cursors = true;
      else
        return Error("invalid include: want manager or cursor", Error::Kind::Invalid);
    }
  }
  if (auto after = queryValue(rawQuery, "after")) {
    q.after = std::move(*after);
    q.cursors = true;  // a follower needs the cursor to ask again
  } else if (hasRawKey(rawQuery, "after")) {
    // A cursor sent with its ';' unescaped is dropped by the query parser; read
    // on from the tail instead and the follower would get old entries as new.
    return Error(journal::kInvalidCursor, Error::Kind::Invalid);
  }
  return q;
}

// The allow-list is chosen once by kind and held by reference, as is the application, so both must
// outlive the handler.
UnitHandler::UnitHandler(state::Application& app, Kind kind)
    : kind_(kind),
      managed_(kind == Kind::Service ? app.config().services.managed : app.config().timers.managed),
      app_(app) {}

bool UnitHandler::managed(const http::Request& req, http::Response& resp) const {
  if (contains(managed_, req.name)) return true;
  writeError(resp, kind_ == Kind::Service ? "service not managed" : "timer not managed", 400);
  return false;
}

asio::awaitable<void> UnitHandler::list(http::Request& req, http::Response& resp) {
  // Record is deduced from the read method and the placeholder together, so the two passed in each
  // branch must agree on one type.
  if (kind_ == Kind::Service)
    co_await listUnits(managed_, req, resp, &systemd::Client::getUnitStatus, &servicePlaceholder);
  else
    co_await listUnits(managed_, req, resp, &systemd::Client::getTimerStatus, &timerPlaceholder);
}

asio::awaitable<void> UnitHandler::action(systemd::UnitAction action, http::Request& req,
                                          http::Response& resp) {
  if (!managed(req, resp)) co_return;
  co_await runAction(action, req, resp, app_.log().err);
}

// Not a coroutine itself: it hands on the awaitable of action(), which runs nothing, not even the
// allow-list check, until awaited. The request and response must live until it completes. The same
// goes for stop and restart.
asio::awaitable<void> UnitHandler::start(http::Request& req, http::Response& resp) {
  return action(systemd::UnitAction::Start, req, resp);
}

asio::awaitable<void> UnitHandler::stop(http::Request& req, http::Response& resp) {
  return action(systemd::UnitAction::Stop, req, resp);
}

asio::awaitable<void> UnitHandler::restart(http::Request& req, http::Response& resp) {
  return action(systemd::UnitAction::Restart, req, resp);
}

asio::awaitable<void> UnitHandler::details(http::Request& req, http::Response& resp) {
  if (!managed(req, resp)) co_return;
  if (kind_ == Kind::Service)
    co_await unitDetails(req, resp, &systemd::Client::getServiceDetails,
                         &serviceDetailsPlaceholder);
  else
    co_await unitDetails(req, resp, &systemd::Client::getTimerDetails, &timerDetailsPlaceholder);
}

asio::awaitable<void> UnitHandler::logs(http::Request& req, http::Response& resp) {
  if (!managed(req, resp)) co_return;
  auto query = logQuery(req.name, req.query);
  if (!query) {
    writeError(resp, query.error().text(), 400);
    co_return;
  }
  auto reply = co_await readLogsReply(app_.fileExecutor(), app_.replyBudget(), std::move(*query));
  if (!reply) {
    // The error's kind picks the reply: Unavailable gets the full-budget reply, Invalid a 400, and
    // anything else a 500 prefixed with "read logs: ".
    if (reply.error().kind() == Error::Kind::Unavailable) {
      http::replyBudgetFull(resp);
    } else if (reply.error().kind() == Error::Kind::Invalid) {
      // A cursor the journal does not take is the client's to mend.
      writeError(resp, reply.error().text(), 400);
    } else {
      writeError(resp, "read logs: " + reply.error().text(), 500);
    }
    co_return;
  }
  // The header is set only for a count above zero, so a reply without it had no omissions
  // reported.
  if (reply->omitted > 0) resp.headers.set(kLogsOmittedHeader, std::to_string(reply->omitted));
  resp.headers.set("Content-Type", "application/json");
  resp.writeHeader(200);
  resp.body = std::move(reply->body);
  // The lease travels with the body it covers; left in `reply`, it would be destroyed when this
  // coroutine ends, while the response still holds the body.
  resp.lease = std::move(reply->lease);
}

}  // namespace tarnwick::api
