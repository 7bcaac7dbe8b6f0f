// kvui_headless.cpp: the headless front end (kvui_headless.h).
#include "kvui_headless.h"

#include "kvui_tmpl.h"
#include "kvui_winlist.h"

void KvuiHeadless::key(const std::string& name) {
  KVUI_KEY k{};
  if (name.size() == 1) k = {static_cast<unsigned char>(name[0]), 0};
  else if (!kvui_key_parse(name, &k)) k = {0, 0};  // an unknown name does nothing
  // The key is captured by value because the step runs later, from run_modal.
  step([k](CDialog* d) {
    if (k.code) d->HandleKey(k);
  });
}

void KvuiHeadless::type(const std::string& text) {
  // One step for each byte, so if a key opens or ends a dialog, the rest go to whichever dialog
  // runs next.
  for (unsigned char c : text) step([c](CDialog* d) { d->HandleKey({c, 0}); });
}

void KvuiHeadless::notify(int id, UINT code) {
  step([id, code](CDialog* d) { d->OnCommand(UINT(id), code); });
}

void KvuiHeadless::click(int id) {
  step([id](CDialog* d) { d->Click(id); });
}

void KvuiHeadless::select(int id, int index, unsigned mods) {
  step([id, index, mods](CDialog* d) { d->UserSelect(id, index, mods); });
}

// Moves the clock from one due time to the next: from 0 with a 40 ms timer, advancing 100 runs it
// at 40 and 80, then sets the clock to 100.
void KvuiHeadless::advance(uint64_t ms) {
  step([this, ms](CDialog* d) {
    uint64_t end = clock + ms;
    while (!d->ended()) {
      uint64_t next = d->next_timer();
      if (next > end) break;
      // An overdue timer must not turn the clock back.
      if (next > clock) clock = next;
      d->run_timers(clock);
    }
    if (clock < end) clock = end;
  });
}

void KvuiHeadless::run_modal(CDialog* dlg) {
  while (!dlg->ended()) {
    while (kvui_take_front_request()) fronts++;
    if (steps_.empty()) {
      ran_out = true;
      dlg->EndDialog(-1);
      return;
    }
    Step s = std::move(steps_.front());
    // Removed before it runs, because a step may open a nested dialog whose run_modal takes the
    // following steps from the same queue.
    steps_.pop_front();
    s(dlg);
  }
}

int KvuiHeadless::message_box(CWnd* owner, const std::string& text, const std::string& caption, UINT style) {
  // The style's first button is the answer when none is queued.
  int a = kvui_box_buttons(style)[0];
  if (!answers_.empty()) {
    a = answers_.front();
    answers_.pop_front();
  }
  boxes.push_back({caption, text, style, a, owner != nullptr});
  return a;
}

UINT KvuiHeadless::menu(CDialog*, const std::vector<KVUI_MENU_ITEM>& items) {
  menus.push_back(items);
  if (picks_.empty()) return 0;
  UINT c = picks_.front();
  picks_.pop_front();
  return c;
}
