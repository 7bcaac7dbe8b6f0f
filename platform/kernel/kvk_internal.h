// Internals shared by the parts of the kernel library: element addressing, the operation
// frame (critical section plus the RTDB lock), wake-ups and signals, heap and mailbox memory.
#pragma once
#include <cstdint>

#include "kvkernel.h"
#include "kvshm.h"

namespace kvk {
using namespace kvshm;

// Kernel marks in a task record's word at +640: the task sleeps in a wait that it entered
// without holding the RTDB lock (its lock count reads 1 only while it sleeps).
constexpr uint16_t WAIT_UNLOCKED = 0x1;

UGD* app();
DTYPE* dtype(uint16_t type);                              // null for no such type
bool valid_tag(uint32_t tag);
int mbx_instance(const DTYPE* dt, int inst);              // where a type's values live
uint8_t* elem_val(int inst, uint32_t tag);                // the element (its word, then the value)
CHGFLAGS* elem_chg(int inst, uint32_t tag);
uint16_t value_size(uint16_t kind);                       // native size in a kv_read buffer
uint16_t value_align(uint16_t kind);

// One kernel operation of a task: inside the critical section, with the RTDB lock waited for
// when another task holds it (not for forced reads).
struct Op {
  int16_t id = -1;
  TASKREC* t = nullptr;
  INSTREC* in = nullptr;
  int inst = 0;
  bool took = false;   // the lock was taken for this operation only
};
int op_begin(Op& op, int16_t task, bool wait_lock = true);
void op_end(Op& op);
int op_fail(Op& op, int err);                             // set errno, end, -1

// Inside the critical section.
void wake_waiter(TASKREC* t);                             // end a change wait or kv_wait
void post_signal(TASKREC* t, int sig);
void flag_change(int inst_of_values, const DTYPE* dt, uint32_t tag, const TASKREC* writer);
bool to_stop(const TASKREC* t, bool* hard);               // kv_test_term's rule
int wait_blocked(Op& op, uint32_t ms);                    // sleep until woken (0) or ms passed (1)

// Heap memory for message values.
void heap_init(uint32_t segno);
uint32_t heap_alloc(uint32_t size);                       // data address, 0 when full
void heap_free(uint32_t data);

// Mailbox memory.
int mbx_heap_new();                                        // index of a new heap, -1
bool mbx_alloc(uint32_t body, uint32_t* ref, uint8_t** data);  // false when the memory is full
void mbx_free(uint32_t ref);

// Process-local registry of this process's tasks (armed waits).
void local_forget(int16_t id);
}  // namespace kvk
