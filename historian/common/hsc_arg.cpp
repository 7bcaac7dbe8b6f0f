// Option iterator over a command line or a task's start-argument text.
#include "hsc_arg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvstart.h"

namespace {

char **g_items = nullptr;   // current item list (argv or the split array)
int g_count = 0;            // items in the list
int g_pos = 0;              // next item to look at

char **g_split = nullptr;   // item array of split texts, owned by the module, grown when needed
int g_split_cap = 0;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks in front of an end mark belong to the separator: "-L   -S 40" gives the item "-L" and not
// "-L  ", whose value would otherwise be an empty text rather than none.
void cut_trailing_blanks(char *begin, char *end)
{
  while (end > begin && is_blank(end[-1]))
    *--end = '\0';
}

}  // namespace

void arg_set_argv(int count, char **argv)
{
  g_items = argv;
  g_count = (argv && count > 0) ? count : 0;
  g_pos = 0;
}

int arg_split_text(char *text)
{
  g_items = g_split;
  g_count = 0;
  g_pos = 0;
  if (!text)
    return 0;
  while (is_blank(*text))
    ++text;
  if (*text == '\0')
    return 0;

  // Count the items: every "-" outside double quotes starts one. Text in front of the first
  // option is an item of its own, so that the options after it are all kept.
  int count = 1;
  bool quoted = (*text == '"');
  for (const char *p = text + 1; *p; ++p) {
    if (*p == '"')
      quoted = !quoted;
    else if (*p == '-' && !quoted)
      ++count;
  }

  if (count >= g_split_cap) {
    char **grown = static_cast<char **>(std::realloc(g_split, sizeof(char *) * (count + 1)));
    if (!grown)
      return -1;
    g_split = grown;
    g_split_cap = count + 1;
  }
  g_items = g_split;

  // Cut the text: the character in front of each such "-" (normally a blank) becomes the end mark.
  // A "-" inside a value therefore splits the item; stored start arguments are written that way.
  int n = 0;
  g_split[n++] = text;
  quoted = (*text == '"');
  char *p = text + 1;
  for (; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (*p == '-' && !quoted) {
      p[-1] = '\0';
      cut_trailing_blanks(g_split[n - 1], p - 1);
      g_split[n++] = p;
    }
  }
  cut_trailing_blanks(g_split[n - 1], p);
  g_split[n] = nullptr;
  g_count = n;
  return 0;
}

int arg_next_option(const char **value)
{
  const char *val = nullptr;
  int letter = 0;

  while (g_pos < g_count) {
    const char *item = g_items[g_pos++];
    if (!item || item[0] != '-')
      continue;
    letter = static_cast<unsigned char>(item[1]);
    if (letter != 0) {
      if (item[2] != '\0') {
        val = item + 2;
      } else if (g_pos < g_count && g_items[g_pos]) {
        // A following item is the value unless it is an option itself; "-5" is a negative number.
        const char *next = g_items[g_pos];
        if (next[0] != '-' || std::isdigit(static_cast<unsigned char>(next[1]))) {
          val = next;
          ++g_pos;
        }
      }
      while (val && is_blank(*val))
        ++val;
    }
    if (value)
      *value = val;
    return letter;
  }

  // The list is used up: start again at the first item next time.
  g_pos = 0;
  if (value)
    *value = nullptr;
  return 0;
}

int arg_check_command_line(int argc, char **argv, const char *known, const char *usage)
{
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(usage, stderr);
    return 0;
  }
  if (argc > 1) {
    arg_set_argv(argc, argv);
    std::string bad = arg_first_unknown(known);
    if (!bad.empty())
      kv_start_say("unknown option " + bad + " (ignored)");
  }
  return -1;
}

std::string arg_first_unknown(const char *known)
{
  std::string bad;
  const char *v = nullptr;
  for (int letter; (letter = arg_next_option(&v)) != 0;) {
    if (bad.empty() && (!known || !std::strchr(known, letter)))
      bad = std::string("-") + char(letter) + (v ? v : "");
  }
  return bad;
}
