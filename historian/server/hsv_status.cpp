// The status the historian shows, and its exit: the base under every layer. A status is the code
// in the status tag and the text in the message tag, cut to what that tag holds; the exit is the
// program frame's orderly one, installed by the frame before anything else, since only the frame
// knows what every layer holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hsc_fit.h"
#include "rowvault.h"

namespace {

const HSV_FRAME_UPPER* g_frame = nullptr;

bool no_tag(uint32_t tag) { return (tag & 0xFFFFu) == 0xFFFFu; }

}  // namespace

void hsv_frame_start(const HSV_FRAME_UPPER* frame) { g_frame = frame; }

void hsv_exit(int code)
{
  if (g_frame && g_frame->exit)
    g_frame->exit(code);
  // Without a frame (the modules run inside a test): the task deregisters and the process ends.
  if (hsv.registered) {
    kv_exit_task(hsv.task);
    hsv.registered = 0;
  }
  std::fflush(stdout);
  std::exit(code);
}

void hsv_status(const char* text, int16_t code)
{
  if (!text)
    text = "";
  if (!hsv.registered) {
    std::printf("%s: %s (%d)\n", HSV_TASK_NAME, text, code);
    std::fflush(stdout);
    return;
  }
  if (code == HSV_ST_ERROR && hsv.loading && !hsv.skipped[0])
    std::snprintf(hsv.skipped, sizeof hsv.skipped, "%s", text);
  // Cut to what the message tag holds, at a word, the names it shows kept.
  std::string shown = text;
  if (code == HSV_ST_RUNNING && hsv.skipped[0])
    shown = shown + "; " + hsv.skipped;
  std::string buf = no_tag(hsv.msg_tag) ? shown : hsc_fit_text(shown, hsc_msg_room(hsv.msg_tag));
  KV_VALUE msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg.text = buf.data();
  msg.msg.size = uint16_t(buf.size() + 1);
  msg.msg.len = uint16_t(buf.size());
  KV_VALUE st;
  std::memset(&st, 0, sizeof st);
  st.i = code;
  kv_lock(hsv.task);
  if (!no_tag(hsv.status_tag))
    kv_write(hsv.task, &hsv.status_tag, 1, &st);
  if (!no_tag(hsv.msg_tag))
    kv_write(hsv.task, &hsv.msg_tag, 1, &msg);
  kv_unlock(hsv.task);
}
