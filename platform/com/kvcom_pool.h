// kvcom_pool.h: the worker pool that runs incoming calls. A worker is added whenever every worker is
// busy (up to a bound), so a call that waits for a nested call (a sink calling back into the caller)
// never holds up the call it waits for.
#pragma once

#include <sys/types.h>

#include <functional>

void kvcom_pool_run(std::function<void()> job);

// The workers one client process may hold at a time, over all its connections: a quarter of the
// pool's bound, so that a peer holding its calls leaves the others most of the pool (nested calls
// of one client deeper than this wait for their time-out). All processes of one user together
// hold at most half of the pool.
int kvcom_pool_share();
int kvcom_pool_user_share();

// Runs job on the pool for the client process pid of user uid within their shares; while they are
// taken the job waits, after the client's earlier ones, until one of the client's jobs is done.
void kvcom_pool_run_for(pid_t pid, uid_t uid, std::function<void()> job);

// The workers made so far (they are never ended): lets a test tell the pool's growth from threads
// left behind.
int kvcom_pool_workers();
