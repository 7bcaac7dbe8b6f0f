// A test helper loaded with LD_PRELOAD: in the program named by KV_ALLOCFAIL_PROG it refuses the
// KV_ALLOCFAIL_NTH-th allocation (counted from 1) of exactly KV_ALLOCFAIL_SIZE bytes, as a process
// that runs out of memory at that moment would see it. Every other allocation goes to the C
// library. Nothing here may allocate: getenv and the program's short name are read as they are.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t n);
extern char* program_invocation_short_name;
}

namespace {

size_t g_size = 0;
long g_nth = 0, g_seen = 0;
int g_state = 0;  // 0 not read yet, 1 armed, 2 not this program or no request

long number(const char* s) {
  long v = 0;
  for (; s && *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
  return v;
}

void arm() {
  const char* prog = std::getenv("KV_ALLOCFAIL_PROG");
  g_size = size_t(number(std::getenv("KV_ALLOCFAIL_SIZE")));
  g_nth = number(std::getenv("KV_ALLOCFAIL_NTH"));
  bool mine = prog && program_invocation_short_name && std::strcmp(prog, program_invocation_short_name) == 0;
  g_state = mine && g_size && g_nth ? 1 : 2;
}

}  // namespace

extern "C" void* malloc(size_t n) noexcept {
  if (g_state == 0) arm();
  if (g_state == 1 && n == g_size && ++g_seen == g_nth) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
