// Message reporters of the historian: a key's text from the message files, formatted with typed
// arguments into one shared buffer, shown in the tags, written to the daily log, or fatal; and the
// daily-log and console trace helpers.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hslog.h"
#include "kvmsg.h"
#include "rowvault.h"

namespace {

char g_text[256];            // the shared text buffer of the reporters
char g_logged[256];          // the last text a reporter logged
bool g_logged_valid = false;

bool is_int_conv(char c) { return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'c'; }
bool is_dbl_conv(char c) { return c == 'f' || c == 'e' || c == 'E' || c == 'g' || c == 'G'; }

// Appends with snprintf, keeping the position within the buffer.
void put(char* out, unsigned size, unsigned* pos, const char* directive, const HSV_ARG& a, char conv)
{
  if (*pos + 1 >= size)
    return;
  int n;
  if (a.kind == HSV_ARG::STR)
    n = std::snprintf(out + *pos, size - *pos, directive, a.s);
  else if (a.kind == HSV_ARG::DBL)
    n = std::snprintf(out + *pos, size - *pos, directive, a.d);
  else if (conv == 'c')
    n = std::snprintf(out + *pos, size - *pos, directive, int(a.l));
  else
    n = std::snprintf(out + *pos, size - *pos, directive, a.l);
  if (n > 0)
    *pos = (*pos + unsigned(n) < size) ? *pos + unsigned(n) : size - 1;
}

}  // namespace

int hsv_format(char* out, unsigned size, const char* fmt, const HSV_ARG* args, int nargs)
{
  if (!out || size == 0)
    return 0;
  out[0] = '\0';
  if (!fmt)
    return 0;
  unsigned pos = 0;
  int next = 0;
  for (const char* p = fmt; *p && pos + 1 < size;) {
    if (*p != '%') {
      out[pos++] = *p++;
      continue;
    }
    if (p[1] == '%') {
      out[pos++] = '%';
      p += 2;
      continue;
    }
    // Flags, width, precision and length of the conversion; '*' is not taken (it would read an
    // argument the text does not name).
    const char* q = p + 1;
    char flags[8];
    int nf = 0;
    while (*q && std::strchr("-+ 0#", *q) && nf < 6)
      flags[nf++] = *q++;
    flags[nf] = '\0';
    int width = -1, prec = -1;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      width = 0;
      while (std::isdigit(static_cast<unsigned char>(*q)))
        width = width < 1000 ? width * 10 + (*q++ - '0') : (q++, width);
    }
    if (*q == '.') {
      prec = 0;
      ++q;
      while (std::isdigit(static_cast<unsigned char>(*q)))
        prec = prec < 1000 ? prec * 10 + (*q++ - '0') : (q++, prec);
    }
    while (*q == 'l' || *q == 'h')
      ++q;
    char conv = *q;
    if (!conv)
      break;
    if (!is_int_conv(conv) && !is_dbl_conv(conv) && conv != 's' && conv != 'p') {
      // Not a conversion: the text stands as it is.
      out[pos++] = *p++;
      continue;
    }
    p = q + 1;
    if (next >= nargs)
      continue;
    const HSV_ARG& a = args[next++];
    // The conversion that fits the argument: the text's own when it does.
    char c = conv;
    if (a.kind == HSV_ARG::STR)
      c = 's';
    else if (a.kind == HSV_ARG::DBL)
      c = is_dbl_conv(conv) ? conv : 'g';
    else if (!is_int_conv(conv))
      c = 'd';
    char directive[40];
    int n = std::snprintf(directive, sizeof directive, "%%%s", flags);
    if (width >= 0)
      n += std::snprintf(directive + n, sizeof directive - n, "%d", width);
    if (prec >= 0)
      n += std::snprintf(directive + n, sizeof directive - n, ".%d", prec);
    if (a.kind == HSV_ARG::INT && c != 'c')
      n += std::snprintf(directive + n, sizeof directive - n, "l");
    std::snprintf(directive + n, sizeof directive - n, "%c", c);
    put(out, size, &pos, directive, a, c);
  }
  out[pos] = '\0';
  return int(pos);
}

const char* hsv_msg_text(const char* key, HSV_ARGS args)
{
  hsv_format(g_text, sizeof g_text, msg_get(key), args.begin(), int(args.size()));
  return g_text;
}

const char* hsv_report(int how, int code, const char* key, HSV_ARGS args)
{
  hsv_msg_text(key, args);
  switch (how) {
  case HSV_M_FATAL:
    hsv_log(g_text);
    hsv_status(g_text, HSV_ST_STOPPED);
    hsv_exit(1);
  case HSV_M_FATAL_NOLOG:
    hsv_status(g_text, HSV_ST_STOPPED);
    hsv_exit(1);
  case HSV_M_ERROR:
    hsv_status(g_text, HSV_ST_ERROR);
    hsv_log(g_text);
    break;
  case HSV_M_LOG:
    hsv_log(g_text);
    break;
  case HSV_M_SHOW:
    hsv_status(g_text, int16_t(code));
    break;
  case HSV_M_SHOW_LOG:
    hsv_status(g_text, int16_t(code));
    hsv_log(g_text);
    break;
  }
  return g_text;
}

int hsv_text_logged(const char* text)
{
  return text && g_logged_valid && std::strcmp(text, g_logged) == 0;
}

int hsv_log_is_open() { return hsv.log_on && hs_log_file() != nullptr; }

void hsv_log(const char* text)
{
  if (!hsv_log_is_open() || !text)
    return;
  // Control characters would break the log's lines.
  char line[256];
  size_t n = 0;
  for (; text[n] && n + 1 < sizeof line; n++)
    line[n] = (static_cast<unsigned char>(text[n]) < ' ') ? ' ' : text[n];
  line[n] = '\0';
  hs_log_write(line);
  std::snprintf(g_logged, sizeof g_logged, "%s", text);
  g_logged_valid = true;
}

void hsv_tlog(int level, const char* fmt, ...)
{
  FILE* f = hsv_log_is_open() ? hs_log_file() : nullptr;
  if (!f || (level > 0 && hsv.log_level < level))
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fflush(f);
}

void hsv_tcon(int level, const char* fmt, ...)
{
  if (hsv.trace_level < level || level <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

const char* hsv_now() { return hs_log_time(); }
