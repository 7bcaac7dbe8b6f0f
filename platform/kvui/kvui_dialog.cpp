// kvui_dialog.cpp: modal dialogs (kvui_dialog.h): building from the template, the modal run,
// data exchange, timers, system menu, accelerators, message boxes.
#include "kvui_dialog.h"

#include <algorithm>
#include <string>

#include "kvui_app.h"
#include "kvui_front.h"
#include "kvui_tmpl.h"
#include "kvui_winlist.h"

namespace {
// Holds each dialog from DoModal's start to its return, outermost first; one opened from another's
// handler is pushed behind it. The pointers are not owned.
std::vector<CDialog*> g_stack;
int g_wait = 0;
}  // namespace

const std::vector<CDialog*>& CDialog::stack() { return g_stack; }

CDialog::CDialog(int template_id, CWnd* parent) : m_template(template_id), m_parent(parent) {}

CDialog::~CDialog() {
  kvui_winlist_remove(m_winlist_entry);
  auto it = std::find(g_stack.begin(), g_stack.end(), this);
  if (it != g_stack.end()) g_stack.erase(it);
}

// The control and its CWnd handle are separate heap objects, so pointers to either stay valid
// while the vectors grow. Duplicate ids are accepted; control() then finds the one added first.
KVUI_CTRL* CDialog::AddControl(KVUI_KIND kind, int id, const char* text, int x, int y, int w, int h, uint32_t style) {
  auto c = std::make_unique<KVUI_CTRL>();
  c->kind = kind;
  c->id = id;
  c->text = text ? text : "";
  c->x = x;
  c->y = y;
  c->w = w;
  c->h = h;
  c->style = style;
  c->enabled = !(style & KVUI_S_DISABLED);
  c->visible = !(style & KVUI_S_HIDDEN);
  c->limit = 0;
  c->caret = c->text.size();
  c->check = 0;
  c->cur = -1;
  c->anchor = 0;
  c->top = 0;
  c->redraw = true;
  c->hextent = 0;
  c->left = 0;
  c->lo = 0;
  c->hi = 100;
  c->pos = 0;
  c->step = 10;
  c->owner = this;
  auto h_ = std::make_unique<CWnd>();
  h_->Attach(c.get());
  c->handle = h_.get();
  m_handles.push_back(std::move(h_));
  if ((style & KVUI_S_DEFAULT) && kind == KVUI_BUTTON) m_defid = id;
  m_ctrls.push_back(std::move(c));
  if (m_running) kvui_front()->changed();
  return m_ctrls.back().get();
}

// Removes only the first control with this id. Its handle loses the control but stays in
// m_handles, so a CWnd pointer from GetDlgItem still points to a live object.
void CDialog::RemoveControl(int id) {
  for (auto it = m_ctrls.begin(); it != m_ctrls.end(); ++it) {
    if ((*it)->id != id) continue;
    // m_focus is a bare pointer into m_ctrls and must be cleared before the control is freed. No
    // EN_KILLFOCUS is sent here.
    if (m_focus == it->get()) m_focus = nullptr;
    (*it)->handle->Attach(nullptr);
    m_ctrls.erase(it);
    if (m_running) kvui_front()->changed();
    return;
  }
}

// Controls that exist are kept, so a second DoModal on the same object shows them with their
// current texts and check states instead of reading the template again.
bool CDialog::build() {
  if (!m_ctrls.empty()) return true;  // made by the program (message boxes)
  std::string module = m_module.empty() ? kvui_app_module() : m_module;
  const KVUI_DLG_TMPL* t = kvui_tmpl_dialog(module.c_str(), m_template);
  if (!t) return false;
  m_caption = t->caption;
  m_w = t->w;
  m_h = t->h;
  for (const KVUI_CTRL_TMPL& c : t->controls) AddControl(c.kind, c.id, c.text.c_str(), c.x, c.y, c.w, c.h, c.style);
  return true;
}

int CDialog::DoModal() {
  if (m_running || !build()) return -1;
  m_ended = false;
  m_result = 0;
  // Set before OnInitDialog so that changes made there already reach the front end through
  // changed(), and a nested DoModal on this object is refused.
  m_running = true;
  g_stack.push_back(this);
  m_winlist_entry = kvui_winlist_add(m_caption.c_str());
  if (OnInitDialog() && !m_focus) tab(false);
  // OnInitDialog may itself call EndDialog; the loop is then skipped and that result returned.
  if (!m_ended) kvui_front()->run_modal(this);
  m_running = false;
  // Timers end with the run, so a later DoModal must set them again.
  m_timers.clear();
  kvui_winlist_remove(m_winlist_entry);
  m_winlist_entry = -1;
  g_stack.erase(std::find(g_stack.begin(), g_stack.end(), this));
  if (!g_stack.empty()) kvui_front()->changed();
  else kvui_front()->closed_all();
  return m_result;
}

// Only records the result: the calling handler runs on to its end, and the front end's loop stops
// once it sees ended().
void CDialog::EndDialog(int result) {
  m_result = result;
  m_ended = true;
}

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return !dx.m_failed;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// A refused exchange leaves the dialog open, though DDX_Text has by then stored the texts it read
// in the program's variables.
void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(UINT id, UINT code) {
  // Clicks, and commands of accelerators (code 1), that no handler took.
  if (code == 1 && id != IDOK && id != IDCANCEL) {
    CWinApp* app = AfxGetApp();
    return app ? app->OnCmdMsg(id, code) : FALSE;
  }
  if (code != BN_CLICKED) return FALSE;
  if (id == IDOK) {
    OnOK();
    return TRUE;
  }
  if (id == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  // Commands no window takes go to the application (help, exit).
  CWinApp* app = AfxGetApp();
  return app ? app->OnCmdMsg(id, code) : FALSE;
}

void CDialog::OnSysCommand(UINT cmd) {
  if (cmd == SC_CLOSE) OnClose();
}

// Goes through the virtual OnCommand, so closing takes the same path as the Cancel button and an
// override can intercept it.
void CDialog::OnClose() { OnCommand(IDCANCEL, BN_CLICKED); }

void CDialog::WinHelp(DWORD data, UINT cmd) {
  if (CWinApp* app = AfxGetApp()) app->WinHelp(data, cmd);
}

void CDialog::SetWindowText(const char* text) {
  m_caption = text ? text : "";
  kvui_winlist_set_title(m_winlist_entry, m_caption.c_str());
  if (m_running) kvui_front()->changed();
}

std::string CDialog::GetWindowText() const { return m_caption; }

KVUI_CTRL* CDialog::control(int id) const {
  for (const auto& c : m_ctrls)
    if (c->id == id) return c.get();
  return nullptr;
}

CWnd* CDialog::GetDlgItem(int id) const {
  KVUI_CTRL* c = control(id);
  return c ? c->handle : nullptr;
}

void CDialog::SetDlgItemText(int id, const char* text) {
  if (CWnd* w = GetDlgItem(id)) w->SetWindowText(text);
}

std::string CDialog::GetDlgItemText(int id) const {
  CWnd* w = GetDlgItem(id);
  return w ? w->GetWindowText() : std::string();
}

// Sets `id` and clears the others in the range: with 10 to 12 and id 11, controls 10 and 12 get 0
// and 11 gets 1. An id outside the range clears them all.
void CDialog::CheckRadioButton(int first, int last, int id) {
  for (const auto& c : m_ctrls)
    if (c->id >= first && c->id <= last && (c->kind == KVUI_RADIO || c->kind == KVUI_CHECK)) c->check = c->id == id;
  if (m_running) kvui_front()->changed();
}

// Returns 0 when none is checked. Check boxes, which CheckRadioButton does change, are not looked
// at here.
int CDialog::GetCheckedRadioButton(int first, int last) const {
  for (const auto& c : m_ctrls)
    if (c->id >= first && c->id <= last && c->kind == KVUI_RADIO && c->check) return c->id;
  return 0;
}

UINT CDialog::IsDlgButtonChecked(int id) const {
  KVUI_CTRL* c = control(id);
  return c ? UINT(c->check) : 0;
}

void CDialog::CheckDlgButton(int id, UINT check) {
  if (KVUI_CTRL* c = control(id)) c->check = int(check);
  if (m_running) kvui_front()->changed();
}

void CDialog::SetDefID(int id) {
  m_defid = id;
  if (m_running) kvui_front()->changed();
}

void CDialog::GotoDlgCtrl(CWnd* ctl) {
  if (ctl && ctl->ctrl() && ctl->ctrl()->owner == this) set_focus(ctl->ctrl());
}

void CDialog::set_focus(KVUI_CTRL* c) {
  if (c == m_focus) return;
  KVUI_CTRL* old = m_focus;
  // Moved before either notification, so focus() called from the EN_KILLFOCUS handler already
  // gives the new control.
  m_focus = c;
  if (old && old->kind == KVUI_EDIT) Notify(old, EN_KILLFOCUS);
  if (c && c->kind == KVUI_EDIT) {
    c->caret = c->text.size();
    Notify(c, EN_SETFOCUS);
  }
  if (m_running) kvui_front()->changed();
}

// ---- timers ----

UINT CDialog::SetTimer(UINT id, UINT ms) {
  uint64_t now = kvui_front()->now_ms();
  m_timers[id] = Timer{ms, now + ms};
  return id;
}

BOOL CDialog::KillTimer(UINT id) { return m_timers.erase(id) ? TRUE : FALSE; }

// The due ids are collected first because OnTimer may set or kill timers, which could invalidate a
// walk over the map.
void CDialog::run_timers(uint64_t now) {
  std::vector<UINT> due;
  for (auto& [id, t] : m_timers)
    if (t.due <= now) due.push_back(id);
  for (UINT id : due) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) continue;  // killed by an earlier handler
    // The next time counts from now: a 100 ms timer due at 100 but run at 350 fires once and is
    // next due at 450. It is stored before OnTimer so that a SetTimer or KillTimer in the handler
    // has the last word. An interval of 0 counts as 1, so the due time moves past now.
    it->second.due = now + (it->second.ms ? it->second.ms : 1);
    OnTimer(id);
    if (m_ended) return;
  }
}

uint64_t CDialog::next_timer() const {
  uint64_t n = UINT64_MAX;
  for (const auto& [id, t] : m_timers) n = std::min(n, t.due);
  return n;
}

// ---- system menu, accelerators, boxes ----

BOOL CMenu::AppendMenu(UINT flags, UINT id, const char* text) {
  if (flags & MF_SEPARATOR) m_items->push_back({0, ""});
  else m_items->push_back({id, text ? text : ""});
  return TRUE;
}

// Reverting empties the list and returns null; the next call with FALSE puts Close back. The
// handle points at the m_sysmenu member itself, so it stays usable after a revert.
CMenu* CDialog::GetSystemMenu(BOOL revert) {
  if (revert) {
    m_sysmenu.clear();
    return nullptr;
  }
  if (m_sysmenu.empty()) m_sysmenu.push_back({SC_CLOSE, "&Close"});
  if (!m_sysmenu_handle) m_sysmenu_handle = std::make_unique<CMenu>(&m_sysmenu);
  return m_sysmenu_handle.get();
}

void CDialog::ShowSystemMenu() {
  GetSystemMenu(FALSE);
  UINT cmd = kvui_front()->menu(this, m_sysmenu);
  if (cmd) OnSysCommand(cmd);
}

int CDialog::MessageBox(const char* text, const char* caption, UINT style) {
  std::string cap = caption ? caption : (AfxGetApp() ? AfxGetApp()->m_pszAppName : std::string());
  return kvui_front()->message_box(this, text ? text : "", cap, style);
}

// The pointer leads into the module's own table, so the caller must not free it.
// TranslateAccelerator casts it back to the same vector type; the two must agree.
const void* CDialog::LoadAccelerators(int id) const {
  std::string module = m_module.empty() ? kvui_app_module() : m_module;
  const KVUI_TEMPLATES* t = kvui_tmpl_module(module.c_str());
  if (!t) return nullptr;
  auto it = t->accels.find(id);
  return it == t->accels.end() ? nullptr : &it->second;
}

BOOL CDialog::TranslateAccelerator(const void* table, const KVUI_KEY& key) {
  if (!table) return FALSE;
  for (const KVUI_ACCEL& a : *static_cast<const std::vector<KVUI_ACCEL>*>(table)) {
    int code = key.code;
    // Letters are compared in lower case: 'S' (83) becomes 's' (115), so a table entry must hold
    // the small letter. The modifiers must match exactly.
    if (code >= 'A' && code <= 'Z') code = code - 'A' + 'a';
    if (a.code == code && a.mods == key.mods) {
      OnCommand(a.cmd, 1);  // 1: from an accelerator
      // An accelerator command no window answers as a click still reaches the application.
      return TRUE;
    }
  }
  return FALSE;
}

// ---- data exchange ----

void DDX_Control(CDataExchange* dx, int id, CWnd& ctl) {
  // A CWnd that already has its control is left alone, so this can run again on each UpdateData.
  if (!dx || !dx->m_pDlgWnd || ctl.ctrl()) return;
  ctl.Attach(dx->m_pDlgWnd->control(id));
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  if (!dx || !dx->m_pDlgWnd) return;
  dx->m_last_id = id;
  KVUI_CTRL* c = dx->m_pDlgWnd->control(id);
  if (!c) return;
  if (dx->m_bSaveAndValidate) value = c->text;
  else c->handle->SetWindowText(value.c_str());
}

void DDV_MaxChars(CDataExchange* dx, const std::string& value, int n) {
  if (!dx || !dx->m_pDlgWnd) return;
  KVUI_CTRL* c = dx->m_pDlgWnd->control(dx->m_last_id);
  if (!dx->m_bSaveAndValidate) {
    if (c) c->limit = n > 0 ? size_t(n) : 0;
    return;
  }
  // The size counts bytes: with n 8, a text of 9 bytes is refused. After the box the focus goes to
  // the edit, and Fail() makes UpdateData return FALSE.
  if (n >= 0 && value.size() > size_t(n)) {
    dx->m_pDlgWnd->MessageBox(("Enter no more than " + std::to_string(n) + " characters.").c_str(), nullptr,
                              MB_ICONEXCLAMATION);
    if (c) dx->m_pDlgWnd->set_focus(c);
    dx->Fail();
  }
}

// ---- wait cursor, beeps, boxes of the application ----

void kvui_begin_wait() { kvui_front()->wait_cursor(++g_wait); }
void kvui_end_wait() {
  if (g_wait > 0) g_wait--;
  kvui_front()->wait_cursor(g_wait);
}
int kvui_wait_depth() { return g_wait; }
CWaitCursor::CWaitCursor() { kvui_begin_wait(); }
CWaitCursor::~CWaitCursor() { kvui_end_wait(); }

BOOL MessageBeep(UINT type) {
  kvui_front()->beep(type);
  return TRUE;
}

int AfxMessageBox(const char* text, UINT style) {
  CWinApp* app = AfxGetApp();
  CWnd* owner = app ? app->m_pMainWnd : nullptr;
  return kvui_front()->message_box(owner, text ? text : "", app ? app->m_pszAppName : std::string(), style);
}
