// oci7_connect.cpp: the logon text, the backend it names, and its password-free display form.
#include "oci7_connect.h"

#include <cstring>

namespace kvoci {

// Splits a logon text into user, password and connect text, picks the backend from the connect
// text's prefix, and builds the text that may be shown. parse_logon first copies the caller's
// buffers into strings, cuts at the '@' and then at the '/', and lets separately given parts
// replace what it found. connect_display works from the parsed result and passes PostgreSQL texts
// through mask_conninfo.
static std::string take(const char *p, int len) {
  if (!p) return std::string();
  if (len < 0) return std::string(p);
  // A zero byte ends the text even before len, so a padded buffer may be given with its full size.
  return std::string(p, strnlen(p, static_cast<size_t>(len)));
}

static std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

static bool starts(const std::string &s, const char *p) {
  return s.compare(0, std::strlen(p), p) == 0;
}

static std::string unquote(const std::string &s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// For u/"a@b"@pg:dbname=d the quoted '@' is passed over, leaving user u, password a@b, the
// PostgreSQL backend and the connect text dbname=d.
int parse_logon(const char *uid, int uidl, const char *pswd, int pswdl, const char *conn, int connl,
                ParsedLogon &out, std::string &detail) {
  out = ParsedLogon();
  std::string u = take(uid, uidl);
  std::string connect;
  // The connect text begins after the first '@' that is not inside a quoted password.
  bool quoted = false;
  size_t at = std::string::npos;
  for (size_t i = 0; i < u.size(); i++) {
    if (u[i] == '"') quoted = !quoted;
    if (u[i] == '@' && !quoted) {
      at = i;
      break;
    }
  }
  if (at != std::string::npos) {
    connect = u.substr(at + 1);
    u.resize(at);
  }
  // The connect text is already cut off here, so the slashes of a file path cannot be taken for
  // the password separator. Only the first slash counts; later ones belong to the password.
  size_t slash = u.find('/');
  if (slash != std::string::npos) {
    out.text.password = unquote(trim(u.substr(slash + 1)));
    u.resize(slash);
  }
  out.text.user = unquote(trim(u));
  std::string p = take(pswd, pswdl);
  // A password given apart is used as it stands, without trimming or removing quotes.
  if (!p.empty()) out.text.password = p;
  std::string c = take(conn, connl);
  if (!trim(c).empty()) connect = c;
  connect = trim(connect);
  if (starts(connect, "pg:")) {
    out.backend = BackendKind::Postgres;
    connect = trim(connect.substr(3));
  } else if (starts(connect, "postgresql://") || starts(connect, "postgres://")) {
    // The scheme is part of a URI, so unlike "pg:" it stays in the connect text.
    out.backend = BackendKind::Postgres;
  } else if (starts(connect, "sqlite:")) {
    connect = trim(connect.substr(7));
  }
  out.text.connect = connect;
  // Only SQLite needs a named database; an empty connect text after "pg:" is passed on.
  if (connect.empty() && out.backend == BackendKind::Sqlite) {
    detail =
        "no database named: the logon text needs '@' and a database, as in "
        "user/password@/path/file.db or user/password@pg:dbname=name";
    return 12154;
  }
  return 0;
}

// Masks "password=value" pairs of a conninfo and the password of a URI.
static std::string mask_conninfo(const std::string &c) {
  std::string s = c;
  if (starts(s, "postgresql://") || starts(s, "postgres://")) {
    // The search starts behind "://", or the colon of the scheme itself would be found.
    size_t host = s.find("://") + 3;
    size_t at = s.find('@', host);
    size_t colon = s.find(':', host);
    if (at != std::string::npos && colon != std::string::npos && colon < at)
      s.replace(colon + 1, at - colon - 1, "***");
  }
  size_t pos = 0;
  while ((pos = s.find("password", pos)) != std::string::npos) {
    size_t k = pos + 8;
    while (k < s.size() && s[k] == ' ') k++;
    if (k >= s.size() || s[k] != '=') {
      pos = k;
      continue;
    }
    k++;
    while (k < s.size() && s[k] == ' ') k++;
    size_t e = k;
    if (e < s.size() && s[e] == '\'') {
      e++;
      while (e < s.size() && s[e] != '\'') e += (s[e] == '\\') ? 2 : 1;
      if (e < s.size()) e++;
    } else {
      while (e < s.size() && s[e] != ' ' && s[e] != '&') e++;
    }
    // A backslash as the last character makes the quoted scan step past the end.
    if (e > s.size()) e = s.size();
    s.replace(k, e - k, "***");
    pos = k + 3;
  }
  return s;
}

std::string connect_display(const ParsedLogon &l) {
  std::string who = l.text.user.empty() ? std::string() : l.text.user + "@";
  if (l.backend == BackendKind::Sqlite) return who + "sqlite:" + l.text.connect;
  return who + "pg:" + mask_conninfo(l.text.connect);
}

}  // namespace kvoci
