// hsbody.h: request and reply bodies of the historian request protocol, one layout per function
// code, encoded and decoded over the primitives of hsproto.h and the data areas of hsda.h.
//
// Request bodies (after the u32 handle, which every code but OPEN and OPER starts with):
//   OPEN   no handle; texts: "KVHOME", "KVHOME", session name, task name, "READER" or "WRITER"
//   CLOS   session name             COMM, ROLL   nothing
//   DESC   table name               DSQL         SQL text            UNIQ   table name
//   CLST   (statement) session name
//   PREP   u32 client reference, SQL text, session name, u16 result row capacity [descriptor list
//          when not 0], u16 parameter row capacity [descriptor list when not 0]
//   EXEC   (statement) u16 row count, the rows
//   FTCH   (statement) u16 rows wanted
//   NXID, RDID   table reference, key reference
//   SUID   table reference, key reference, u32 value, u16 increment
//   MAXR   table name, u32 record count
//   SCHM   schema name, table name
//   OPER   no handle; alias text, table name, pairs of texts (name, value) ended by an empty text
//   FLTR   (statement) u16 row capacity [descriptor list when not 0], u16 row count, the rows
// IMMD, SHUT, ESMP and FSMP have no body layout: the historian answers them with HSUNKNOWN.
//
// Reply bodies: the error prefix, then by function code and result:
//   OPEN   result 1: u32 session handle, u16 server word
//   PREP   result 1: u32 statement handle, u16 statement kind
//   DESC, UNIQ   result 1: named descriptor list     DSQL   result 1: two named lists
//   NXID, RDID   u32 value (required with result 1)
//   EXEC   row-status list; for a procedure call also u16 count and the output rows (a call
//          without rows: one row status and one output row instead), u16 count and result rows
//   FTCH   result 1 or 8: u16 row count and the rows
// Pushed rows (result 2, no error prefix): u32 client reference, u32 statement handle, u16 row
// count and the rows.
#pragma once

#include <cstdint>

#include "hsda.h"
#include "hsproto.h"

enum { HS_REQ_TEXTS = 5 };

// A request body. For sending the caller fills the fields its code uses; decoding fills them from a
// body, with texts pointing into it and areas and pairs made by the decoder (owned = 1; free them
// with hs_request_free).
struct HS_REQ {
  uint16_t fnc;
  uint32_t handle;                 // session handle, or statement handle for CLST, EXEC, FTCH, FLTR
  const char* text[HS_REQ_TEXTS];  // the body's texts in order
  uint32_t value;                  // PREP client reference, SUID value, MAXR record count
  uint16_t number;                 // SUID increment, FTCH rows wanted, EXEC and FLTR row count
  uint16_t res_cap;                // PREP result row capacity
  uint16_t par_cap;                // PREP parameter row capacity, FLTR filter row capacity
  HS_DA* res;                      // PREP result columns
  HS_DA* par;                      // PREP parameter columns; EXEC and FLTR rows (sending); FLTR filter columns
  int first_row;                   // EXEC, sending: the first row of par to send
  const char** pairs;              // OPER: 2 × npairs texts, name and value by turns
  uint16_t npairs;
  HS_RD rows;                      // EXEC and FLTR, decoded: the rows (read them with hs_da_get_req_rows)
  int owned;
};

// Number of texts in the body of a function code (before any pairs); -1 for a code without layout.
int hs_request_texts(int fnc);
// Encodes the body of req->fnc. EXEC writes the rows of par from first_row as one batch
// (hs_da_put_rows) and FLTR every row in use of par; both leave the count written in req->number.
// Returns 0, or -1 for a code without layout, a missing area or text count, or a full writer.
int hs_put_request(HS_WR* w, HS_REQ* req);
// Decodes a request body of function code fnc. Returns 0, -1 for a malformed body or a code
// without layout, HSMEMORY. After a failure nothing is left allocated.
int hs_get_request(const void* body, uint32_t len, uint16_t fnc, HS_REQ* req);
// Frees what hs_get_request made; a request built by a caller is left alone.
void hs_request_free(HS_REQ* req);

// A reply body. fnc and result choose the layout; the fields marked "in" tell a decoder what the
// request was (a reply does not repeat it).
struct HS_REPLY {
  uint16_t fnc;          // in: the function code of the request answered
  uint16_t result;       // in: the reply's User1
  HS_ERRINFO err;        // the prefix (encoding: dbcode and text; len is computed)
  uint32_t handle;       // OPEN session handle, PREP statement handle
  uint16_t word;         // OPEN server word, PREP statement kind
  uint32_t value;        // NXID, RDID
  HS_DA* cols;           // DESC, UNIQ columns; DSQL parameters (decoded: new areas, owned)
  HS_DA* cols2;          // DSQL result columns
  // EXEC
  int list;              // a row-status list follows the prefix (decoding a call: in, whether
                         // the statement has parameter columns; otherwise found from the bytes)
  HS_ROWSTAT* stats;     // the failed rows' statuses (decoded: allocated, owned)
  uint32_t nstats;
  int16_t kind;          // in: the statement kind; HS_KIND_CALL replies carry rows
  uint16_t batch;        // in: rows in the request answered
  HS_ROWSTAT stat1;      // a call without rows: the status of its one execution
  // Rows: FTCH result rows into area; EXEC of a call: output rows into area (the parameters) and
  // result rows into area2, each from its offset (in). Encoding sends nrows rows from the offset.
  HS_DA* area;
  int offset;
  uint16_t nrows;        // decoded: the count in the body
  uint16_t stored;       // decoded: the rows stored (those that fit the area)
  HS_DA* area2;
  int offset2;
  uint16_t nrows2;
  uint16_t stored2;
  int owned;
};

int hs_put_reply(HS_WR* w, const HS_REPLY* rep);
// Decodes a reply body; the in fields must be set. Returns 0, -1 for a malformed body (or rows
// without an area to read them into), HSMEMORY; after a failure nothing is left allocated.
int hs_get_reply(const void* body, uint32_t len, HS_REPLY* rep);
void hs_reply_free(HS_REPLY* rep);

// Pushed rows of a registered statement.
struct HS_PUSHED {
  uint32_t ref;      // the client reference of the statement's PREP
  uint32_t handle;   // the statement handle
  uint16_t nrows;
  HS_RD rows;        // the rows, in the reply row form
};

// `count` rows of area from `first`.
int hs_put_pushed(HS_WR* w, uint32_t ref, uint32_t handle, const HS_DA* area, int first, int count);
int hs_get_pushed(const void* body, uint32_t len, HS_PUSHED* p);
