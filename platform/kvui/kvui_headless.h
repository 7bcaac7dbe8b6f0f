// kvui_headless.h: the headless front end that lets tests run dialogs without a terminal.
//
// A test queues steps (keys, typed text, notifications, clicks, time passing, its own checks) and
// answers for message boxes, sets the driver as front end and runs the program's dialog. Every
// dialog that runs, nested ones included, takes the next step from the same queue; a dialog that
// waits with no step left ends with -1 (ran_out is then set) so that a test never hangs. Message
// boxes take the next queued answer (else their first button) and are recorded with the help
// calls, beeps, menus and front requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kvui_dialog.h"
#include "kvui_front.h"

class KvuiHeadless : public KvuiFront {
 public:
  using Step = std::function<void(CDialog*)>;
  struct Box {
    std::string caption, text;
    UINT style;
    int answer;
    bool owned;  // it had an owner window
  };
  struct Help {
    std::string file, text;
    UINT cmd;
  };

  KvuiHeadless() { kvui_set_front(this); }
  ~KvuiHeadless() override { kvui_set_front(nullptr); }

  // ---- the script ----
  void step(Step s) { steps_.push_back(std::move(s)); }
  // A key by name ("tab", "shift+tab", "alt+y", "ctrl+down", "f1", "enter", "space", "a").
  void key(const std::string& name);
  void keys(const std::vector<std::string>& names) {
    for (const auto& n : names) key(n);
  }
  // Characters typed into the focused control.
  void type(const std::string& text);
  // A notification as the user's action sends it (WM_COMMAND with the id and the code).
  void notify(int id, UINT code);
  void click(int id);
  void select(int id, int index, unsigned mods = 0);
  // The clock moves on by ms; the timers due meanwhile run in order.
  void advance(uint64_t ms);
  // The answer of the next message box, and the pick of the next menu.
  void answer(int id) { answers_.push_back(id); }
  void pick(UINT cmd) { picks_.push_back(cmd); }
  size_t pending() const { return steps_.size(); }

  // ---- what happened ----
  std::vector<Box> boxes;
  std::vector<Help> helps;
  std::vector<std::vector<KVUI_MENU_ITEM>> menus;
  int beeps = 0;
  int fronts = 0;      // front requests taken
  int max_wait = 0;    // the deepest wait cursor
  bool ran_out = false;
  uint64_t clock = 0;

  // ---- KvuiFront ----
  void run_modal(CDialog* dlg) override;
  int message_box(CWnd* owner, const std::string& text, const std::string& caption, UINT style) override;
  void beep(UINT) override { beeps++; }
  void help(const std::string& file, const std::string& text, UINT cmd) override { helps.push_back({file, text, cmd}); }
  UINT menu(CDialog* dlg, const std::vector<KVUI_MENU_ITEM>& items) override;
  uint64_t now_ms() override { return clock; }
  void wait_cursor(int depth) override {
    if (depth > max_wait) max_wait = depth;
  }

 private:
  std::deque<Step> steps_;
  std::deque<int> answers_;
  std::deque<UINT> picks_;
};
