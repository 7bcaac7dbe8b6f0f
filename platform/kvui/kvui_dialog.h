// kvui_dialog.h: modal dialogs made from templates (kvui_tmpl.h), their data exchange, timers,
// system menu, default button and focus, and the key handling that every front end shares.
//
// A program derives from CDialog and overrides the handlers it needs: OnCommand is its message
// map (WM_COMMAND with the control id and the notification code), OnTimer, OnSysCommand, OnClose,
// PreTranslateMessage. DoModal makes the controls from the template, runs OnInitDialog and then
// the front end's loop until EndDialog.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvui_defs.h"
#include "kvui_wnd.h"

class CDialog;

// The data exchange of one UpdateData call.
class CDataExchange {
 public:
  CDataExchange(CDialog* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  void Fail() { m_failed = true; }
  CDialog* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
  bool m_failed = false;
  int m_last_id = 0;  // the control of the last DDX_Text (DDV_MaxChars acts on it)
};
void DDX_Control(CDataExchange* dx, int id, CWnd& ctl);
void DDX_Text(CDataExchange* dx, int id, std::string& value);
// Loading: the edit takes at most n characters. Saving: a longer text is refused with a box.
void DDV_MaxChars(CDataExchange* dx, const std::string& value, int n);

// The system menu of a dialog: "Close" and what the program appends.
enum : UINT { MF_STRING = 0x0, MF_SEPARATOR = 0x800 };
struct KVUI_MENU_ITEM {
  UINT id;  // 0 for a separator
  std::string text;
};
class CMenu {
 public:
  explicit CMenu(std::vector<KVUI_MENU_ITEM>* items) : m_items(items) {}
  BOOL AppendMenu(UINT flags, UINT id = 0, const char* text = nullptr);
  const std::vector<KVUI_MENU_ITEM>& items() const { return *m_items; }

 private:
  std::vector<KVUI_MENU_ITEM>* m_items;
};

class CDialog : public CWnd {
 public:
  explicit CDialog(int template_id, CWnd* parent = nullptr);
  ~CDialog() override;

  // The module whose templates the dialog takes (default: the application's module name).
  void SetTemplateModule(const char* module) { m_module = module ? module : ""; }
  int template_id() const { return m_template; }

  int DoModal();  // the id passed to EndDialog, or -1 when the template cannot be had
  void EndDialog(int result);
  BOOL UpdateData(BOOL save = TRUE);

  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange*) {}
  virtual void OnOK();
  virtual void OnCancel();
  virtual BOOL OnCommand(UINT id, UINT code);
  virtual void OnTimer(UINT) {}
  virtual void OnSysCommand(UINT cmd);
  virtual void OnClose();
  // A key before the dialog handles it: TRUE when taken (accelerators).
  virtual BOOL PreTranslateMessage(const KVUI_KEY&) { return FALSE; }
  virtual void WinHelp(DWORD data, UINT cmd);

  void SetWindowText(const char* text) override;
  std::string GetWindowText() const override;

  CWnd* GetDlgItem(int id) const;
  KVUI_CTRL* control(int id) const;
  const std::vector<std::unique_ptr<KVUI_CTRL>>& controls() const { return m_ctrls; }
  // A control made by the program (the progress bar, the parts of a message box).
  KVUI_CTRL* AddControl(KVUI_KIND kind, int id, const char* text, int x, int y, int w, int h, uint32_t style = 0);
  void RemoveControl(int id);

  void SetDlgItemText(int id, const char* text);
  std::string GetDlgItemText(int id) const;
  void CheckRadioButton(int first, int last, int id);
  int GetCheckedRadioButton(int first, int last) const;
  UINT IsDlgButtonChecked(int id) const;
  void CheckDlgButton(int id, UINT check);

  void SetDefID(int id);
  int GetDefID() const { return m_defid; }
  void GotoDlgCtrl(CWnd* ctl);
  KVUI_CTRL* focus() const { return m_focus; }
  void set_focus(KVUI_CTRL* c);  // sends EN_KILLFOCUS / EN_SETFOCUS

  UINT SetTimer(UINT id, UINT ms);
  BOOL KillTimer(UINT id);
  // Runs the handlers of the timers due at `now_ms` (the front end's clock).
  void run_timers(uint64_t now_ms);
  // The time the next timer is due (UINT64_MAX: none).
  uint64_t next_timer() const;

  CMenu* GetSystemMenu(BOOL revert);
  void ShowSystemMenu();  // the front end lets the user pick; OnSysCommand with the choice

  int MessageBox(const char* text, const char* caption = nullptr, UINT style = MB_OK);
  // The accelerator table `id` of the dialog's module (null when none): a handle for
  // TranslateAccelerator.
  const void* LoadAccelerators(int id) const;
  BOOL TranslateAccelerator(const void* table, const KVUI_KEY& key);

  // Handles one key as the dialog's loop does: PreTranslateMessage, help, system menu, Tab,
  // mnemonics, Enter for the default button, Escape, then the focused control.
  void HandleKey(const KVUI_KEY& key);
  // A click on a button as the user makes it (check boxes and radio buttons change first).
  void Click(int id);
  // Picks item `index` of a combo or the items of a list as the user does, with the notification.
  void UserSelect(int id, int index, unsigned mods = 0);

  CWnd* parent() const { return m_parent; }
  bool running() const { return m_running; }
  bool ended() const { return m_ended; }
  int result() const { return m_result; }
  int width() const { return m_w; }
  void set_size(int w, int h) {
    m_w = w;
    m_h = h;
  }
  int height() const { return m_h; }
  // The dialogs that run, the innermost last.
  static const std::vector<CDialog*>& stack();

 protected:
  void Notify(KVUI_CTRL* c, UINT code) { OnCommand(UINT(c->id), code); }

 private:
  friend class CWnd;
  bool build();
  void tab(bool back);
  bool mnemonic(int letter);
  void control_key(KVUI_CTRL* c, const KVUI_KEY& key);
  void list_key(KVUI_CTRL* c, const KVUI_KEY& key);
  void combo_key(KVUI_CTRL* c, const KVUI_KEY& key);
  void edit_key(KVUI_CTRL* c, const KVUI_KEY& key);
  void radio_move(KVUI_CTRL* c, int dir);
  std::vector<KVUI_CTRL*> radio_group(KVUI_CTRL* c) const;
  bool tabbable(const KVUI_CTRL* c) const;

  int m_template;
  std::string m_module;
  CWnd* m_parent;
  std::string m_caption;
  int m_w = 40, m_h = 10;
  std::vector<std::unique_ptr<KVUI_CTRL>> m_ctrls;
  std::vector<std::unique_ptr<CWnd>> m_handles;
  KVUI_CTRL* m_focus = nullptr;
  int m_defid = IDOK;
  bool m_running = false, m_ended = false;
  int m_result = 0;
  struct Timer {
    UINT ms;
    uint64_t due;
  };
  std::map<UINT, Timer> m_timers;
  std::vector<KVUI_MENU_ITEM> m_sysmenu;
  std::unique_ptr<CMenu> m_sysmenu_handle;
  int m_winlist_entry = -1;
};

// The wait cursor: shown while at least one is alive.
class CWaitCursor {
 public:
  CWaitCursor();
  ~CWaitCursor();
  void Restore() {}
};
void kvui_begin_wait();
void kvui_end_wait();
int kvui_wait_depth();

// A beep of the front end.
BOOL MessageBeep(UINT type);
// A message box owned by the main window, captioned with the application's name.
int AfxMessageBox(const char* text, UINT style = MB_OK);
