// A second task for the tag-value tests: registers in the application named on its command line,
// performs the writes it is given through the tag-value functions and prints one result line each.
//   tagval_peer <app> <domain> <user> <op>...   with op  d:<tag>:<options>:<number>
//                                                        t:<tag>:<options>:<text>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsc_tagval.h"

int main(int argc, char **argv)
{
  if (argc < 4)
    return 2;
  int id = kv_register_task_in("PEER", "tag value peer", argv[1], argv[2], argv[3]);
  if (id < 0) {
    std::printf("register %d\n", id);
    return 1;
  }
  int16_t task = int16_t(id);
  for (int i = 4; i < argc; ++i) {
    char op = argv[i][0];
    char *p = argv[i] + 2;
    TAG_VAL item;
    tagval_init(&item, nullptr, 0, 0);
    item.tag = uint32_t(std::strtoul(p, &p, 0));
    int options = int(std::strtol(p + 1, &p, 0));
    const char *arg = p + 1;
    int r = op == 'd' ? tagval_write_double(task, &item, std::atof(arg), options)
                      : tagval_write_text(task, &item, arg, options);
    std::printf("%d\n", r);
  }
  std::fflush(stdout);
  kv_exit_task(task);
  return 0;
}
