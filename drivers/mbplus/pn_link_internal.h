// The steps every link operation shares: a job is marked failed with its operation first, and
// ready only when the operation succeeded; its error goes into the device's slot as well.
#pragma once
#include "pn_link.h"

inline void pn_job_begin(PN_LINKDEV* ld, int job, int op) {
  PN_JOB& j = ld->job[job];
  j.op = op;
  j.state = PN_FAILED;
  j.error = 0;
  ld->error[job] = 0;
}

inline int pn_job_fail(PN_LINKDEV* ld, int job, int error) {
  ld->job[job].state = PN_FAILED;
  ld->job[job].error = uint16_t(error);
  ld->error[job] = uint16_t(error);
  return error;
}

inline int pn_job_ready(PN_LINKDEV* ld, int job) {
  ld->job[job].state = PN_READY;
  return 0;
}

// The return code netlib left in the handle, or the call's own result when the block says 0.
inline int pn_handle_rc(const NCB* h, int rc) { return h && h->ncb_retcode ? h->ncb_retcode : rc; }

// The check of a request taken from the slave path (RECEIVE buffer from byte 9, `len` bytes) and
// its reply to the device: 1 (the job ready with the request's description, or failed).
int pn_slave_check(PN_LINKDEV* ld, int len);
