// The mailbox dump: Shmtool registers as a task of the application, takes the RTDB lock so
// that no kernel mailbox operation runs while it walks the mailbox heaps and the waiting
// messages, and collects the whole dump in memory. The lock is released and the task
// deregistered before anything is printed: a console that does not take the output must
// never keep every task of the application waiting for the lock.
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstring>

#include "shmtool.h"

using namespace kvshm;

static void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void add(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, size_t(std::min(n, int(sizeof buf) - 1)));
}

static const MBXBLK* mblock(uint32_t first, uint32_t unit) { return kp<MBXBLK>(first + unit * MBX_USIZ); }

void stm_mbx_heaps(UGD* u, std::string& out) {
  const MBXHEAP* tab = kp<MBXHEAP>(u->mbx_tab);
  for (uint32_t i = 0; i < u->nmbx; i++) {
    MBXHEAP h;
    std::memcpy(&h, &tab[i], sizeof h);
    out += stm_line("MBXHEAD", {i});
    out += stm_line("MBXHEAD_U");
    add(out, " addr=%lx, nmap=%ld, usiz=%ld, mapndx=%ld, mapseq=%ld\n", (unsigned long)h.map, long(h.nmap),
        long(h.usiz), long(h.mapndx), long(h.mapseq));
    add(out, " ublks=%ld, fblks=%ld, memused=%ld, memfree=%ld\n", long(h.ublks), long(h.fblks), long(h.memused),
        long(h.memfree));
    // The heap is one mailbox segment: its map at the start, the blocks 2000 bytes on.
    if (!ker_addr_mapped(h.map, MBX_SEGSIZE)) {
      ker_map_segments(nullptr);
      if (!ker_addr_mapped(h.map, MBX_SEGSIZE)) {
        out += stm_line("W_NOMBX", {i, (unsigned long)h.map});
        continue;
      }
    }
    const uint8_t* map = kp<uint8_t>(h.map);
    uint32_t first = h.map + MBX_MAPBYTES;
    uint32_t nmap = h.nmap < MBX_NMAP ? h.nmap : MBX_NMAP;  // the map never reaches past its 2000 bytes

    out += stm_text("MAPHEAD");
    int shown = 0;
    for (uint32_t k = 0; k < nmap; k++) {
      uint16_t unit = ld16(map + 2 * k);
      if (unit == 0xFFFF) continue;
      if (shown++ % 6 == 0) out += '\n';
      add(out, "  %04ld:%05ld", long(k), long(unit));
    }
    out += '\n';

    for (uint32_t k = 0; k < nmap; k++) {
      uint16_t unit = ld16(map + 2 * k);
      if (unit == 0xFFFF) continue;
      if (unit >= MBX_UNITS || (mblock(first, unit)->mb_map & 0x3FF) != k) out += stm_line("E_MAPNDX1", {k});
    }

    for (uint32_t unit = 0; unit < MBX_UNITS;) {
      MBXBLK b;
      std::memcpy(&b, mblock(first, unit), sizeof b);
      uint32_t ndx = b.mb_map & 0x3FF;
      add(out, " Memblk %ld: mapndx=%ld, mapseq = %ld, mb_map = %ld, siz=%ld", long(unit), long(ndx),
          long(b.mb_map & 0xFC00), long(b.mb_map), long(b.units));
      if (ndx == MB_FREENDX) {
        out += "  - free block.";
      } else if (ndx >= nmap) {
        out += stm_format(stm_text("E_MAPNDX2"), {ndx, nmap});
      } else if (uint32_t(ld16(map + 2 * ndx)) * MBX_USIZ != unit * MBX_USIZ) {
        out += stm_format(stm_text("E_MAPNDX3"), {ndx, uint32_t(ld16(map + 2 * ndx)) * MBX_USIZ, unit * MBX_USIZ});
      }
      out += '\n';
      if (b.units == 0) break;  // a block of no size ends the walk: nothing after it can be found
      unit += b.units;
    }
  }
}

void stm_mbx_messages(UGD* u, int16_t task, std::string& out) {
  add(out, "\n%s\n", stm_text("MBXMSGHD"));
  out += std::string(23, '*') + "\n";
  const DTYPE* types = kp<DTYPE>(u->type_tab);
  uint32_t ntypes = u->ntypes < uint32_t(MAXTYPES) ? u->ntypes : uint32_t(MAXTYPES);
  for (uint32_t i = 0; i < u->kprocs; i++) {
    const INSTREC* in = ker_instance(int(i));
    add(out, "\tUser: %s - %s\n", stm_field(in->user, sizeof in->user).c_str(),
        stm_text(in->running == 1 ? "ACTIVE" : "INACTIVE"));
    uint32_t pidt = in->pidt;
    if (!ker_addr_mapped(pidt, PIDT_SIZE)) {
      out += "\n";
      continue;
    }
    for (uint32_t t = 0; t < ntypes; t++) {
      DTYPE d;
      std::memcpy(&d, &types[t], sizeof d);
      if (d.ktype != 5 || !(d.perinst || i == 0)) continue;
      uint32_t vals = ld32(kp<uint8_t>(pidt) + t * sizeof(PIDT) + offsetof(PIDT, val));
      uint32_t stride = uint32_t(d.ssize) + 4;
      for (uint32_t j = 0; j < d.count; j++) {
        uint32_t ea = vals + j * stride;
        if (!ker_addr_mapped(ea, sizeof(MBXELEM))) break;
        MBXELEM e;
        std::memcpy(&e, kp<void>(ea), sizeof e);
        add(out, "\tMailbox Tag %ld:%ld -- Count = %ld\n", long(t), long(j), long(e.count));
        uint32_t ref = e.first;
        for (uint32_t m = 0; m < e.count; m++) {
          MBXSTORED* s = nullptr;
          int rv = ker_peek_message(task, ref, &s, nullptr);
          if (rv < 0 || !s) {
            add(out, "\t\tMsg %ld - Rv=%ld; Len=%ld\n", long(m), -1L, 0L);
            break;
          }
          MBXSTORED sm;
          std::memcpy(&sm, s, sizeof sm);
          add(out, "\t\tMsg %ld - Rv=%ld; Len=%ld\n", long(m), long(rv), long(sm.hdr.len));
          add(out, "\t\t -- SrcTag=%ld:%ld; Type=%ld\n", long(sm.hdr.SrcTag & 0xFFFF), long(sm.hdr.SrcTag >> 16),
              long(sm.hdr.Type));
          add(out, "\t\t -- User1=0x%lx; User2=0x%lx; SrcTsk=0x%lx\n", (unsigned long)sm.hdr.User1,
              (unsigned long)sm.hdr.User2, (unsigned long)uint16_t(sm.hdr.SrcTsk));
          add(out, "\t\t -- This:memblk=%ld,ndx=%ld,mb_map=%ld\n", long(ref & 0xFFFF), long((ref >> 16) & 0x3FF),
              long(ref >> 16));
          add(out, "\t\t -- Next:memblk=%ld,ndx=%ld,mb_map=%ld\n", long(sm.next & 0xFFFF), long((sm.next >> 16) & 0x3FF),
              long(sm.next >> 16));
          ref = sm.next;
        }
      }
    }
    out += "\n";
  }
}

void stm_mbx_dump(UGD* u) {
  const DOMENT* dom = kp<DOMENT>(u->domain_tab);
  std::string app = stm_field(u->name, sizeof u->name), domain = stm_field(dom[0].name, sizeof dom[0].name),
              user = stm_field(ker_instance(0)->user, sizeof ker_instance(0)->user);
  // While registered, Shmtool is a task of the application; a stop signal in that time would
  // leave a dead task behind (holding the lock, at worst), so such signals wait until it is gone.
  sigset_t hold, old;
  sigemptyset(&hold);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&hold, sig);
  sigprocmask(SIG_BLOCK, &hold, &old);
  std::string out;
  int id = ker_register_task("SHMTOOL", "Kernel Show Memory Utility", app.c_str(), domain.c_str(), user.c_str());
  if (id < 0) {
    out = stm_line("E_INITFAIL", {id});
  } else if (ker_lock(int16_t(id)) < 0) {
    out = stm_line("E_RTDBLOCK", {ker_get_errno(int16_t(id))});
    ker_exit_task(int16_t(id));
  } else {
    out = "\n\n";
    stm_mbx_heaps(u, out);
    stm_mbx_messages(u, int16_t(id), out);
    ker_unlock(int16_t(id));
    ker_exit_task(int16_t(id));
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
}
