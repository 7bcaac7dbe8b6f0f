// Texts of Statefix: the formatter for message-file texts, the time and task texts of the
// report, and the console (name line, scan prefix, error texts).
//
// Message texts come from a file of the installation, so they are filled by the base library's
// checked formatter rather than handed to printf: every conversion shows the next argument by the
// argument's own kind, and a conversion without an argument is copied as it stands. No text can
// read past its arguments or take a number for a pointer.
#include <cstdarg>
#include <cstring>

#include "kvmsg.h"
#include "statefix.h"

void SF_LIST::add(char sev, std::string text) {
  total++;
  switch (sev) {
    case 'E': errors++; break;
    case 'F': errors++, fatal++; break;
    case 'V': events++; break;
    case 'I': infos++; break;
  }
  if (int(items.size()) < SF_MAXLIST) items.push_back(SF_ITEM{sev, std::move(text)});
}

void SF_LIST::act(char sev, std::string text) {
  total++;
  if (sev == 'R') attempted++;
  else failed++;
  if (int(items.size()) < SF_MAXLIST) items.push_back(SF_ITEM{sev, std::move(text)});
}

std::string sf_printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < int(sizeof buf)) return std::string(buf, n < 0 ? 0 : size_t(n));
  std::string s(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  va_end(ap);
  s.resize(size_t(n));
  return s;
}

// The base library's checked formatter. A conversion left without an argument stays as written,
// and unsigned conversions of a negative number show the 32-bit word, as the kernel keeps it.
std::string sf_format(const char* text, const SF_ARG* args, size_t n) {
  return msg_format(text, args, n, {.keep_unfilled = true, .low32 = true});
}

const char* sf_text(const char* key) { return msg_get(key); }

std::string sf_time_text(uint32_t tick, const KER_TIME& t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* wd = t.wday <= 6 ? days[t.wday] : "-?-";
  const char* mo = t.month >= 1 && t.month <= 12 ? months[t.month - 1] : "-?-";
  return sf_printf("%s %02u-%s-%04u %02u:%02u:%02u %010lu ms", wd, unsigned(t.day), mo, unsigned(t.year),
                   unsigned(t.hour), unsigned(t.minute), unsigned(t.second), (unsigned long)tick);
}

std::string sf_task_text(int id, const char* name) {
  if (id < 0) return "null";
  unsigned inst = unsigned(id) >> 8, slot = unsigned(id) & 0xFF;
  if (name) return sf_printf("%u:%u (%s)", inst, slot, name);
  return sf_printf("%u:%u", inst, slot);
}

std::string sf_task_short(int id) {
  if (id < 0) return " null";
  unsigned slot = unsigned(id) & 0xFF;
  return sf_printf("%2u:%u%s", unsigned(id) >> 8, slot, slot < 10 ? " " : "");
}

const char* sf_req_letter(int req) {
  static const char* l[] = {"-", "L", "R", "W", "A"};
  return req >= 0 && req <= 4 ? l[req] : "?";
}

std::string sf_state_text(unsigned state) {
  static const char letters[] = "ASLRWA";
  std::string s;
  for (int i = 0; i < 6; i++) s += (state & (1u << i)) ? letters[i] : '-';
  return s;
}

std::string sf_signals(uint32_t bits) {
  if (!bits) return " none";
  std::string s;
  for (int i = 0; i < 32; i++)
    if (bits & (1u << i)) {
      if (!s.empty()) s += ',';
      s += std::to_string(i);
    }
  return s;
}

void sf_name_line(SF_RUN& r) {
  if (r.name_shown) return;
  r.name_shown = true;
  std::fprintf(r.out, "%s: %s\n", r.prog.c_str(), r.title.c_str());
  std::fflush(r.out);
}

static std::string prefix(SF_RUN& r) {
  std::string p = sf_printf("%lu.", (unsigned long)r.scan_no);
  if (!r.prefix_used) {
    r.prefix_used = true;
    return p;
  }
  return std::string(p.size(), ' ');
}

void sf_say(SF_RUN& r, const char* key, std::initializer_list<SF_ARG> args) {
  if (!r.o.console) return;
  sf_name_line(r);
  std::string pre = prefix(r);
  std::vector<SF_ARG> all{SF_ARG(pre)};
  all.insert(all.end(), args.begin(), args.end());
  std::string s = sf_format(sf_text(key), all.data(), all.size());
  if (std::strcmp(key, "S_SCANNING_APP") != 0) s += '\n';
  std::fputs(s.c_str(), r.out);
  std::fflush(r.out);
}

void sf_note(SF_RUN& r, const std::string& line) {
  if (!r.o.console) return;
  sf_name_line(r);
  std::fputs(line.c_str(), r.out);
  std::fflush(r.out);
}

void sf_error(SF_RUN& r, const std::string& text) {
  sf_name_line(r);
  std::fprintf(r.out, "%s\n", text.c_str());
  std::fflush(r.out);
  std::fputc('\a', stderr);
  std::fflush(stderr);
}
