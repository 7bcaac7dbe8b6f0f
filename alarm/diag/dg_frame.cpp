// dg_frame.cpp: a received diagnostic frame, read only within the bytes the driver wrote, and
// the decision of what each frame asks of the diagnostic interface.
#include <algorithm>
#include <cstring>

#include "dgmsg.h"

// Copies received bytes into a frame that remembers how many arrived, and derives from its fields
// the ordered steps to take. Input beyond the body size is cut, and a null pointer gives length 0,
// which later keeps the text lookup inside the received bytes.
DG_FRAME dg_frame(const void* bytes, size_t len) {
  DG_FRAME f;
  f.len = std::min(len, DIAG_BODY_SIZE);
  if (bytes && f.len) std::memcpy(&f.m, bytes, f.len);
  else f.len = 0;
  return f;
}

std::string dg_frame_text(const DG_FRAME& f, int i) {
  const uint8_t* chars = nullptr;
  size_t n = 0;
  // A text that does not lie within the received length comes back empty.
  if (!diag_reply_text(reinterpret_cast<const uint8_t*>(&f.m), f.len, i, &chars, &n)) return {};
  return std::string(reinterpret_cast<const char*>(chars), n);
}

// The caller runs the steps in the order they are pushed. A new message with status bits 4 gives
// ADD, ACK, RETURN, READ; a changed one with bits 6 gives RETURN, READ.
std::vector<DG_STEP> dg_decide(const DG_FRAME& f) {
  const uint8_t resp = f.m.Resp, status = f.m.Status, result = f.m.Result;
  const uint16_t mmi = f.m.MMI;
  std::vector<DG_STEP> steps;
  if (resp == DIAG_RESP_MSG && mmi != 0 && status == DIAG_STATUS_OK &&
      (result == DIAG_RESULT_NEW || result == DIAG_RESULT_CHANGED)) {
    if (result == DIAG_RESULT_NEW) steps.push_back(DG_ADD);
    switch (f.m.SBits & 7) {
      case 1: case 5: steps.push_back(DG_ACK); break;
      case 0: case 4: steps.push_back(DG_ACK); steps.push_back(DG_RETURN); break;
      case 6: steps.push_back(DG_RETURN); break;
      case 2: case 3: steps.push_back(DG_BAD_SBITS); break;
      default: break;  // 7: nothing to tell the logger
    }
    // The read follows even after invalid status bits, so one bad message does not stop the
    // fetching of the next.
    steps.push_back(DG_READ);
  } else if (resp == DIAG_RESP_MSG && (mmi == 0 || (status >= 7 && status <= 13))) {
    steps = {DG_PURGE, DG_LOGON};
  } else if (resp == DIAG_RESP_LOGON && mmi != 0 && status == DIAG_STATUS_OK) {
    steps = {DG_LOGON_OK};
  } else {
    steps = {DG_NOTHING};
  }
  return steps;
}
