/*
 * Checks how a TOML file becomes a Config or one line of error text. Tests mostly pass a string to
 * loadText, when the wording of an error matters, or to mustLoad, when the fields do; both write
 * it to a temporary file, because load takes a path. Where the path itself matters, tests call
 * load directly or through loadLine. The ErrorCase tables hold complete expected texts, so a
 * change of wording in the loader has to be made here too. The last tests change the working
 * directory or the environment, which the whole process shares, and put them back.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempDir;

// The line the program writes when the configuration cannot be used.
std::string loadLine(const std::string& path) {
  // The prefix and the path are put on here, and the error text supplies only what follows. That
  // is why the path appears twice when the file cannot be opened.
  auto cfg = load(path);
  if (cfg) return "loaded";
  return "load config " + path + ": " + cfg.error().text();
}

// The error text of loading `content`, or "loaded".
std::string loadText(const std::string& content) {
  TempDir dir;
  auto cfg = load(dir.write("tarnwick.toml", content));
  return cfg ? "loaded" : cfg.error().text();
}

Config mustLoad(const std::string& content) {
  // The return type rules out ASSERT, so EXPECT records a failed load and a default Config is
  // returned. The caller's checks then run without touching the value of a failed result.
  TempDir dir;
  auto cfg = load(dir.write("tarnwick.toml", content));
  EXPECT_TRUE(cfg.ok()) << cfg.error().text();
  return cfg ? cfg.value() : Config{};
}

TEST(Load, OperatorLines) {
  TempDir dir;
  const std::string missing = dir.path() + "/etc/tarnwick/tarnwick.toml";
  EXPECT_EQ(loadLine(missing),
            "load config " + missing + ": open " + missing + ": no such file or directory");

  const std::string noToken = dir.write("no-token.toml", "[server]\nlisten = ':9000'\n");
  EXPECT_EQ(loadLine(noToken), "load config " + noToken + ": server.token must be set in config");

  const std::string intToken =
      dir.write("int-token.toml", "[server]\nlisten = ':9000'\ntoken = 12345\n");
  EXPECT_EQ(loadLine(intToken),
            "load config " + intToken +
                ": toml: line 3 (last key \"server.token\"): incompatible "
                "types: TOML value has type int64; destination has type string");
}

// One row holds the text to load and the exact answer of loadText, which is "loaded" when the text
// is accepted. `content` is a std::string because some rows hold NUL bytes, where a C string would
// end.
struct ErrorCase {
  const char* name;
  std::string content;
  std::string want;
};

TEST(Load, ErrorTexts) {
  const std::string noToken = "server.token must be set in config";
  const std::string nul =
      "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
      "UTF-8";
  auto typed = [](int line, const std::string& key, const std::string& have,
                  const std::string& dest) {
    return "toml: line " + std::to_string(line) + " (last key \"" + key +
           "\"): incompatible types: TOML value has type " + have + "; destination has type " +
           dest;
  };
  // The text for a section name that holds something other than a table. It has a wording of its
  // own, in which `record` names the type that was to be filled.
  auto section = [](int line, const std::string& key, const std::string& record,
                    const std::string& have) {
    return "toml: line " + std::to_string(line) + " (last key \"" + key +
           "\"): type mismatch for config." + record + ": expected table but found " + have;
  };
  const ErrorCase cases[] = {
      {"empty file", "", noToken},
      {"no server section", "[services]\nmanaged = ['a.service']\n", noToken},
      {"no token key", "[server]\nlisten = ':1'\n", noToken},
      {"empty token", "[server]\ntoken = ''\n", noToken},
      {"token in another section", "[services]\ntoken = 'x'\n", noToken},

      {"token float", "[server]\ntoken = 1.5\n", typed(2, "server.token", "float64", "string")},
      {"token bool", "[server]\n\ntoken = true\n", typed(3, "server.token", "bool", "string")},
      {"token date", "[server]\ntoken = 2024-01-02\n",
       typed(2, "server.token", "time.Time", "string")},
      {"token time", "[server]\ntoken = 07:32:00\n",
       typed(2, "server.token", "time.Time", "string")},
      {"token offset date-time", "[server]\ntoken = 1979-05-27T07:32:00Z\n",
       typed(2, "server.token", "time.Time", "string")},
      {"token array", "[server]\ntoken = ['x']\n", typed(2, "server.token", "array", "string")},
      {"token inline table", "[server]\ntoken = {a = 'x'}\n",
       typed(2, "server.token", "table", "string")},
      {"token sub-table", "[server.token]\na = 1\n", typed(1, "server.token", "table", "string")},
      {"token dotted at top", "a = 1\nserver.token = 7\n",
       typed(2, "server.token", "int64", "string")},
      {"listen int", "[server]\ntoken = 'x'\nlisten = 8080\n",
       typed(3, "server.listen", "int64", "string")},
      {"key spelled as written", "[Server]\nToken = 1\n",
       typed(2, "Server.Token", "int64", "string")},

      {"server string", "server = 'x'\n", section(1, "server", "ServerConfig", "string")},
      {"section name as a key inside server", "[server]\ntoken = 'x'\n\npackages = 1\n", "loaded"},
      {"packages int at top", "packages = 1\n[server]\ntoken = 'x'\n",
       section(1, "packages", "PackagesConfig", "int64")},
      {"services array", "services = ['a']\n", section(1, "services", "ServicesConfig", "array")},
      {"timers bool", "timers = false\n", section(1, "timers", "TimersConfig", "bool")},
      {"services array of tables", "[[services]]\nmanaged = ['a']\n",
       section(1, "services", "ServicesConfig", "array of tables")},
      {"section case folded", "SERVER = 3\n", section(1, "SERVER", "ServerConfig", "int64")},

      {"managed string", "[server]\ntoken = 'x'\n[services]\nmanaged = 'nginx.service'\n",
       typed(4, "services.managed", "string", "slice")},
      {"managed table", "[timers.managed]\na = 1\n", typed(1, "timers.managed", "table", "slice")},
      {"managed item int", "[packages]\nmanaged = ['nginx', 2]\n",
       typed(2, "packages.managed", "int64", "string")},
      {"managed item on a later line", "[timers]\nmanaged = [\n  'a.timer',\n  3.0,\n]\n",
       typed(2, "timers.managed", "float64", "string")},
      {"managed item array", "[services]\nmanaged = [['a']]\n",
       typed(2, "services.managed", "array", "string")},
      {"managed item inline table", "[services]\nmanaged = [{a = 'b'}]\n",
       typed(2, "services.managed", "table", "string")},
      {"managed array of tables", "[[services.managed]]\nname = 'a'\n",
       typed(1, "services.managed", "table", "string")},

      {"restart value int", "[packages.restartServices]\nnginx = 1\n",
       typed(2, "packages.restartServices.nginx", "int64", "string")},
      {"restart value lower-case table", "[packages.restartservices]\nnginx = false\n",
       typed(2, "packages.restartservices.nginx", "bool", "string")},
      {"restart key needing quotes", "[packages.restartServices]\n'c++' = 1\n",
       typed(2, "packages.restartServices.\\\"c++\\\"", "int64", "string")},
      {"restart not a table", "[packages]\nrestartServices = 'nginx.service'\n",
       typed(2, "packages.restartServices", "string", "map")},
      {"first problem in file order", "[timers]\nmanaged = 1\n[server]\ntoken = 1\n",
       typed(2, "timers.managed", "int64", "slice")},

      {"key written twice", "[server]\ntoken = 'a'\ntoken = 'b'\n",
       "toml: line 3 (last key \"server.token\"): Key 'server.token' has already been defined."},
      {"dotted key written twice",
       "[packages]\nrestartServices.nginx = 'a'\n"
       "restartServices.nginx = 'b'\n",
       "toml: line 3 (last key \"packages.restartServices.nginx\"): Key "
       "'packages.restartServices.nginx' has already been defined."},
      {"quoted key written twice", "[packages.restartServices]\n\"c d\" = 'a'\n  'c d'  = 'b'\n",
       "toml: line 3 (last key \"packages.restartServices.\\\"c d\\\"\"): Key "
       "'packages.restartServices.\"c d\"' has already been defined."},
      {"table written twice", "[server]\ntoken = 'a'\n[timers]\n[ server ]\n",
       "toml: line 4 (last key \"server\"): Key 'server' has already been defined."},
      {"key twice in array of tables", "[[x]]\na = 1\n[[x]]\na = 1\na = 2\n",
       "toml: line 5 (last key \"x.a\"): Key 'x.a' has already been defined."},
      {"key twice in inline table keeps the reader's text", "[server]\nx = {a = 1, a = 2}\n",
       "toml: line 2: Error while parsing key-value pair: cannot redefine existing integer 'a'"},

      {"unterminated string", "[server]\ntoken = 'abc\n",
       "toml: line 2: Error while parsing literal string: control characters other than TAB "
       "(U+0009) are explicitly prohibited"},
      {"missing value", "[server]\ntoken =\n",
       "toml: line 2: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"the reader's quote of the text stays on one line", "[server]\ntoken = tru\n",
       "toml: line 2: Error while parsing boolean: expected 'true', saw 'tru\\n'"},
      {"a control character in the reader's quote", "a = in\x01\n",
       "toml: line 1: Error while parsing floating-point: expected 'inf', saw 'in\\x01'"},

      {"NUL at start", std::string("\0[server]", 9), nul},
      {"NUL in sixth byte", std::string("#abcd\0", 6), nul},
      {"UTF-16 LE with BOM", std::string("\xFF\xFE[\0s\0e\0", 8), nul},
      {"UTF-16 BE with BOM", std::string("\xFE\xFF\0[\0s\0e", 8), nul},
      {"UTF-8 BOM then NUL", std::string("\xEF\xBB\xBF\0", 4), nul},

      {"read token equal to the token", "[server]\ntoken = 'same'\nreadToken = 'same'\n",
       "server.readToken must differ from server.token"},
      {"read token int", "[server]\ntoken = 'x'\nreadToken = 7\n",
       typed(3, "server.readToken", "int64", "string")},
      {"read token without a token", "[server]\nreadToken = 'r'\n", noToken},

      {"bus connections as text", "[server]\ntoken = 'x'\nbusConnections = '8'\n",
       typed(3, "server.busConnections", "string", "int")},
      {"bus connections fewer than two", "[server]\ntoken = 'x'\nbusConnections = 1\n",
       "toml: line 3 (last key \"server.busConnections\"): busConnections must be from 2 to "
       "200, not 1"},
      {"bus connections past the bus's own limit", "[server]\ntoken = 'x'\nbusConnections = 201\n",
       "toml: line 3 (last key \"server.busConnections\"): busConnections must be from 2 to "
       "200, not 201"},
      {"bus connections at the bounds", "[server]\ntoken = 'x'\nbusConnections = 2\n", "loaded"},

      {"connection cap as text", "[server]\ntoken = 'x'\nmaxConnections = '64'\n",
       typed(3, "server.maxConnections", "string", "int")},
      {"no connections", "[server]\ntoken = 'x'\nmaxConnections = 0\n",
       "toml: line 3 (last key \"server.maxConnections\"): maxConnections must be from 1 to "
       "1048576, not 0"},
      {"per-address cap past any descriptor limit",
       "[server]\ntoken = 'x'\nMaxConnectionsPerAddress = 1048577\n",
       "toml: line 3 (last key \"server.MaxConnectionsPerAddress\"): maxConnectionsPerAddress "
       "must be from 1 to 1048576, not 1048577"},
      {"connection caps at the bounds",
       "[server]\ntoken = 'x'\nmaxConnections = 1048576\nmaxConnectionsPerAddress = 1\n", "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadText(c.content), c.want) << c.name;
}

// `n` names joined by `dot`, such as "a.a.a".
std::string dotted(std::size_t n, const std::string& name = "a", const std::string& dot = ".") {
  // One name is there from the start, so an n of 0 gives the same as 1. Other arguments repeat
  // other text: dotted(3, "{a = ", "") is "{a = {a = {a = ", and the caller adds the closing
  // braces.
  std::string out = name;
  for (std::size_t i = 1; i < n; ++i) out += dot + name;
  return out;
}

// Keys of many parts and deep brackets are refused before the reader sees
// them, which would run out of stack on them; the same text inside strings
// and comments counts for nothing.
TEST(Load, LongKeysAndDeepNestingAreRefused) {
  const std::string head = "[server]\ntoken = 'x'\n";
  const std::string parts = "key has more than 128 parts";
  const std::string deep = "arrays and tables nested more than 128 deep";
  // 200 parts are past the limit of 128, so a row that has them in a string or a comment would be
  // refused if they were counted.
  const std::string many = dotted(200);
  const ErrorCase cases[] = {
      {"a key of 128 parts", head + dotted(128) + " = 1\n", "loaded"},
      {"a key of 129 parts", head + dotted(129) + " = 1\n", "toml: line 3: " + parts},
      {"a key of 50,000 parts", head + dotted(50000) + " = 1\n", "toml: line 3: " + parts},
      {"quoted parts and blanks around the dots", head + dotted(129, "'a'", " . ") + " = 1\n",
       "toml: line 3: " + parts},
      {"a table header of 129 parts", "[" + dotted(129) + "]\n" + head, "toml: line 1: " + parts},
      {"an inline table's key", head + "x = {" + dotted(129) + " = 1}\n", "toml: line 3: " + parts},
      {"after a multi-line string", head + "y = \"\"\"\n\n\"\"\"\n" + dotted(129) + " = 1\n",
       "toml: line 6: " + parts},
      {"dots in strings and comments",
       head + "x = '" + many + "'\ny = \"" + many + "\"\n# " + many + "\nz = '''\n" + many +
           "\n'''\nw = \"\"\"" + many + "\"\"\"\"\"\nv = '''" + many + "'''''\n",
       "loaded"},
      {"a basic string with escaped quotes", head + "x = \"\\\" " + many + " \\\"\"\n", "loaded"},
      {"arrays 128 deep", head + "x = " + std::string(128, '[') + std::string(128, ']') + "\n",
       "loaded"},
      {"arrays 129 deep", head + "x = " + std::string(129, '[') + std::string(129, ']') + "\n",
       "toml: line 3: " + deep},
      {"inline tables 129 deep",
       head + "x = " + dotted(129, "{a = ", "") + "1" + std::string(129, '}') + "\n",
       "toml: line 3: " + deep},
      {"brackets in strings and comments",
       head + "x = '" + std::string(200, '[') + "'\n# " + std::string(200, '{') + "\n", "loaded"},
      {"many arrays side by side", head + "x = [" + dotted(200, "[[1]]", ", ") + "]\n", "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadText(c.content), c.want) << c.name;
}

TEST(Load, AFileOfMoreThanOneMebibyteIsNotRead) {
  TempDir dir;
  // The # turns the filling into one long comment, so only the size matters. The head is 22 bytes,
  // and 1048554 more make exactly 1048576, which loads; one further byte is refused.
  const std::string head = "[server]\ntoken = 'x'\n#";
  const std::string whole =
      dir.write("whole.toml", head + std::string((1 << 20) - head.size(), 'c'));
  EXPECT_EQ(loadLine(whole), "loaded");
  const std::string over =
      dir.write("over.toml", head + std::string((1 << 20) - head.size() + 1, 'c'));
  EXPECT_EQ(load(over).error().text(), "read " + over + ": file too large");
  // A device that has no end and reports no useful size: the limit must hold while reading, not by
  // asking for the size beforehand.
  EXPECT_EQ(load("/dev/zero").error().text(), "read /dev/zero: file too large");
}

// The NUL is the seventh byte here, one place after the row "NUL in sixth byte" above, so the
// answer comes from the TOML reader. Only the line prefix is pinned, not the reader's own wording.
TEST(Load, NulPastTheSixthByteIsTheReadersBusiness) {
  const std::string text = loadText(std::string("#abcde\0", 7));
  EXPECT_TRUE(text.starts_with("toml: line 1: ")) << text;
  EXPECT_EQ(text.find("NULL bytes"), std::string::npos) << text;
}

TEST(Load, OnlyServerSectionGivesDefaults) {
  const Config cfg = mustLoad("[server]\ntoken = 's3cret'\n");
  EXPECT_EQ(cfg.server.listen, ":8080");
  EXPECT_EQ(cfg.server.token, "s3cret");
  EXPECT_EQ(cfg.server.busConnections, 32);
  // 0 stands for a limit that the file does not set. It cannot be written in the file, as the
  // accepted range begins at 1.
  EXPECT_EQ(cfg.server.maxConnections, 0) << "from the descriptor limit";
  EXPECT_EQ(cfg.server.maxConnectionsPerAddress, 0);
  EXPECT_TRUE(cfg.packages.managed.empty());
  EXPECT_TRUE(cfg.packages.restartServices.empty());
  EXPECT_TRUE(cfg.services.managed.empty());
  EXPECT_TRUE(cfg.timers.managed.empty());
}

// An absent read token and an empty one give the same empty string. Blanks around a value are
// kept, so ' r ' stays three characters long.
TEST(Load, ReadTokenIsOptionalAndFoldedLikeTheOtherKeys) {
  EXPECT_EQ(mustLoad("[server]\ntoken = 't'\n").server.readToken, "");
  EXPECT_EQ(mustLoad("[server]\ntoken = 't'\nreadToken = ''\n").server.readToken, "");
  EXPECT_EQ(mustLoad("[server]\ntoken = 't'\nreadtoken = ' r '\n").server.readToken, " r ");
}

// One name is the beginning of the other, so the whole key has to be compared; matching on a
// prefix could set the wrong field.
TEST(Load, ConnectionCapsAreTwoKeys) {
  const Config cfg =
      mustLoad("[server]\ntoken = 't'\nMAXCONNECTIONS = 64\nmaxconnectionsperaddress = 8\n");
  EXPECT_EQ(cfg.server.maxConnections, 64);
  EXPECT_EQ(cfg.server.maxConnectionsPerAddress, 8);
}

TEST(Load, WorkedExample) {
  const Config cfg = mustLoad(
      "[server]\nlisten = '127.0.0.1:8080'\ntoken = 'k3y'\n\n"
      "[packages]\nmanaged = ['nginx', 'openssh-server']\n\n"
      "[packages.restartServices]\nnginx = 'nginx.service'\n\n"
      "[services]\nmanaged = ['nginx.service', 'ssh.service']\n\n"
      "[timers]\nmanaged = ['logrotate.timer']\n");
  EXPECT_EQ(cfg.server.listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg.server.token, "k3y");
  EXPECT_EQ(cfg.packages.managed, (std::vector<std::string>{"nginx", "openssh-server"}));
  EXPECT_EQ(cfg.packages.restartServices,
            (std::map<std::string, std::string>{{"nginx", "nginx.service"}}));
  EXPECT_EQ(cfg.services.managed, (std::vector<std::string>{"nginx.service", "ssh.service"}));
  EXPECT_EQ(cfg.timers.managed, (std::vector<std::string>{"logrotate.timer"}));
}

// Case is ignored for the sections, their keys and the restart table's own name. The p inside that
// table is data, which a test further down shows is not folded.
TEST(Load, KeysMatchWithCaseIgnored) {
  const Config cfg = mustLoad(
      "[Server]\nTOKEN = 't'\nListen = '[::1]:80'\n"
      "[PACKAGES]\nManaged = ['p']\n[PACKAGES.restartservices]\np = 'p.service'\n"
      "[services]\nMANAGED = ['s.service']\n"
      "[tImErS]\nmanaged = ['t.timer']\n");
  EXPECT_EQ(cfg.server.token, "t");
  EXPECT_EQ(cfg.server.listen, "[::1]:80");
  EXPECT_EQ(cfg.packages.managed, std::vector<std::string>{"p"});
  EXPECT_EQ(cfg.packages.restartServices.at("p"), "p.service");
  EXPECT_EQ(cfg.services.managed, std::vector<std::string>{"s.service"});
  EXPECT_EQ(cfg.timers.managed, std::vector<std::string>{"t.timer"});
}

// Both names are quoted because a bare TOML key may hold only ASCII letters, digits, _ and -.
// Folding ASCII letters alone would leave them unknown, and the load would fail for want of a
// token.
TEST(Load, KelvinSignAndLongSFoldLikeTheirLetters) {
  // U+212A folds to k and U+017F to s, so these still name token and services.
  const Config cfg =
      mustLoad("[server]\n\"to\u212Aen\" = 't'\n[\"\u017Fervices\"]\nmanaged = ['a']\n");
  EXPECT_EQ(cfg.server.token, "t");
  EXPECT_EQ(cfg.services.managed, std::vector<std::string>{"a"});
}

// Two keys of one table that name one field, differing only in case, are
// refused as a key written twice: a TOKEN= added below the old token= must
// not leave the old one in force, nor the reverse.
TEST(Load, CaseVariantsOfOneKeyAreAKeyWrittenTwice) {
  // The text ends with the spelling that came first: twice(3, "server.TOKEN", "server.token") says
  // that 'server.TOKEN' has already been defined as 'server.token'. The same spelling written
  // twice gets a text without the "as" part.
  auto twice = [](int line, const std::string& key, const std::string& first) {
    return "toml: line " + std::to_string(line) + " (last key \"" + key + "\"): Key '" + key +
           "' has already been defined as '" + first + "'.";
  };
  const ErrorCase cases[] = {
      {"TOKEN after token", "[server]\ntoken = 'first-token'\nTOKEN = 'second-token'\n",
       twice(3, "server.TOKEN", "server.token")},
      {"token after TOKEN", "[server]\nTOKEN = 'first-token'\ntoken = 'second-token'\n",
       twice(3, "server.token", "server.TOKEN")},
      {"a Kelvin sign for the k", "[server]\ntoken = 'a'\n\"to\u212Aen\" = 'b'\n",
       "toml: line 3 (last key \"server.\\\"to\u212Aen\\\"\"): Key 'server.\"to\u212Aen\"' has "
       "already been defined as 'server.token'."},
      {"listen", "[server]\ntoken = 'x'\nlisten = ':1'\nLISTEN = ':2'\n",
       twice(4, "server.LISTEN", "server.listen")},
      {"readToken", "[server]\ntoken = 'x'\nreadToken = 'r'\nreadtoken = 's'\n",
       twice(4, "server.readtoken", "server.readToken")},
      {"busConnections", "[server]\ntoken = 'x'\nBusConnections = 4\nbusConnections = 8\n",
       twice(4, "server.busConnections", "server.BusConnections")},
      {"a section beside its capitalised name", "[server]\ntoken = 'x'\n[Server]\nlisten = ':1'\n",
       twice(3, "Server", "server")},
      {"a section of dotted keys and a header", "server.token = 'x'\n[SERVER]\nlisten = ':1'\n",
       twice(2, "SERVER", "server")},
      {"managed twice", "[services]\nmanaged = ['a']\nManaged = ['b']\n",
       twice(3, "services.Managed", "services.managed")},
      {"two restart tables",
       "[packages.restartServices]\na = 'a.service'\n[packages.restartservices]\nb = 'b.service'\n",
       twice(3, "packages.restartservices", "packages.restartServices")},
      {"the second one before a later problem", "[server]\ntoken = 'x'\nToken = 'y'\nlisten = 1\n",
       twice(3, "server.Token", "server.token")},
      {"an earlier problem first", "[server]\nlisten = 1\ntoken = 'x'\nToken = 'y'\n",
       "toml: line 2 (last key \"server.listen\"): incompatible types: TOML value has type int64; "
       "destination has type string"},
      {"unknown keys in two cases", "[server]\ntoken = 'x'\nport = 1\nPORT = 2\n", "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadText(c.content), c.want) << c.name;
}

// The restart table's keys are package names, compared byte for byte.
TEST(Load, RestartTableKeysDifferingInCaseAreTwoPackages) {
  const Config cfg = mustLoad(
      "[server]\ntoken = 't'\n[packages.restartServices]\nnginx = 'a.service'\nNGINX = "
      "'b.service'\n");
  EXPECT_EQ(cfg.packages.restartServices,
            (std::map<std::string, std::string>{{"NGINX", "b.service"}, {"nginx", "a.service"}}));
}

// Nothing is trimmed, sorted or merged: the list keeps ' a.service' with its blank and both copies
// of a.service. A listen written as '' stays empty and does not fall back to :8080.
TEST(Load, ValuesTakenAsWritten) {
  const Config cfg = mustLoad(
      "[server]\ntoken = '  spaced token\t'\nlisten = ''\n"
      "[services]\nmanaged = ['a.service', ' a.service', 'a.service']\n"
      "[timers]\nmanaged = []\n");
  EXPECT_EQ(cfg.server.token, "  spaced token\t");
  EXPECT_EQ(cfg.server.listen, "");
  EXPECT_EQ(cfg.services.managed,
            (std::vector<std::string>{"a.service", " a.service", "a.service"}));
  EXPECT_TRUE(cfg.timers.managed.empty());
}

TEST(Load, UnknownKeysAndSectionsIgnored) {
  const Config cfg = mustLoad(
      "title = 1\n[server]\ntoken = 't'\nport = 8080\n[server.extra]\nx = 1\n"
      "[packages]\nmanagedx = 3\n[[extra]]\na = 1\n[services.more]\nmanaged = 4\n");
  EXPECT_EQ(cfg.server.token, "t");
  EXPECT_EQ(cfg.server.listen, ":8080");
  EXPECT_TRUE(cfg.packages.managed.empty());
  EXPECT_TRUE(cfg.services.managed.empty());
}

TEST(Load, EmptySectionsKeepDefaults) {
  const Config cfg = mustLoad("[server]\ntoken = 't'\n[packages]\n[services]\n[timers]\n");
  EXPECT_EQ(cfg.server.listen, ":8080");
  EXPECT_TRUE(cfg.packages.managed.empty());
  EXPECT_TRUE(cfg.services.managed.empty());
}

// The two-byte marks are those of UTF-16, but the text after them here has one byte per character
// and loads. Text that really is UTF-16 has NUL bytes and is refused in ErrorTexts.
TEST(Load, ByteOrderMarksSkipped) {
  for (const std::string bom : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
    EXPECT_EQ(mustLoad(bom + "[server]\ntoken = 't'\n").server.token, "t");
  }
}

TEST(Load, InlineTablesAndDottedKeys) {
  const Config cfg = mustLoad(
      "server = {token = 't', listen = ':2'}\n"
      "packages.restartServices.nginx = 'nginx.service'\n");
  EXPECT_EQ(cfg.server.token, "t");
  EXPECT_EQ(cfg.server.listen, ":2");
  EXPECT_EQ(cfg.packages.restartServices.at("nginx"), "nginx.service");
}

TEST(Load, OsErrors) {
  TempDir dir;
  EXPECT_EQ(load("").error().text(), "open : no such file or directory");
  // A directory can be opened and fails only when it is read, hence "read" here where the
  // neighbouring cases say "open".
  EXPECT_EQ(load(dir.path()).error().text(), "read " + dir.path() + ": is a directory");
  const std::string file = dir.write("plain", "[server]\ntoken = 't'\n");
  EXPECT_EQ(load(file + "/below").error().text(), "open " + file + "/below: not a directory");
  // The system call would stop at the NUL and look for a file named a; the whole name is refused
  // instead. Only the end of the text is checked.
  EXPECT_TRUE(load(std::string("a\0b", 3)).error().text().ends_with(": invalid argument"));
}

TEST(Load, PermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string file = dir.write("secret.toml", "[server]\ntoken = 't'\n");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  EXPECT_EQ(load(file).error().text(), "open " + file + ": permission denied");
}

TEST(Load, RelativePathFromWorkingDirectory) {
  TempDir dir;
  dir.write("rel.toml", "[server]\ntoken = 't'\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto cfg = load("rel.toml");
  // The way back comes before cfg is checked. The working directory is shared by the whole
  // process, and a failed ASSERT returns at once, which would leave later tests in the temporary
  // directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->server.token, "t");
}

// defaultPath follows TARNWICK_CONFIG, which the whole test process shares and which may be set
// where the tests are run. The fixture puts the earlier state back, also after a failed ASSERT,
// since gtest calls TearDown then too.
class DefaultPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, because a later setenv may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv("TARNWICK_CONFIG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TARNWICK_CONFIG", saved_->c_str(), 1);
    } else {
      unsetenv("TARNWICK_CONFIG");
    }
  }
  // No value means the variable was not set, which is kept apart from set but empty; in that case
  // TearDown removes the variable.
  std::optional<std::string> saved_;
};

TEST_F(DefaultPathTest, FollowsEnvironment) {
  unsetenv("TARNWICK_CONFIG");
  EXPECT_EQ(defaultPath(), "/etc/tarnwick/tarnwick.toml");
  setenv("TARNWICK_CONFIG", "", 1);
  EXPECT_EQ(defaultPath(), "/etc/tarnwick/tarnwick.toml");
  setenv("TARNWICK_CONFIG", "/srv/tarnwick.toml", 1);
  EXPECT_EQ(defaultPath(), "/srv/tarnwick.toml");
  // A relative name with a blank in it comes back unchanged. It is not made absolute, so what it
  // refers to depends on the working directory when it is opened.
  setenv("TARNWICK_CONFIG", "relative file.toml", 1);
  EXPECT_EQ(defaultPath(), "relative file.toml");
}

}  // namespace
}  // namespace tarnwick::config
