// kvui_filedlg.cpp: the file-open dialog (kvui_filedlg.h).
#include "kvui_filedlg.h"

#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Strips blanks only, not tabs: "  *.c " has b 2 and e 4 and gives "*.c". A string of blanks gives
// an empty one.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool is_dir(const std::string& p) {
  struct stat st{};
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The dialog that CFileDialog::DoModal runs. It reads its settings from the owner's m_ofn and
// writes the chosen path back there, so the owner must outlive it.
class FileDlg : public CDialog {
 public:
  FileDlg(CFileDialog* owner, int tmpl, CWnd* parent, const std::string& file)
      : CDialog(tmpl, parent), m_fd(owner), m_file(file) {}

  BOOL OnInitDialog() override {
    OPENFILENAME& o = m_fd->m_ofn;
    m_dir = is_dir(o.lpstrInitialDir) ? o.lpstrInitialDir : fs::current_path().string();
    m_dir = fs::path(m_dir).lexically_normal().string();
    // The joins below add their own '/', so m_dir must never end in one, except for the root
    // itself.
    if (m_dir.size() > 1 && m_dir.back() == '/') m_dir.pop_back();
    types.Attach(control(KVUI_FD_TYPES));
    drives.Attach(control(KVUI_FD_DRIVES));
    files.Attach(control(KVUI_FD_FILES));
    dirs.Attach(control(KVUI_FD_DIRS));
    for (const auto& f : m_fd->filters()) types.AddString(f.first.c_str());
    // nFilterIndex counts from 1 and the combo from 0: index 2 selects entry 1, and both 0 and 1
    // select the first.
    types.SetCurSel(int(o.nFilterIndex) - 1 < 0 ? 0 : int(o.nFilterIndex) - 1);
    drives.AddString("/");
    drives.SetCurSel(0);
    SetDlgItemText(KVUI_FD_NAME, m_file.c_str());
    // Must follow the choice of file type, because matches() reads the selection. The hook comes
    // after it and so finds the lists filled.
    fill();
    if ((o.Flags & OFN_ENABLEHOOK) && o.lpfnHook) o.lpfnHook(this, WM_INITDIALOG, 0, 0);
    return TRUE;
  }

  BOOL PreTranslateMessage(const KVUI_KEY& key) override {
    // Without this, Enter in the directory list would press the default button instead of opening
    // the directory.
    if (key.code == KVUI_K_ENTER && key.mods == 0 && focus() && focus()->id == KVUI_FD_DIRS) {
      OnCommand(KVUI_FD_DIRS, LBN_DBLCLK);
      return TRUE;
    }
    return FALSE;
  }

  BOOL OnCommand(UINT id, UINT code) override {
    OPENFILENAME& o = m_fd->m_ofn;
    if ((o.Flags & OFN_ENABLEHOOK) && o.lpfnHook && o.lpfnHook(this, WM_COMMAND, id, code)) return TRUE;
    if (id == KVUI_FD_DIRS && code == LBN_DBLCLK) {
      int i = dirs.GetCaretIndex();
      // Row i of the list belongs to m_paths[i]. The directory is tested again because it may have
      // gone since the list was filled.
      if (i >= 0 && i < int(m_paths.size()) && is_dir(m_paths[size_t(i)])) {
        m_dir = m_paths[size_t(i)];
        fill();
      }
      return TRUE;
    }
    if (id == KVUI_FD_FILES && code == LBN_SELCHANGE) {
      std::string t;
      if (files.GetText(files.GetCaretIndex(), t) >= 0) SetDlgItemText(KVUI_FD_NAME, t.c_str());
      return TRUE;
    }
    if (id == KVUI_FD_TYPES && code == CBN_SELCHANGE) {
      fill();
      return TRUE;
    }
    if (id == IDOK && code == BN_CLICKED) {
      std::string name = GetDlgItemText(KVUI_FD_NAME);
      // An empty name or one with a '/' counts as handled but leaves the dialog open.
      if (name.empty() || name.find('/') != std::string::npos) return TRUE;
      std::string path = m_dir == "/" ? "/" + name : m_dir + "/" + name;
      o.lpstrFile = path;
      // With "/home/u" and "a.txt" the path has 13 characters and the name 5, so the offset is 8.
      o.nFileOffset = WORD(path.size() - name.size());
      EndDialog(IDOK);
      return TRUE;
    }
    return CDialog::OnCommand(id, code);
  }

 private:
  // Rebuilds both lists from m_dir; each row added to dirs needs its path added to m_paths in the
  // same order. For "/usr/lib" the rows are "/", " usr" and "  lib", then the sub-directories with
  // three blanks.
  void fill() {
    SetDlgItemText(KVUI_FD_DIRTEXT, m_dir.c_str());
    dirs.ResetContent();
    files.ResetContent();
    m_paths.clear();
    // The chain from the root down to the current directory, one more blank for each level.
    std::vector<std::string> chain{"/"};
    std::string at;
    for (const auto& part : fs::path(m_dir).relative_path()) {
      at += "/" + part.string();
      chain.push_back(at);
    }
    int depth = 0;
    for (const std::string& p : chain) {
      std::string shown = std::string(size_t(depth), ' ') + (p == "/" ? "/" : fs::path(p).filename().string());
      dirs.AddString(shown.c_str());
      m_paths.push_back(p);
      depth++;
    }
    // Taken before the sub-directories are added, so it is the row of the current directory.
    int here = int(m_paths.size()) - 1;
    std::vector<std::string> subs, names;
    std::error_code ec;
    // A directory that cannot be read sets ec and ends the loop without an exception; the chain
    // stays listed, so the user can still go back up.
    for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      std::error_code e2;
      if (it->is_directory(e2)) subs.push_back(n);
      else if (it->is_regular_file(e2) && matches(n)) names.push_back(n);
    }
    auto blind = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; };
    std::sort(subs.begin(), subs.end(), blind);
    std::sort(names.begin(), names.end(), blind);
    for (const std::string& s : subs) {
      dirs.AddString((std::string(size_t(depth), ' ') + s).c_str());
      m_paths.push_back(m_dir == "/" ? "/" + s : m_dir + "/" + s);
    }
    for (const std::string& n : names) files.AddString(n.c_str());
    dirs.SetCurSel(here);
  }

  // With no matching filter entry every file is shown. For "*.c; *.h" the pieces are trimmed and
  // tried in turn, so "A.H" matches the second; an entry with no patterns matches nothing.
  bool matches(const std::string& name) const {
    int i = types.GetCurSel();
    const auto& f = m_fd->filters();
    if (i < 0 || i >= int(f.size())) return true;
    std::string pats = f[size_t(i)].second;
    size_t b = 0;
    for (;;) {
      size_t e = pats.find(';', b);
      std::string p = trim(pats.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (!p.empty() && fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
      if (e == std::string::npos) return false;
      b = e + 1;
    }
  }

  CFileDialog* m_fd;
  std::string m_file, m_dir;
  std::vector<std::string> m_paths;
  CComboBox types, drives;
  CListBox files, dirs;
};

}  // namespace

CFileDialog::CFileDialog(BOOL, const char*, const char* file_name, DWORD flags, const char* filter, CWnd* parent)
    : m_ofn{}, m_file(file_name ? file_name : ""), m_parent(parent) {
  m_ofn.Flags = flags;
  m_ofn.nFilterIndex = 1;
  std::string f = filter ? filter : "";
  std::vector<std::string> parts;
  size_t b = 0;
  while (b < f.size()) {
    size_t e = f.find('|', b);
    if (e == std::string::npos) e = f.size();
    parts.push_back(f.substr(b, e - b));
    b = e + 1;
  }
  // "C files|*.c|All|*.*||" splits into five parts: two pairs and a single empty part, which the i
  // + 1 test leaves out.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty() && parts[i + 1].empty()) break;  // the closing "||"
    m_filters.push_back({parts[i], parts[i + 1]});
  }
}

int CFileDialog::DoModal() {
  int tmpl = (m_ofn.Flags & OFN_ENABLETEMPLATE) ? m_ofn.lpTemplateName : 0;
  FileDlg d(this, tmpl, m_parent, m_file);
  // Must come before DoModal, which looks up the template in this module.
  if (m_ofn.hInstance) d.SetTemplateModule(m_ofn.hInstance);
  return d.DoModal();
}
