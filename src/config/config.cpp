#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "config/text.hpp"
#include "util/errno.hpp"

namespace tarnwick::config {

std::string defaultPath() {
  const char* env = std::getenv("TARNWICK_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/tarnwick/tarnwick.toml";
}

namespace {

// More connections than any descriptor limit allows for.
constexpr std::int64_t kMostConnections = std::int64_t{1} << 20;

// "op path: message": the operation, the file and the system's text for the error.
Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + util::errnoText(err));
}

// Far more than any allow-list needs; a file past it ("read PATH: file too
// large") is not read on, so that even a path such as /dev/zero ends the load.
constexpr size_t kMaxFileSize = 1 << 20;

// Reads the whole file. A directory opens fine and fails on read, so that case
// reads "read PATH: is a directory".
Result<std::string> readFile(const std::string& path) {
  // The system call would stop at an embedded NUL and open some other file.
  if (path.find('\0') != std::string::npos) return osError("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);

  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) {
      ::close(fd);
      return osError("read", path, EFBIG);
    }
  }
  ::close(fd);
  return data;
}

// The name of a TOML value's type as operators see it in type messages: the
// scalar types by the names the messages have always had, arrays and tables
// by toml++'s names for them.
std::string typeName(const toml::node& node, std::string_view text) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "int64";
    case toml::node_type::floating_point:
      return "float64";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "time.Time";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array: {
      // Only a list built from [[name]] headers is a list of tables in its own
      // right; an inline array of inline tables is a plain array.
      const auto& arr = *node.as_array();
      if (!arr.empty() && arr.is_array_of_tables()) {
        const auto& begin = arr.source().begin;
        std::string_view line = lineText(text, begin.line);
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && first + 1 == begin.column &&
            line.substr(first).starts_with("[[")) {
          return "array of tables";
        }
      }
      return "array";
    }
    default:
      return "none";
  }
}

// The entries of a table in the order they were written (toml++ keeps them sorted).
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& tbl) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (const auto& [k, v] : tbl) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

// Stores the parsed document into the record, walking it the way the operator
// wrote it so that the first problem reported is the first one in the file.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Status root(const toml::table& root, Config& cfg) {
    for (const auto& [key, node, earlier] :
         matching(root, {"server", "packages", "services", "timers"})) {
      Scope scope(*this, *key);
      if (earlier) return twice(*earlier);
      const std::string_view field = key->str();
      Status st;
      if (foldMatch(field, "server")) {
        st = section(*node, "config.ServerConfig",
                     [&](const toml::table& t) { return server(t, cfg.server); });
      } else if (foldMatch(field, "packages")) {
        st = section(*node, "config.PackagesConfig",
                     [&](const toml::table& t) { return packages(t, cfg.packages); });
      } else if (foldMatch(field, "services")) {
        st = section(*node, "config.ServicesConfig",
                     [&](const toml::table& t) { return managedOnly(t, cfg.services.managed); });
      } else {
        st = section(*node, "config.TimersConfig",
                     [&](const toml::table& t) { return managedOnly(t, cfg.timers.managed); });
      }
      if (!st) return st;
    }
    return {};
  }

 private:
  struct Scope {
    Scope(Decoder& d, const toml::key& k) : d(d) { d.context_.push_back(&k); }
    ~Scope() { d.context_.pop_back(); }
    Decoder& d;
  };

  // A key of the table that names a field, and the key that named the same
  // field before it (the two differing only in case), if any.
  struct Entry {
    const toml::key* key;
    const toml::node* node;
    const toml::key* earlier;
  };

  // Entries whose key names one of the fields, in file order.
  static std::vector<Entry> matching(const toml::table& tbl,
                                     std::initializer_list<std::string_view> fields) {
    std::vector<Entry> out;
    std::vector<std::pair<std::string_view, const toml::key*>> named;
    for (const auto& entry : inFileOrder(tbl)) {
      const toml::key* key = entry.first;
      auto field = std::find_if(fields.begin(), fields.end(),
                                [key](std::string_view f) { return foldMatch(key->str(), f); });
      if (field == fields.end()) continue;
      auto first = std::find_if(named.begin(), named.end(),
                                [field](const auto& n) { return n.first == *field; });
      out.push_back({key, entry.second, first == named.end() ? nullptr : first->second});
      if (first == named.end()) named.emplace_back(*field, key);
    }
    return out;
  }

  // Two keys that name one field would leave one of them unseen (an added
  // TOKEN= behind the old token=): refused as the key written twice that it is.
  Error twice(const toml::key& earlier) const {
    std::vector<std::string> parts;
    for (const toml::key* k : context_) parts.emplace_back(k->str());
    const std::string key = joinKey(parts);
    parts.back() = earlier.str();
    return fail("Key '" + key + "' has already been defined as '" + joinKey(parts) + "'.");
  }

  template <typename Fn>
  Status section(const toml::node& node, std::string_view record, Fn&& fn) {
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) {
      return fail("type mismatch for " + std::string(record) + ": expected table but found " +
                  typeName(node, text_));
    }
    return fn(*tbl);
  }

  Status server(const toml::table& tbl, ServerConfig& out) {
    for (const auto& [key, node, earlier] :
         matching(tbl, {"listen", "token", "readToken", "busConnections", "maxConnections",
                        "maxConnectionsPerAddress"})) {
      Scope scope(*this, *key);
      if (earlier) return twice(*earlier);
      if (foldMatch(key->str(), "busConnections")) {
        const auto* n = node->as_integer();
        if (n == nullptr) return incompatible(*node, "int");
        if (n->get() < 2 || n->get() > 200)
          return fail("busConnections must be from 2 to 200, not " + std::to_string(n->get()));
        out.busConnections = n->get();
        continue;
      }
      const bool perAddress = foldMatch(key->str(), "maxConnectionsPerAddress");
      if (perAddress || foldMatch(key->str(), "maxConnections")) {
        const auto* n = node->as_integer();
        if (n == nullptr) return incompatible(*node, "int");
        const std::string name = perAddress ? "maxConnectionsPerAddress" : "maxConnections";
        if (n->get() < 1 || n->get() > kMostConnections)
          return fail(name + " must be from 1 to " + std::to_string(kMostConnections) + ", not " +
                      std::to_string(n->get()));
        (perAddress ? out.maxConnectionsPerAddress : out.maxConnections) = n->get();
        continue;
      }
      std::string& dst = foldMatch(key->str(), "listen")  ? out.listen
                         : foldMatch(key->str(), "token") ? out.token
                                                          : out.readToken;
      if (Status st = stringValue(*node, dst); !st) return st;
    }
    return {};
  }

  Status packages(const toml::table& tbl, PackagesConfig& out) {
    for (const auto& [key, node, earlier] : matching(tbl, {"managed", "restartServices"})) {
      Scope scope(*this, *key);
      if (earlier) return twice(*earlier);
      Status st = foldMatch(key->str(), "managed") ? list(*node, out.managed)
                                                   : restartTable(*node, out.restartServices);
      if (!st) return st;
    }
    return {};
  }

  Status managedOnly(const toml::table& tbl, std::vector<std::string>& out) {
    for (const auto& [key, node, earlier] : matching(tbl, {"managed"})) {
      Scope scope(*this, *key);
      if (earlier) return twice(*earlier);
      if (Status st = list(*node, out); !st) return st;
    }
    return {};
  }

  Status stringValue(const toml::node& node, std::string& out) {
    const auto* s = node.as_string();
    if (s == nullptr) return incompatible(node, "string");
    out = s->get();
    return {};
  }

  // A list replaces what was there before; its items are checked under the list's key.
  Status list(const toml::node& node, std::vector<std::string>& out) {
    const toml::array* arr = node.as_array();
    if (arr == nullptr) return incompatible(node, "slice");
    std::vector<std::string> items(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      if (Status st = stringValue(*arr->get(i), items[i]); !st) return st;
    }
    out = std::move(items);
    return {};
  }

  // A restart table given as anything but a table is refused rather than
  // ignored: silently dropping it would leave updated packages running old code
  // with no hint why their service was not restarted.
  Status restartTable(const toml::node& node, std::map<std::string, std::string>& out) {
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) return incompatible(node, "map");
    for (const auto& [key, value] : inFileOrder(*tbl)) {
      Scope scope(*this, *key);
      std::string unit;
      if (Status st = stringValue(*value, unit); !st) return st;
      out[std::string(key->str())] = std::move(unit);
    }
    return {};
  }

  Error incompatible(const toml::node& node, std::string_view destination) {
    return fail("incompatible types: TOML value has type " + typeName(node, text_) +
                "; destination has type " + std::string(destination));
  }

  // Prefixes the message with the line and dotted path of the key being stored.
  Error fail(const std::string& message) const {
    std::vector<std::string> parts;
    for (const toml::key* k : context_) parts.emplace_back(k->str());
    const std::string quoted = quoteWithEscapes(joinKey(parts));
    const auto line = context_.empty() ? 0 : context_.back()->source().begin.line;
    if (line == 0) return Error("toml: (last key " + quoted + "): " + message);
    return Error("toml: line " + std::to_string(line) + " (last key " + quoted + "): " + message);
  }

  std::string_view text_;
  std::vector<const toml::key*> context_;
};

// The key path of a table that holds `probe`, searched through nested tables
// and the elements of table arrays.
std::optional<std::vector<std::string>> findProbe(const toml::table& tbl, std::string_view probe,
                                                  std::vector<std::string>& path) {
  for (const auto& [k, v] : tbl) {
    if (k.str() == probe) return path;
    path.emplace_back(k.str());
    if (const auto* sub = v.as_table()) {
      if (auto found = findProbe(*sub, probe, path)) return found;
    } else if (const auto* arr = v.as_array()) {
      for (const auto& elem : *arr) {
        if (const auto* et = elem.as_table()) {
          if (auto found = findProbe(*et, probe, path)) return found;
        }
      }
    }
    path.pop_back();
  }
  return std::nullopt;
}

// The table that a key/value line at `line` is written into: parse the text
// before that line with one extra key appended and see where the key lands.
std::optional<std::vector<std::string>> tableAtLine(std::string_view text, size_t line) {
  std::string probe = "tarnwick-probe";
  while (text.find(probe) != std::string_view::npos) probe += "-x";
  std::string doc(text.substr(0, lineStart(text, line)));
  if (!doc.empty() && doc.back() != '\n') doc += '\n';
  doc += probe + " = 0\n";
  try {
    toml::table tbl = toml::parse(doc);
    std::vector<std::string> path;
    return findProbe(tbl, probe, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The parts of a key written as `raw` (bare, quoted or dotted).
std::optional<std::vector<std::string>> keyParts(std::string_view raw) {
  try {
    toml::table tbl = toml::parse(std::string(raw) + " = 0\n");
    std::vector<std::string> parts;
    const toml::table* cur = &tbl;
    while (cur != nullptr && cur->size() == 1) {
      auto it = cur->begin();
      parts.emplace_back(it->first.str());
      cur = it->second.as_table();
    }
    if (parts.empty()) return std::nullopt;
    return parts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first key that `text` opens with, ended by `stop` (a key may itself hold
// `stop` inside quotes); the parts and where `stop` is.
std::optional<std::pair<std::vector<std::string>, size_t>> leadingKey(std::string_view text,
                                                                      char stop) {
  for (size_t p = text.find(stop); p != std::string_view::npos; p = text.find(stop, p + 1)) {
    if (auto parts = keyParts(text.substr(0, p))) return std::make_pair(*parts, p);
  }
  return std::nullopt;
}

size_t codePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// toml++ words a key written twice as "cannot redefine existing <type> '<key>'",
// naming the key only as written on that line (and garbled when quoted). The
// message names the full dotted key instead, rebuilt from the line itself
// where the line shows which key it is.
std::optional<std::string> duplicateKey(std::string_view text, const toml::source_position& at,
                                        std::string_view desc) {
  constexpr std::string_view kHeader =
      "Error while parsing table header: cannot redefine existing table '";
  constexpr std::string_view kPair =
      "Error while parsing key-value pair: cannot redefine existing ";
  if (!desc.ends_with('\'') || desc.find("' as ") != std::string_view::npos) return std::nullopt;

  std::string_view line = lineText(text, at.line);
  const size_t indent = std::min(line.size(), line.find_first_not_of(" \t"));
  std::string_view rest = line.substr(indent);

  if (desc.starts_with(kHeader)) {
    // A table header names its key from the root.
    if (!rest.starts_with('[') || rest.starts_with("[[")) return std::nullopt;
    auto key = leadingKey(rest.substr(1), ']');
    if (!key) return std::nullopt;
    return joinKey(key->first);
  }
  if (!desc.starts_with(kPair)) return std::nullopt;
  auto key = leadingKey(rest, '=');
  if (!key) return std::nullopt;
  // toml++ stops at the value; a value elsewhere on the line means the key sits
  // inside an inline table, whose path the line does not show.
  size_t value = indent + key->second + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  if (codePoints(line.substr(0, value)) + 1 != at.column) return std::nullopt;

  auto table = tableAtLine(text, at.line);
  if (!table) return std::nullopt;
  table->insert(table->end(), key->first.begin(), key->first.end());
  return joinKey(*table);
}

// The reader's description quotes the text it stopped at as it is, line
// breaks and control characters included; the error must stay one line of the
// operator's log. Written as the reader writes a lone line feed ("\n").
std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error syntaxError(std::string_view text, const toml::parse_error& err) {
  const size_t line = err.source().begin.line;
  const std::string prefix = "toml: line " + std::to_string(line);
  if (auto key = duplicateKey(text, err.source().begin, err.description())) {
    return Error(prefix + " (last key " + quoteWithEscapes(*key) + "): Key '" + *key +
                 "' has already been defined.");
  }
  return Error(prefix + ": " + escapeControls(err.description()));
}

}  // namespace

Result<Config> load(const std::string& path) {
  Config cfg;
  auto data = readFile(path);
  if (!data) return data.error();

  std::string_view text = data.value();
  // Editors on some systems write a byte-order mark; it carries no meaning here.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    text.remove_prefix(2);
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  if (text.substr(0, 6).find('\0') != std::string_view::npos) {
    return Error(
        "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
        "UTF-8");
  }

  if (Status st = checkNesting(text); !st) return st.error();

  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return syntaxError(text, err);
  } catch (const std::exception& err) {
    return Error(std::string("toml: ") + err.what());
  }

  if (Status st = Decoder(text).root(root, cfg); !st) return st.error();
  if (cfg.server.token.empty()) return Error("server.token must be set in config");
  // The same secret twice would let the read token act.
  if (cfg.server.readToken == cfg.server.token)
    return Error("server.readToken must differ from server.token");
  return cfg;
}

}  // namespace tarnwick::config
