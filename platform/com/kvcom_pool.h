// kvcom_pool.h: the worker pool that runs incoming calls. A worker is added whenever every worker is
// busy (up to a bound), so a call that waits for a nested call (a sink calling back into the caller)
// never holds up the call it waits for.
#pragma once

#include <functional>

void kvcom_pool_run(std::function<void()> job);

// The workers one connection's requests may hold at a time: a quarter of the pool's bound, so
// that a peer holding its calls leaves the others most of the pool (nested calls of one
// connection deeper than this wait for their time-out).
int kvcom_pool_share();

// The workers made so far (they are never ended): lets a test tell the pool's growth from threads
// left behind.
int kvcom_pool_workers();
