// sqlcmd: a stand-in for MS SQL Server's command-line client, with the server
// side played by the state folder of FakeMssqlServer (support/fake_mssql.h).
//
// Client side, as documented for sqlcmd: options -S -U -d -Q -h -s -W -b
// -r[0|1] -x -v -l -t -C -N -?; an unknown option or a missing value is a
// usage error (exit 1). The password comes only from SQLCMDPASSWORD (this
// stand-in knows no -P). -S "[tcp:]host[,port]" is connected over TCP (port
// 1433 by default); the peer's greeting names the state folder. Without -Q
// the statements come from standard input until it ends. Lines holding only
// GO separate batches. $(name) is replaced by a -v variable or an environment
// variable unless -x is given; an unknown one stops the batch. Result sets
// print a header and a dashes line unless -h -1, columns padded to their width
// unless -W, and "(n rows affected)" unless SET NOCOUNT ON. Server messages
// of level 11 and above print as "Msg n, Level l, State s, Server name, Line
// n" and the text, on standard output, or standard error with -r0 (-r1: every
// message). The exit status is 0, or 1 for a failed connection or login, or
// with -b for a batch that raised an error above level 10 (later batches do
// not run).
//
// Server side: SET NOCOUNT, USE, SELECT columns, * or COUNT(*) FROM a table,
// sys.databases, sys.tables, sys.procedures or INFORMATION_SCHEMA.TABLES with
// WHERE column = literal [AND ...], SELECT of a literal, PRINT, RAISERROR,
// WAITFOR DELAY, CREATE/DROP DATABASE, CREATE TABLE (its columns and their
// types), CREATE PROCEDURE (first in its batch), INSERT ... VALUES (the values
// are kept, and carried by backups and restores), BACKUP DATABASE|LOG
// (appending to an existing media file unless INIT or FORMAT), RESTORE
// FILELISTONLY and RESTORE DATABASE|LOG with MOVE (checked against the
// backup's logical names), REPLACE, FILE, RECOVERY and NORECOVERY, log chains
// by LSN.
//
// Every start appends its argument vector to <state folder>/argv.log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_mssql.h"

namespace {

using korvex::test::MssqlState;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "Sqlcmd: " << text << " Enter '-?' for help.\n";
  std::exit(1);
}

[[noreturn]] void client_error(const std::string& text) {
  std::cerr << "Sqlcmd: Error: " << text << "\n";
  std::exit(1);
}

struct Options {
  std::string server, user, database = "master", query, separator = " ";
  bool has_query = false, headers = true, trim_spaces = false, exit_on_error = false, no_vars = false;
  int redirect = -1;  // -1: every message on standard output
  int login_timeout = 8;
  std::map<std::string, std::string> vars;  // keys upper case
};

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) usage_error("'" + a + "': Unexpected argument.");
    char opt = a[1];
    std::string attached = a.substr(2);
    auto value = [&]() -> std::string {
      if (!attached.empty()) return attached;
      if (i + 1 >= argc) usage_error("'-" + std::string(1, opt) + "': Missing argument.");
      return argv[++i];
    };
    switch (opt) {
      case 'S': o.server = value(); break;
      case 'U': o.user = value(); have_user = true; break;
      case 'd': o.database = value(); break;
      case 'Q': o.query = value(); o.has_query = true; break;
      case 'h': {
        std::string v = value();
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n == 0 || n < -1) usage_error("'-h " + v + "': Header value must be either -1 or a value between 1 and 2147483647.");
        o.headers = n != -1;
        break;
      }
      case 's': {
        std::string v = value();
        if (v.size() != 1) usage_error("'-s " + v + "': Argument too long (maximum is 1 character).");
        o.separator = v;
        break;
      }
      case 'W': if (!attached.empty()) usage_error("'" + a + "': Unknown Option."); o.trim_spaces = true; break;
      case 'b': if (!attached.empty()) usage_error("'" + a + "': Unknown Option."); o.exit_on_error = true; break;
      case 'x': if (!attached.empty()) usage_error("'" + a + "': Unknown Option."); o.no_vars = true; break;
      case 'C': case 'N': if (!attached.empty()) usage_error("'" + a + "': Unknown Option."); break;
      case 'r':
        if (attached.empty() || attached == "0") o.redirect = 0;
        else if (attached == "1") o.redirect = 1;
        else usage_error("'" + a + "': Unknown Option.");
        break;
      case 'l': case 't': {
        std::string v = value();
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < 0 || n > 65534) usage_error("'-" + std::string(1, opt) + " " + v + "': Value must be between 0 and 65534.");
        if (opt == 'l') o.login_timeout = n == 0 ? 8 : static_cast<int>(n);
        break;
      }
      case 'v': {
        std::string v = value();
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0) usage_error("'-v " + v + "': Invalid argument.");
        o.vars[upper(v.substr(0, eq))] = v.substr(eq + 1);
        // Further var=value words belong to -v as well.
        while (i + 1 < argc && argv[i + 1][0] != '-' && std::strchr(argv[i + 1], '=')) {
          std::string w = argv[++i];
          o.vars[upper(w.substr(0, w.find('=')))] = w.substr(w.find('=') + 1);
        }
        break;
      }
      case '?':
        std::cout << "usage: sqlcmd [-U login id] [-S server] [-d use database name] [-Q \"cmdline query\" and exit]\n"
                     "  [-h headers] [-s colseparator] [-W remove trailing spaces] [-b on error batch abort]\n"
                     "  [-r[0|1] msgs to stderr] [-x disable variable substitution] [-v var = \"value\"...]\n"
                     "  [-l login timeout] [-t query timeout] [-C trust server certificate] [-N encrypt]\n";
        std::exit(0);
      default: usage_error("'" + a + "': Unknown Option.");
    }
  }
  if (!have_user) client_error("this server accepts SQL Server logins only; -U is required.");
  return o;
}

// Connects to the -S address and returns the state folder the server names.
std::string connect_to_server(const std::string& server_word, int timeout) {
  std::string s = server_word;
  if (lower(s.substr(0, 4)) == "tcp:") s = s.substr(4);
  std::string host = s, port = "1433";
  if (size_t comma = s.rfind(','); comma != std::string::npos) {
    host = s.substr(0, comma);
    port = s.substr(comma + 1);
  }
  if (host.empty() || host == ".") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    client_error("TCP Provider: No such host is known (" + server_word + "). Login timeout expired.");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    client_error("TCP Provider: " + std::string(std::strerror(errno)) + " (" + server_word +
                 "). Login timeout expired.");
  }
  std::string greeting;
  char c;
  while (greeting.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') greeting += c;
  ::close(fd);
  const std::string magic = korvex::test::kFakeMssqlGreeting;
  if (greeting.rfind(magic, 0) != 0) {
    client_error("Communication link failure (" + server_word + "): the peer is not a SQL Server. Login timeout expired.");
  }
  return greeting.substr(magic.size());
}

// ---- Output -----------------------------------------------------------------

struct Column {
  std::string name;
  size_t width;
  bool numeric;
};

struct Session {
  Options opt;
  MssqlState state;
  std::string current_db;
  bool nocount = false;
  bool batch_error = false;
  int batch_line = 1;  // line of the batch's first line in the input

  void info(const std::string& text) {
    (opt.redirect == 1 ? std::cerr : std::cout) << text << "\n";
  }
  void msg(int number, int level, int st, int line, const std::string& text) {
    std::ostream& out = (opt.redirect == 1 || (opt.redirect == 0 && level >= 11)) ? std::cerr : std::cout;
    if (level <= 10) {
      out << text << "\n";
      return;
    }
    out << "Msg " << number << ", Level " << level << ", State " << st << ", Server "
        << state.value("server_name", std::string("KXFAKESQL")) << ", Line " << line << "\n"
        << text << "\n";
    if (level > 10) batch_error = true;
  }
  void rows_affected(size_t n) {
    if (!nocount) std::cout << "(" << n << (n == 1 ? " row affected)" : " rows affected)") << "\n";
  }
  void result_set(const std::vector<Column>& cols, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const Column& c : cols) {
      size_t w = c.width;
      if (opt.trim_spaces) {
        w = c.name.size();
        for (const auto& r : rows) w = std::max(w, r[widths.size()].size());
      }
      widths.push_back(w);
    }
    auto cell = [&](const std::string& v, size_t i, bool numeric) {
      if (opt.trim_spaces) return v;
      std::string pad(widths[i] > v.size() ? widths[i] - v.size() : 0, ' ');
      return numeric ? pad + v : v + pad;
    };
    auto line = [&](const std::vector<std::string>& values, bool header) {
      std::string out;
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += opt.separator;
        out += cell(values[i], i, !header && cols[i].numeric);
      }
      std::cout << out << "\n";
    };
    if (opt.headers) {
      std::vector<std::string> names, dashes;
      for (size_t i = 0; i < cols.size(); ++i) {
        names.push_back(cols[i].name);
        dashes.push_back(std::string(widths[i], '-'));
      }
      line(names, true);
      line(dashes, true);
    }
    for (const auto& r : rows) line(r, false);
    if (!nocount) {
      std::cout << "\n";
      rows_affected(rows.size());
    }
  }
};

// ---- Tokens -------------------------------------------------------------------

enum class Kind { Word, Ident, Str, Num, Punct, End };

struct Tok {
  Kind kind;
  std::string text;
  size_t pos;
};

struct SqlError {
  int number, level, st;
  size_t pos;
  std::string text;
};

std::vector<Tok> tokenize(const std::string& s) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) { ++i; continue; }
    if (s.compare(i, 2, "--") == 0) { while (i < s.size() && s[i] != '\n') ++i; continue; }
    if (s.compare(i, 2, "/*") == 0) {
      size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? s.size() : e + 2;
      continue;
    }
    size_t start = i;
    if (c == '[') {
      std::string v;
      for (++i;; ++i) {
        if (i >= s.size()) throw SqlError{105, 15, 1, start, "Unclosed quotation mark after the character string '" + v + "'."};
        if (s[i] == ']') {
          if (i + 1 < s.size() && s[i + 1] == ']') { v += ']'; ++i; continue; }
          ++i;
          break;
        }
        v += s[i];
      }
      out.push_back({Kind::Ident, v, start});
      continue;
    }
    if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
      if (c != '\'') ++i;
      std::string v;
      for (++i;; ++i) {
        if (i >= s.size()) throw SqlError{105, 15, 1, start, "Unclosed quotation mark after the character string '" + v + "'."};
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') { v += '\''; ++i; continue; }
          ++i;
          break;
        }
        v += s[i];
      }
      out.push_back({Kind::Str, v, start});
      continue;
    }
    if (std::isdigit(c)) {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Kind::Num, s.substr(start, i - start), start});
      continue;
    }
    if (std::isalpha(c) || c == '_' || c == '@' || c == '#') {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '@' ||
                              s[i] == '#' || s[i] == '$'))
        ++i;
      out.push_back({Kind::Word, s.substr(start, i - start), start});
      continue;
    }
    out.push_back({Kind::Punct, std::string(1, s[i]), start});
    ++i;
  }
  out.push_back({Kind::End, "", s.size()});
  return out;
}

// ---- Statements -------------------------------------------------------------

struct Stmt {
  std::string kind;  // USE, NOCOUNT, SELECT, SELECT_LIT, PRINT, RAISERROR, WAITFOR, CREATE_DB, CREATE_TABLE,
                     // CREATE_PROC, DROP_DB, INSERT, BACKUP, FILELIST, RESTORE
  size_t pos = 0;
  std::vector<std::string> name;  // a multi-part name
  // SELECT: the columns (COUNT(*): count, "*": star) and the WHERE equalities;
  // INSERT: the columns named and the rows of literals; CREATE TABLE: the
  // column definitions {name, type, width, numeric}.
  std::vector<std::string> columns;
  bool count = false, star = false;
  std::vector<std::pair<std::string, MssqlState>> where;
  std::vector<std::vector<MssqlState>> values;
  MssqlState defs = MssqlState::array();
  std::string text, alias, path, what;  // what: DATABASE or LOG
  bool flag = false, numeric = false;
  long long a = 0, b = 0;
  std::vector<std::string> options;
  std::vector<std::pair<std::string, std::string>> moves;
  long long file = 1;
};

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text), t_(tokenize(text)) {}

  std::vector<Stmt> parse_all() {
    std::vector<Stmt> out;
    for (;;) {
      while (is_punct(";")) ++i_;
      if (peek().kind == Kind::End) return out;
      out.push_back(statement());
    }
  }

 private:
  const Tok& peek(size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  bool is_kw(const char* kw, size_t k = 0) const {
    return peek(k).kind == Kind::Word && upper(peek(k).text) == kw;
  }
  bool is_punct(const char* p) const { return peek().kind == Kind::Punct && peek().text == p; }
  [[noreturn]] void syntax() const {
    const Tok& t = peek().kind == Kind::End && i_ > 0 ? t_[i_ - 1] : peek();
    if (t.kind == Kind::Word && keyword_word(t.text))
      throw SqlError{156, 15, 1, t.pos, "Incorrect syntax near the keyword '" + t.text + "'."};
    throw SqlError{102, 15, 1, t.pos, "Incorrect syntax near '" + t.text + "'."};
  }
  static bool keyword_word(const std::string& w) {
    static const char* kws[] = {"SELECT", "FROM", "TO", "WITH", "DATABASE", "LOG", "BACKUP", "RESTORE", "CREATE",
                                "DROP", "INSERT", "INTO", "VALUES", "USE", "SET", "PRINT", "AS", "TABLE", "IF",
                                "WHERE", "AND", "WAITFOR", "PROCEDURE", "PROC", "NULL"};
    for (const char* k : kws)
      if (upper(w) == k) return true;
    return false;
  }
  void kw(const char* k) {
    if (!is_kw(k)) syntax();
    ++i_;
  }
  void punct(const char* p) {
    if (!is_punct(p)) syntax();
    ++i_;
  }
  std::string str() {
    if (peek().kind != Kind::Str) syntax();
    return t_[i_++].text;
  }
  long long num() {
    bool neg = false;
    if (is_punct("-")) { neg = true; ++i_; }
    if (peek().kind != Kind::Num) syntax();
    long long v = std::stoll(t_[i_++].text);
    return neg ? -v : v;
  }
  // A string, a whole number (maybe negative) or NULL.
  MssqlState literal() {
    if (peek().kind == Kind::Str) return t_[i_++].text;
    if (is_kw("NULL")) {
      ++i_;
      return nullptr;
    }
    return num();
  }
  // Skips to the end of a list item: a "," or ")" outside parentheses.
  void skip_item() {
    int depth = 0;
    while (peek().kind != Kind::End && (depth > 0 || !(is_punct(",") || is_punct(")")))) {
      if (is_punct("(")) ++depth;
      if (is_punct(")")) --depth;
      ++i_;
    }
  }
  std::string ident() {
    if (peek().kind == Kind::Ident || (peek().kind == Kind::Word && !keyword_word(peek().text))) return t_[i_++].text;
    syntax();
  }
  std::vector<std::string> name() {
    std::vector<std::string> parts{ident()};
    while (is_punct(".")) {
      ++i_;
      parts.push_back(ident());
    }
    return parts;
  }
  // Skips a parenthesised group, nesting included.
  void group() {
    punct("(");
    int depth = 1;
    while (depth > 0) {
      if (peek().kind == Kind::End) syntax();
      if (is_punct("(")) ++depth;
      if (is_punct(")")) --depth;
      ++i_;
    }
  }
  void disk(Stmt& s) {
    kw("FROM");
    kw("DISK");
    punct("=");
    s.path = str();
  }

  Stmt statement() {
    Stmt s;
    s.pos = peek().pos;
    if (is_kw("USE")) {
      ++i_;
      s.kind = "USE";
      s.name = {ident()};
    } else if (is_kw("SET")) {
      ++i_;
      kw("NOCOUNT");
      s.kind = "NOCOUNT";
      if (is_kw("ON")) s.flag = true;
      else if (!is_kw("OFF")) syntax();
      ++i_;
    } else if (is_kw("PRINT")) {
      ++i_;
      s.kind = "PRINT";
      s.text = str();
    } else if (is_kw("RAISERROR")) {
      ++i_;
      s.kind = "RAISERROR";
      punct("(");
      s.text = str();
      punct(",");
      s.a = num();
      punct(",");
      s.b = num();
      punct(")");
    } else if (is_kw("SELECT")) {
      ++i_;
      select(s);
    } else if (is_kw("CREATE")) {
      ++i_;
      if (is_kw("DATABASE")) {
        ++i_;
        s.kind = "CREATE_DB";
        s.name = {ident()};
      } else if (is_kw("TABLE")) {
        ++i_;
        s.kind = "CREATE_TABLE";
        s.name = name();
        table_definition(s);
      } else if (is_kw("PROCEDURE") || is_kw("PROC")) {
        // The rest of the batch is the procedure's body.
        ++i_;
        s.kind = "CREATE_PROC";
        s.name = name();
        kw("AS");
        s.text = text_.substr(peek().pos);
        while (peek().kind != Kind::End) ++i_;
      } else {
        syntax();
      }
    } else if (is_kw("DROP")) {
      ++i_;
      kw("DATABASE");
      s.kind = "DROP_DB";
      if (is_kw("IF") && is_kw("EXISTS", 1)) {
        i_ += 2;
        s.flag = true;
      }
      s.name = {ident()};
    } else if (is_kw("INSERT")) {
      ++i_;
      if (is_kw("INTO")) ++i_;
      s.kind = "INSERT";
      s.name = name();
      if (is_punct("(")) {
        ++i_;
        s.columns.push_back(ident());
        while (is_punct(",")) {
          ++i_;
          s.columns.push_back(ident());
        }
        punct(")");
      }
      kw("VALUES");
      for (;;) {
        punct("(");
        std::vector<MssqlState> row{literal()};
        while (is_punct(",")) {
          ++i_;
          row.push_back(literal());
        }
        punct(")");
        s.values.push_back(row);
        if (!is_punct(",")) break;
        ++i_;
      }
    } else if (is_kw("WAITFOR")) {
      ++i_;
      kw("DELAY");
      s.kind = "WAITFOR";
      s.text = str();
    } else if (is_kw("BACKUP")) {
      ++i_;
      backup(s);
    } else if (is_kw("RESTORE")) {
      ++i_;
      restore(s);
    } else {
      syntax();
    }
    if (!(is_punct(";") || peek().kind == Kind::End || (peek().kind == Kind::Word && keyword_word(peek().text)) ||
          is_kw("RAISERROR")))
      syntax();
    return s;
  }

  void select(Stmt& s) {
    if (peek().kind == Kind::Str || peek().kind == Kind::Num) {
      s.kind = "SELECT_LIT";
      s.numeric = peek().kind == Kind::Num;
      s.text = t_[i_++].text;
      if (is_kw("AS")) {
        ++i_;
        s.alias = ident();
      }
      return;
    }
    s.kind = "SELECT";
    if (is_kw("COUNT")) {
      ++i_;
      punct("(");
      punct("*");
      punct(")");
      s.count = true;
    } else if (is_punct("*")) {
      ++i_;
      s.star = true;
    } else {
      s.columns.push_back(ident());
      while (is_punct(",")) {
        ++i_;
        s.columns.push_back(ident());
      }
    }
    kw("FROM");
    s.name = name();
    if (!is_kw("WHERE")) return;
    ++i_;
    for (;;) {
      std::string column = ident();
      punct("=");
      s.where.emplace_back(column, literal());
      if (!is_kw("AND")) break;
      ++i_;
    }
  }

  // "(name type[(n|MAX)] [constraints], ... [table constraints])"
  void table_definition(Stmt& s) {
    punct("(");
    for (;;) {
      if (is_kw("CONSTRAINT") || is_kw("PRIMARY") || is_kw("UNIQUE") || is_kw("FOREIGN") || is_kw("CHECK")) {
        skip_item();
      } else {
        MssqlState def = {{"name", ident()}};
        if (peek().kind != Kind::Word) syntax();
        const std::string type = upper(t_[i_++].text);
        long long width = 0;
        if (is_punct("(")) {
          ++i_;
          if (is_kw("MAX")) ++i_;
          else width = num();
          while (is_punct(",")) {
            ++i_;
            num();
          }
          punct(")");
        }
        static const std::map<std::string, long long> numbers = {
            {"INT", 11}, {"BIGINT", 20}, {"SMALLINT", 6}, {"TINYINT", 3}, {"BIT", 1}, {"DECIMAL", 20}, {"NUMERIC", 20}};
        const auto number = numbers.find(type);
        def["type"] = type;
        def["numeric"] = number != numbers.end();
        def["width"] = number != numbers.end() ? number->second : width > 0 ? width : 256;
        s.defs.push_back(def);
        skip_item();
      }
      if (!is_punct(",")) break;
      ++i_;
    }
    punct(")");
  }

  void backup(Stmt& s) {
    s.kind = "BACKUP";
    if (is_kw("DATABASE") || is_kw("LOG")) s.what = upper(t_[i_++].text);
    else syntax();
    s.name = {ident()};
    kw("TO");
    kw("DISK");
    punct("=");
    s.path = str();
    if (!is_kw("WITH")) return;
    ++i_;
    for (;;) {
      std::string o = upper(peek().text);
      if (peek().kind != Kind::Word) syntax();
      static const char* known[] = {"INIT", "NOINIT", "FORMAT", "NOFORMAT", "COPY_ONLY", "DIFFERENTIAL",
                                    "STATS", "COMPRESSION", "CHECKSUM", "SKIP", "NOSKIP"};
      if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return o == k; }) == std::end(known))
        throw SqlError{155, 15, 1, peek().pos, "'" + peek().text + "' is not a recognized BACKUP option."};
      ++i_;
      if (o == "STATS" && is_punct("=")) { ++i_; num(); }
      s.options.push_back(o);
      if (!is_punct(",")) break;
      ++i_;
    }
  }

  void restore(Stmt& s) {
    if (is_kw("FILELISTONLY")) {
      ++i_;
      s.kind = "FILELIST";
      disk(s);
    } else if (is_kw("DATABASE") || is_kw("LOG")) {
      s.kind = "RESTORE";
      s.what = upper(t_[i_++].text);
      s.name = {ident()};
      disk(s);
    } else {
      syntax();
    }
    if (!is_kw("WITH")) return;
    ++i_;
    for (;;) {
      std::string o = upper(peek().text);
      if (peek().kind != Kind::Word) syntax();
      ++i_;
      if (o == "MOVE" && s.kind == "RESTORE") {
        std::string logical = str();
        kw("TO");
        s.moves.emplace_back(logical, str());
      } else if (o == "FILE") {
        punct("=");
        s.file = num();
      } else if (o == "STATS") {
        if (is_punct("=")) { ++i_; num(); }
      } else if (s.kind == "RESTORE" && (o == "REPLACE" || o == "RECOVERY" || o == "NORECOVERY" || o == "CHECKSUM")) {
        s.options.push_back(o);
      } else {
        --i_;
        syntax();
      }
      if (!is_punct(",")) break;
      ++i_;
    }
  }

  std::string text_;
  std::vector<Tok> t_;
  size_t i_ = 0;
};

// ---- The server ---------------------------------------------------------------

std::string os_error_text(int err) {
  return "Operating system error " + std::to_string(err) + "(" + std::strerror(err) + ").";
}

class Server {
 public:
  explicit Server(Session& s) : s_(s) {}

  void run(const std::string& batch) {
    std::vector<Stmt> stmts;
    try {
      stmts = Parser(batch).parse_all();
    } catch (const SqlError& e) {
      s_.msg(e.number, e.level, e.st, line_of(batch, e.pos), e.text);
      return;
    }
    for (const Stmt& st : stmts) {
      line_ = line_of(batch, st.pos);
      if (st.kind == "CREATE_PROC" && &st != &stmts.front()) {
        s_.msg(111, 15, 1, line_, "'CREATE/ALTER PROCEDURE' must be the first statement in a query batch.");
        return;
      }
      try {
        execute(st);
      } catch (const SqlError& e) {
        s_.msg(e.number, e.level, e.st, line_, e.text);
      }
    }
  }

 private:
  static int line_of(const std::string& text, size_t pos) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(std::min(pos, text.size())), '\n'));
  }
  [[noreturn]] void fail(int number, int level, int st, const std::string& text) { throw SqlError{number, level, st, 0, text}; }
  // Reports the errors, then ends the statement with the closing "terminating" message.
  [[noreturn]] void abort(const std::string& verb, const std::vector<SqlError>& errors) {
    for (const SqlError& e : errors) s_.msg(e.number, e.level, e.st, line_, e.text);
    fail(3013, 16, 1, verb + " is terminating abnormally.");
  }

  MssqlState& dbs() { return s_.state["databases"]; }
  std::optional<std::string> find_db(const std::string& name) {
    for (auto it = dbs().begin(); it != dbs().end(); ++it)
      if (lower(it.key()) == lower(name)) return it.key();
    return std::nullopt;
  }
  std::string open_db(const std::string& name) {
    auto key = find_db(name);
    if (!key) fail(911, 16, 1, "Database '" + name + "' does not exist. Make sure that the name is entered correctly.");
    if (dbs()[*key]["state"] != "ONLINE") fail(927, 14, 2, "Database '" + *key + "' cannot be opened. It is in the middle of a restore.");
    return *key;
  }
  long long next_lsn() {
    long long v = s_.state["lsn"].get<long long>() + 1;
    s_.state["lsn"] = v;
    return v;
  }
  // The database of a one-, two- or three-part object name.
  std::string db_of(const std::vector<std::string>& n) { return open_db(n.size() >= 3 ? n[n.size() - 3] : s_.current_db); }
  // Database and table key of an existing table (names compare without case).
  std::pair<std::string, std::string> table_of(const std::vector<std::string>& n) {
    const std::string db = db_of(n);
    for (auto it = dbs()[db]["tables"].begin(); it != dbs()[db]["tables"].end(); ++it)
      if (lower(it.key()) == lower(n.back())) return {db, it.key()};
    fail(208, 16, 1, "Invalid object name '" + n.back() + "'.");
  }
  static long long pages_of(const MssqlState& files_owner, const std::string& type) {
    long long rows = 0;
    for (const auto& [k, v] : files_owner["tables"].items()) rows += static_cast<long long>(v["rows"].size());
    return type == "D" ? 8 + 8 * rows : 2;
  }

  // A column of a table or view, by name without case; Msg 207 when there is none.
  size_t column_index(const MssqlState& columns, const std::string& name) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (lower(columns[i]["name"]) == lower(name)) return i;
    fail(207, 16, 1, "Invalid column name '" + name + "'.");
  }
  // A literal as stored in a column: numbers in numeric columns, text elsewhere.
  MssqlState stored_value(const MssqlState& column, const MssqlState& value) {
    if (value.is_null()) return value;
    if (!column["numeric"].get<bool>()) return value.is_string() ? value : MssqlState(value.dump());
    if (value.is_number()) return value;
    const std::string text = trim(value.get<std::string>());
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end)
      fail(245, 16, 1, "Conversion failed when converting the varchar value '" + value.get<std::string>() +
                           "' to data type " + lower(column["type"].get<std::string>()) + ".");
    return n;
  }
  // "=" under the server's default collation: text compares without case;
  // NULL equals nothing.
  static bool same_value(const MssqlState& a, const MssqlState& b) {
    if (a.is_null() || b.is_null()) return false;
    if (a.is_string() && b.is_string()) return lower(a.get<std::string>()) == lower(b.get<std::string>());
    return a == b;
  }
  static std::string shown(const MssqlState& value) {
    return value.is_null() ? "NULL" : value.is_string() ? value.get<std::string>() : value.dump();
  }
  static MssqlState text_column(const char* name, long long width) {
    return {{"name", name}, {"type", "NVARCHAR"}, {"numeric", false}, {"width", width}};
  }

  // The columns and rows a FROM names: a table, sys.databases, sys.tables,
  // sys.procedures or INFORMATION_SCHEMA.TABLES.
  MssqlState rowset(const std::vector<std::string>& n) {
    const std::string schema = n.size() >= 2 ? lower(n[n.size() - 2]) : "";
    if (schema == "sys" && lower(n.back()) == "databases") {
      MssqlState rows = MssqlState::array();
      for (auto it = dbs().begin(); it != dbs().end(); ++it) rows.push_back({it.key(), it.value()["state"]});
      return {{"columns", {text_column("name", 128), text_column("state_desc", 60)}}, {"rows", rows}};
    }
    if (schema == "sys" && (lower(n.back()) == "tables" || lower(n.back()) == "procedures")) {
      MssqlState rows = MssqlState::array();
      for (const auto& [name, def] : dbs()[db_of(n)][lower(n.back())].items()) rows.push_back({name});
      return {{"columns", {text_column("name", 128)}}, {"rows", rows}};
    }
    if (schema == "information_schema" && lower(n.back()) == "tables") {
      const std::string db = db_of(n);
      MssqlState rows = MssqlState::array();
      for (const auto& [table, def] : dbs()[db]["tables"].items()) rows.push_back({db, "dbo", table, "BASE TABLE"});
      return {{"columns",
               {text_column("TABLE_CATALOG", 128), text_column("TABLE_SCHEMA", 128), text_column("TABLE_NAME", 128),
                text_column("TABLE_TYPE", 10)}},
              {"rows", rows}};
    }
    auto [db, table] = table_of(n);
    return dbs()[db]["tables"][table];
  }

  void select(const Stmt& st) {
    const MssqlState set = rowset(st.name);
    const MssqlState& columns = set["columns"];
    std::vector<std::pair<size_t, MssqlState>> conditions;
    for (const auto& [name, value] : st.where) {
      const size_t i = column_index(columns, name);
      conditions.emplace_back(i, stored_value(columns[i], value));
    }
    std::vector<size_t> chosen;
    if (st.star)
      for (size_t i = 0; i < columns.size(); ++i) chosen.push_back(i);
    for (const std::string& name : st.columns) chosen.push_back(column_index(columns, name));
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : set["rows"]) {
      if (!std::all_of(conditions.begin(), conditions.end(),
                       [&](const auto& c) { return same_value(row[c.first], c.second); }))
        continue;
      std::vector<std::string> out;
      for (size_t i : chosen) out.push_back(shown(row[i]));
      rows.push_back(out);
    }
    if (st.count) {
      s_.result_set({{"", 11, true}}, {{std::to_string(rows.size())}});
      return;
    }
    std::vector<Column> shape;
    for (size_t i : chosen)
      shape.push_back({columns[i]["name"].get<std::string>(), static_cast<size_t>(columns[i]["width"].get<long long>()),
                       columns[i]["numeric"].get<bool>()});
    s_.result_set(shape, rows);
  }

  void insert(const Stmt& st) {
    auto [db, table] = table_of(st.name);
    MssqlState& rec = dbs()[db]["tables"][table];
    const MssqlState& columns = rec["columns"];
    std::vector<size_t> targets;
    if (st.columns.empty())
      for (size_t i = 0; i < columns.size(); ++i) targets.push_back(i);
    for (const std::string& name : st.columns) targets.push_back(column_index(columns, name));
    MssqlState added = MssqlState::array();
    for (const auto& values : st.values) {
      if (values.size() != targets.size()) {
        if (st.columns.empty()) fail(213, 16, 1, "Column name or number of supplied values does not match table definition.");
        fail(values.size() < targets.size() ? 109 : 110, 15, 1,
             std::string("There are ") + (values.size() < targets.size() ? "more" : "fewer") +
                 " columns in the INSERT statement than values specified in the VALUES clause. The number of values "
                 "in the VALUES clause must match the number of columns specified in the INSERT statement.");
      }
      MssqlState row = MssqlState::array();
      for (size_t i = 0; i < columns.size(); ++i) row.push_back(nullptr);
      for (size_t i = 0; i < targets.size(); ++i) row[targets[i]] = stored_value(columns[targets[i]], values[i]);
      added.push_back(row);
    }
    for (const auto& row : added) rec["rows"].push_back(row);
    next_lsn();
    s_.rows_affected(added.size());
  }

  // "hh:mm[:ss[.mmm]]"; Msg 148 for anything else.
  void wait_for(const std::string& text) {
    int h = 0, m = 0, sec = 0, ms = 0;
    char extra = 0;
    const int fields = std::sscanf(text.c_str(), "%d:%d:%d.%d%c", &h, &m, &sec, &ms, &extra);
    if (fields < 2 || fields > 4 || h < 0 || m < 0 || m > 59 || sec < 0 || sec > 59 || ms < 0)
      fail(148, 15, 1, "Incorrect time syntax in time string '" + text + "' used with WAITFOR.");
    ::usleep(static_cast<useconds_t>(((h * 60 + m) * 60 + sec) * 1000000LL + ms * 1000LL));
  }

  void execute(const Stmt& st) {
    const std::string& k = st.kind;
    if (k == "USE") {
      s_.current_db = open_db(st.name[0]);
      s_.info("Changed database context to '" + s_.current_db + "'.");
    } else if (k == "NOCOUNT") {
      s_.nocount = st.flag;
    } else if (k == "PRINT") {
      s_.info(st.text);
    } else if (k == "RAISERROR") {
      s_.msg(50000, static_cast<int>(st.a), static_cast<int>(st.b), line_, st.text);
    } else if (k == "SELECT") {
      select(st);
    } else if (k == "SELECT_LIT") {
      s_.result_set({{st.alias, st.numeric ? 11 : st.text.size(), st.numeric}}, {{st.text}});
    } else if (k == "CREATE_DB") {
      create_db(st.name[0]);
    } else if (k == "DROP_DB") {
      drop_db(st.name[0], st.flag);
    } else if (k == "WAITFOR") {
      wait_for(st.text);
    } else if (k == "CREATE_TABLE") {
      const std::string db = db_of(st.name);
      for (const auto& [name, def] : dbs()[db]["tables"].items())
        if (lower(name) == lower(st.name.back()))
          fail(2714, 16, 6, "There is already an object named '" + name + "' in the database.");
      dbs()[db]["tables"][st.name.back()] = {{"columns", st.defs}, {"rows", MssqlState::array()}};
      next_lsn();
    } else if (k == "CREATE_PROC") {
      const std::string db = db_of(st.name);
      MssqlState& procs = dbs()[db]["procedures"];
      for (const auto& [name, body] : procs.items())
        if (lower(name) == lower(st.name.back()))
          fail(2714, 16, 3, "There is already an object named '" + name + "' in the database.");
      procs[st.name.back()] = st.text;
      next_lsn();
    } else if (k == "INSERT") {
      insert(st);
    } else if (k == "BACKUP") {
      backup(st);
    } else if (k == "FILELIST") {
      filelist(st);
    } else if (k == "RESTORE") {
      restore(st);
    }
  }

  // Physical files of other databases that `files` would overwrite: the first one found.
  std::optional<std::pair<std::string, std::string>> file_in_use(const MssqlState& files, const std::string& except) {
    for (auto it = dbs().begin(); it != dbs().end(); ++it) {
      if (it.key() == except) continue;
      for (const auto& f : it.value()["files"])
        for (const auto& g : files)
          if (f["physical"] == g["physical"]) return std::make_pair(g["physical"].get<std::string>(), it.key());
    }
    return std::nullopt;
  }

  void create_db(const std::string& name) {
    if (find_db(name)) fail(1801, 16, 3, "Database '" + name + "' already exists. Choose a different database name.");
    MssqlState db = korvex::test::make_mssql_database(name);
    if (auto used = file_in_use(db["files"], "")) {
      s_.msg(5170, 16, 1, line_, "Cannot create file '" + used->first +
                                     "' because it already exists. Change the file path or the file name, and retry the operation.");
      fail(1802, 16, 4, "CREATE DATABASE failed. Some file names listed could not be created. Check related errors.");
    }
    dbs()[name] = db;
    next_lsn();
  }

  void drop_db(const std::string& name, bool if_exists) {
    auto key = find_db(name);
    if (!key) {
      if (if_exists) return;
      fail(3701, 11, 1, "Cannot drop the database '" + name + "', because it does not exist or you do not have permission.");
    }
    if (dbs()[*key].value("system", false)) fail(3708, 16, 1, "Cannot drop the database '" + *key + "' because it is a system database.");
    if (*key == s_.current_db) fail(3702, 16, 4, "Cannot drop database \"" + *key + "\" because it is currently in use.");
    dbs().erase(*key);
  }

  // The backup sets of a media file, or the server's messages about why it cannot be read.
  std::optional<MssqlState> read_media(const std::string& path, std::vector<SqlError>& errors) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      errors.push_back({3201, 16, 2, 0, "Cannot open backup device '" + path + "'. " + os_error_text(errno)});
      return std::nullopt;
    }
    std::string line;
    if (!std::getline(in, line) || line != korvex::test::kFakeMssqlMediaMagic) {
      errors.push_back({3241, 16, 0, 0, "The media family on device '" + path +
                                            "' is incorrectly formed. SQL Server cannot process this media family."});
      return std::nullopt;
    }
    MssqlState sets = MssqlState::array();
    while (std::getline(in, line)) {
      MssqlState set = MssqlState::parse(line, nullptr, false);
      if (set.is_discarded()) {
        errors.push_back({3241, 16, 0, 0, "The media family on device '" + path +
                                              "' is incorrectly formed. SQL Server cannot process this media family."});
        return std::nullopt;
      }
      sets.push_back(set);
    }
    return sets;
  }

  void backup(const Stmt& st) {
    const bool log = st.what == "LOG";
    auto has = [&](const char* o) { return std::find(st.options.begin(), st.options.end(), o) != st.options.end(); };
    const bool diff = !log && has("DIFFERENTIAL");
    const std::string verb = log ? "BACKUP LOG" : "BACKUP DATABASE";
    std::string db;
    try {
      db = open_db(st.name[0]);
    } catch (const SqlError& e) {
      abort(verb, {e});
    }
    MssqlState& rec = dbs()[db];
    if (diff && rec["full_base"].is_null())
      abort(verb, {{3035, 16, 1, 0, "Cannot perform a differential backup for database \"" + db +
                                        "\", because a current database backup does not exist. Perform a full database "
                                        "backup by reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL option."}});
    if (log && rec["log_lsn"].is_null())
      abort(verb, {{4214, 16, 1, 0, "BACKUP LOG cannot be performed because there is no current database backup."}});

    MssqlState sets = MssqlState::array();
    const bool overwrite = has("INIT") || has("FORMAT");
    if (!overwrite && std::filesystem::exists(st.path)) {
      std::vector<SqlError> errors;
      auto existing = read_media(st.path, errors);
      if (!existing) abort(verb, errors);
      sets = *existing;
    }
    MssqlState set = {{"type", log ? "L" : diff ? "I" : "D"},
                      {"database", db},
                      {"copy_only", has("COPY_ONLY")},
                      {"id", s_.state["next_backup_id"]},
                      {"files", rec["files"]},
                      {"tables", rec["tables"]},
                      {"procedures", rec["procedures"]}};
    s_.state["next_backup_id"] = s_.state["next_backup_id"].get<long long>() + 1;
    long long lsn = next_lsn();
    if (log) {
      set["first_lsn"] = rec["log_lsn"];
      set["last_lsn"] = lsn;
      if (!set["copy_only"].get<bool>()) rec["log_lsn"] = lsn;
    } else if (diff) {
      set["base_full"] = rec["full_base"];
      set["last_lsn"] = lsn;
    } else {
      set["first_lsn"] = lsn;
      set["last_lsn"] = lsn;
      set["base_full"] = set["id"];
      if (!set["copy_only"].get<bool>()) {
        rec["full_base"] = set["id"];
        if (rec["log_lsn"].is_null()) rec["log_lsn"] = lsn;
      }
    }
    sets.push_back(set);
    std::ofstream out(st.path, std::ios::binary | std::ios::trunc);
    if (!out) abort(verb, {{3201, 16, 1, 0, "Cannot open backup device '" + st.path + "'. " + os_error_text(errno)}});
    out << korvex::test::kFakeMssqlMediaMagic << "\n";
    for (const auto& s : sets) out << s.dump() << "\n";
    out.close();
    long long total = 0;
    for (const auto& f : set["files"]) {
      if (log && f["type"] != "L") continue;
      long long pages = pages_of(set, f["type"]);
      total += pages;
      s_.info("Processed " + std::to_string(pages) + " pages for database '" + db + "', file '" +
              f["logical"].get<std::string>() + "' on file " + std::to_string(sets.size()) + ".");
    }
    s_.info(verb + (diff ? " WITH DIFFERENTIAL" : "") + " successfully processed " + std::to_string(total) +
            " pages in 0.010 seconds (1.000 MB/sec).");
  }

  // The set FILE = n names, or the messages why there is none.
  MssqlState chosen_set(const Stmt& st, const std::string& verb) {
    std::vector<SqlError> errors;
    auto sets = read_media(st.path, errors);
    if (!sets) abort(verb, errors);
    if (st.file < 1 || st.file > static_cast<long long>(sets->size()))
      abort(verb, {{3206, 16, 1, 0, "No entry in sysfiles for backup set file " + std::to_string(st.file) + " on device '" + st.path + "'."}});
    return (*sets)[static_cast<size_t>(st.file - 1)];
  }

  void filelist(const Stmt& st) {
    MssqlState set = chosen_set(st, "RESTORE FILELIST");
    std::vector<std::vector<std::string>> rows;
    long long id = 1;
    for (const auto& f : set["files"]) {
      std::string type = f["type"];
      rows.push_back({f["logical"], f["physical"], type, type == "D" ? "PRIMARY" : "NULL",
                      std::to_string(pages_of(set, type) * 8192), "35184372080640", std::to_string(id++)});
    }
    s_.result_set({{"LogicalName", 128, false},
                   {"PhysicalName", 260, false},
                   {"Type", 1, false},
                   {"FileGroupName", 128, false},
                   {"Size", 20, true},
                   {"MaxSize", 20, true},
                   {"FileId", 20, true}},
                  rows);
  }

  void restore(const Stmt& st) {
    const bool log = st.what == "LOG";
    const std::string verb = log ? "RESTORE LOG" : "RESTORE DATABASE";
    auto has = [&](const char* o) { return std::find(st.options.begin(), st.options.end(), o) != st.options.end(); };
    const bool recovery = !has("NORECOVERY");
    MssqlState set = chosen_set(st, verb);
    const std::string type = set["type"];
    if (log != (type == "L"))
      abort(verb, {{3135, 16, 2, 0, "The backup set in file '" + st.path + "' was created by " +
                                        (type == "L" ? "BACKUP LOG" : "BACKUP DATABASE") +
                                        " and cannot be used for this restore operation."}});
    const std::string name = st.name[0];
    auto key = find_db(name);
    MssqlState rec;
    if (type == "D") {
      MssqlState files = set["files"];
      for (const auto& [logical, physical] : st.moves) {
        auto it = std::find_if(files.begin(), files.end(), [&](const MssqlState& f) { return lower(f["logical"]) == lower(logical); });
        if (it == files.end())
          abort(verb, {{3234, 16, 2, 0, "Logical file '" + logical + "' is not part of database '" + name +
                                            "'. Use RESTORE FILELISTONLY to list the logical file names."}});
        (*it)["physical"] = physical;
      }
      if (auto used = file_in_use(files, key.value_or(""))) {
        std::string logical;
        for (const auto& f : files)
          if (f["physical"] == used->first) logical = f["logical"];
        abort(verb, {{1834, 16, 1, 0, "The file '" + used->first + "' cannot be overwritten.  It is being used by database '" + used->second + "'."},
                     {3156, 16, 4, 0, "File '" + logical + "' cannot be restored to '" + used->first + "'. Use WITH MOVE to identify a valid location for the file."},
                     {3119, 16, 1, 0, "Problems were identified while planning for the RESTORE statement. Previous messages provide details."}});
      }
      if (key && !has("REPLACE"))
        abort(verb, {{3159, 16, 1, 0, "The tail of the log for the database \"" + *key +
                                          "\" has not been backed up. Use BACKUP LOG WITH NORECOVERY to backup the log if it "
                                          "contains work you do not want to lose. Use the WITH REPLACE or WITH STOPAT clause "
                                          "of the RESTORE statement to just overwrite the contents of the log."}});
      rec = korvex::test::make_mssql_database(name, files);
      rec["tables"] = set["tables"];
      rec["procedures"] = set["procedures"];
      rec["restore_base"] = set["id"];
      rec["full_base"] = set["id"];
      rec["log_lsn"] = set["last_lsn"];
    } else {
      if (!key || dbs()[*key]["state"] != "RESTORING")
        abort(verb, {{3117, 16, 1, 0, "The log or differential backup cannot be restored because no files are ready to rollforward."}});
      rec = dbs()[*key];
      if (type == "I") {
        if (rec["restore_base"] != set["base_full"])
          abort(verb, {{3136, 16, 1, 0, "This differential backup cannot be restored because the database has not been restored to the correct earlier state."}});
      } else {
        long long have = rec["restored_lsn"].get<long long>();
        if (set["first_lsn"].get<long long>() > have)
          abort(verb, {{4305, 16, 1, 0, "The log in this backup set begins at LSN " + set["first_lsn"].dump() +
                                            ", which is too recent to apply to the database. An earlier log backup that includes LSN " +
                                            std::to_string(have) + " can be restored."}});
        if (set["last_lsn"].get<long long>() <= have)
          abort(verb, {{4326, 16, 1, 0, "The log in this backup set terminates at LSN " + set["last_lsn"].dump() +
                                            ", which is too early to apply to the database. A more recent log backup that includes LSN " +
                                            std::to_string(have) + " can be restored."}});
      }
      rec["tables"] = set["tables"];
      rec["procedures"] = set["procedures"];
    }
    rec["restored_lsn"] = set["last_lsn"];
    rec["state"] = recovery ? "ONLINE" : "RESTORING";
    const std::string target = key.value_or(name);
    dbs()[target] = rec;
    long long total = 0;
    for (const auto& f : set["files"]) {
      if (type == "L" && f["type"] != "L") continue;
      long long pages = pages_of(set, f["type"]);
      total += pages;
      s_.info("Processed " + std::to_string(pages) + " pages for database '" + target + "', file '" +
              f["logical"].get<std::string>() + "' on file " + std::to_string(st.file) + ".");
    }
    s_.info(verb + " successfully processed " + std::to_string(total) + " pages in 0.010 seconds (1.000 MB/sec).");
  }

  Session& s_;
  int line_ = 1;
};

// Replaces $(name) from the -v variables or the environment; nullopt after
// reporting an unknown variable.
std::optional<std::string> substitute(Session& s, const std::string& batch) {
  std::string out;
  for (size_t i = 0; i < batch.size();) {
    if (batch.compare(i, 2, "$(") != 0) {
      out += batch[i++];
      continue;
    }
    size_t close = batch.find(')', i + 2);
    if (close == std::string::npos) {
      std::cerr << "Sqlcmd: Error: Syntax error at line " << s.batch_line << " near command '$('.\n";
      return std::nullopt;
    }
    std::string name = batch.substr(i + 2, close - i - 2);
    if (auto it = s.opt.vars.find(upper(name)); it != s.opt.vars.end()) {
      out += it->second;
    } else if (const char* env = std::getenv(name.c_str()); env && !name.empty()) {
      out += env;
    } else {
      std::cerr << "'" << name << "' scripting variable not defined.\n";
      return std::nullopt;
    }
    i = close + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Session s;
  s.opt = parse_options(argc, argv);
  const std::string dir = connect_to_server(s.opt.server, s.opt.login_timeout);
  {
    std::ofstream log(dir + "/argv.log", std::ios::app);
    log << MssqlState(std::vector<std::string>(argv, argv + argc)).dump() << "\n";
  }

  std::string input;
  if (s.opt.has_query) {
    input = s.opt.query;
  } else {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  korvex::test::MssqlStateLock lock(dir);
  s.state = korvex::test::load_mssql_state(dir);
  const char* pw = std::getenv("SQLCMDPASSWORD");
  const auto& logins = s.state["logins"];
  if (!logins.contains(s.opt.user) || logins[s.opt.user].get<std::string>() != (pw ? pw : "")) {
    client_error("Login failed for user '" + s.opt.user + "'.");
  }
  {
    const auto& dbs = s.state["databases"];
    if (!dbs.contains(s.opt.database) || dbs[s.opt.database]["state"] != "ONLINE") {
      client_error("Cannot open database \"" + s.opt.database + "\" requested by the login. The login failed.");
    }
  }
  s.current_db = s.opt.database;

  // Batches: the text between lines that hold only GO.
  std::vector<std::pair<std::string, int>> batches;
  {
    std::istringstream lines(input);
    std::string line, batch;
    int number = 0, first = 1;
    while (std::getline(lines, line)) {
      ++number;
      if (upper(trim(line)) == "GO") {
        batches.emplace_back(batch, first);
        batch.clear();
        first = number + 1;
      } else {
        batch += line + "\n";
      }
    }
    if (!trim(batch).empty()) batches.emplace_back(batch, first);
  }

  int status = 0;
  Server server(s);
  for (const auto& [batch, first] : batches) {
    s.batch_error = false;
    s.batch_line = first;
    std::optional<std::string> text = s.opt.no_vars ? std::optional<std::string>(batch) : substitute(s, batch);
    if (!text) s.batch_error = true;
    else server.run(*text);
    if (s.batch_error && s.opt.exit_on_error) {
      status = 1;
      break;
    }
  }
  korvex::test::save_mssql_state(dir, s.state);
  std::cout.flush();
  return status;
}
