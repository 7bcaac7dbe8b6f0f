// Shmtool's command line: the option word, the name list and the directory filter.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvstart.h"
#include "shmtool.h"

// Turns argv into option bits, a directory filter and a linked list of names in the order given.
// stm_parse appends each name through a tail pointer, so the caller's list must start empty. It
// returns 0 for an accepted line, 1 for the usage or a refusal and -1 when memory runs out. Names
// added before a failure stay in the list, for stm_free_names to delete.
static int add_name(STM_NAME*** tail, const char* name) {
  STM_NAME* n = new (std::nothrow) STM_NAME{};
  if (!n) return -1;
  // strncpy writes no terminator when the name has 16 characters or more, hence the zero set after
  // it; longer names are cut to 16.
  std::strncpy(n->name, name, 16);
  n->name[16] = 0;
  **tail = n;
  *tail = &n->next;
  return 0;
}

int stm_parse(int argc, char** argv, STM_OPTS* o) {
  STM_NAME** tail = &o->names;
  int nnames = 0;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (add_name(&tail, a) < 0) return -1;
      nnames++;
      continue;
    }
    if (kv_start_is_help(a)) return 1;  // the usage, asked for
    switch (std::tolower(static_cast<unsigned char>(a[1]))) {
      case 'a':
        o->opts |= STM_DIR;
        o->dir = a + 2;
        break;
      case 'c':
        if (a[2]) return o->refused = std::string("unknown option ") + a, 1;
        o->opts |= STM_CLEAR;
        break;
      case 'e':
        if (a[2]) return o->refused = std::string("unknown option ") + a, 1;
        o->opts |= STM_EXIST;
        break;
      case 'i':  // a name that may begin with '-'
        // The name starts right after the letter: -i-x adds the name -x.
        if (add_name(&tail, a + 2) < 0) return -1;
        nnames++;
        break;
      case 'l':
        o->opts |= STM_LIST;
        for (const char* p = a + 2; *p; p++) {
          switch (std::tolower(static_cast<unsigned char>(*p))) {
            case 'b': o->opts |= STM_MBX; break;
            case 'm': o->opts |= STM_MEM; break;
            case 'r': o->opts |= STM_BLOCKS; break;
            case 'u': o->opts |= STM_USERS; break;
            default: return o->refused = std::string("unknown option ") + a, 1;
          }
        }
        break;
      default:
        return o->refused = std::string("unknown option ") + a, 1;
    }
  }
  if ((o->opts & STM_CLEAR) && (o->opts & STM_EXIST)) return o->refused = "-c does not go with -e", 1;
  if ((o->opts & STM_CLEAR) && nnames < 2) return o->refused = "-c takes an application name and user names", 1;
  // Names alone mean a plain listing; -a sets a bit of its own, so this default does not apply to
  // it.
  if (o->opts == 0) o->opts = STM_LIST;
  return 0;
}

void stm_free_names(STM_OPTS* o) {
  while (STM_NAME* n = o->names) {
    o->names = n->next;
    delete n;
  }
}
