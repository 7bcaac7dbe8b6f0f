// Fault injection for the tests of the trigger library: every allocation of the tree and of the
// trigger records goes through tree_alloc, and the tests make one of them fail to see that each
// failure leaves the records consistent and frees what was allocated.
#pragma once

// When set to n > 0, the n-th call of tree_alloc from now on fails (and the counter falls back to
// 0); 0 leaves every allocation alone. Set only while no other thread uses the library.
extern int tree_alloc_fail_at;

struct KVDTP_CTX;
// Called by kvdtp_wait when it found nothing pending and is about to arm the kernel's wait (the
// kernel lock is held then); null: nothing is called. Set like tree_alloc_fail_at.
extern void (*kvdtp_idle_hook)(KVDTP_CTX* ctx);
