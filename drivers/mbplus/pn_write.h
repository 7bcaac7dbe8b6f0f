// Buffered writes of the WRITE job: a whole-element write cut to its data set, a bit or byte
// write fitted to the data set's elements (sent at once, or as an exception write that reads the
// element first and writes it back with only that bit or byte changed), and refusals, which are
// answered so that no client waits for an answer that cannot come.
#pragma once
#include "pn_driver.h"

constexpr int PN_WRITE_REFUSED = -2;  // answered with a write error; the scheduler goes on

// Error numbers of the fitting step.
enum { PN_E_FIT_CODE = 500, PN_E_FIT_SIZE = 501 };

// Prepares and starts the buffered write taken into the data set's write record: 0 (sent,
// deferred or waiting as an exception write), PN_WRITE_REFUSED, or the link's error.
int pn_prepare_write(PN_DRIVER* d, int dev, int set);
// Answers the write in the data set's record with `error`.
void pn_write_refused(PN_DRIVER* d, int dev, int set, int error);
// A deferred WRITE job: an exception write waits for its read, then inserts its value; any
// other write sends its frame again.
int pn_retry_write(PN_DRIVER* d, int dev);
// The read of an exception write completed: the element goes into the WRITE buffer.
void pn_exception_read_done(PN_DRIVER* d, int dev, int set);
// The read of an exception write failed: the write fails with the READ job's error.
void pn_exception_cancel(PN_DRIVER* d, int dev, int set, int error);
