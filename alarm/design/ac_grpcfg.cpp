// ac_grpcfg.cpp: the alarm group reader over Cnfstore. Every failure of the library ends its step
// quietly: the client then sees no groups.
#include "ac_grpcfg.h"

#include <strings.h>

namespace {

std::string to_ansi(const std::u16string &s) {
  if (s.empty()) {
    return "";
  }
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    return "";
  }
  std::string out((size_t)n, '\0');
  WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize((size_t)n - 1);
  return out;
}

std::u16string from_ansi(const char *s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) {
    return u"";
  }
  std::u16string out((size_t)n, u'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, out.data(), n);
  out.resize((size_t)n - 1);
  return out;
}

// The value of field name of the current row; empty when the row has none.
std::u16string field_text(KVCFG_CDB cdb, const char *name) {
  KVCFG_FLD fld = 0;
  char buf[100] = "";
  if (kvCfgCDB_find_fld(cdb, name, &fld) != 0) {
    return u"";
  }
  // A longer value is cut to the buffer, as it always was.
  int rc = kvCfgFld_get_value(fld, buf, sizeof buf);
  if (rc != 0 && rc != KVCFG_E_TRUNCATED) {
    return u"";
  }
  buf[sizeof buf - 1] = '\0';
  return from_ansi(buf);
}

} // namespace

void CGroupConfig::Open(LPCOLESTR kvapp, LPCOLESTR instdir) {
  m_groups.clear();
  if (m_sess) {
    Close();
  }
  m_kvapp = kvapp ? kvapp : u"";
  m_instdir = instdir ? instdir : u"";
  std::string k = to_ansi(m_kvapp), i = to_ansi(m_instdir);
  KVCFG_SESS sess = 0;
  if (kvCfgSess_open(i.c_str(), k.c_str(), &sess) == 0 && sess != 0) {
    m_sess = sess;
  }
}

KVCFG_AC CGroupConfig::FindAC(const char *task) {
  if (!m_sess) {
    return 0;
  }
  int n = kvCfgSess_num_ac(m_sess);
  for (int i = m_next_ac; i < n; i++) {
    KVCFG_AC ac = 0;
    if (kvCfgSess_nth_ac(m_sess, i, &ac) == 0 && strcasecmp(kvCfgAC_get_task(ac), task) == 0) {
      m_next_ac = i + 1;
      return ac;
    }
  }
  return 0;
}

KVCFG_CDB CGroupConfig::FindCDB(KVCFG_AC ac, const char *name) {
  int rc = kvCfgAC_open_cdbs(ac, 1);
  if (rc != 0 && rc != KVCFG_E_OPEN) {
    return 0;
  }
  if (rc == 0) {
    m_opened.push_back(ac);
  }
  int n = kvCfgAC_num_hdrcdb(ac);
  for (int i = 0; i < n; i++) {
    KVCFG_CDB cdb = 0;
    if (kvCfgAC_nth_hdrcdb(ac, i, &cdb) == 0 && strcasecmp(kvCfgCDB_get_name(cdb), name) == 0) {
      return cdb;
    }
  }
  return 0;
}

// The database "al_group" of the first "FARWARDEN" that has one (looking at up to four of them).
KVCFG_CDB CGroupConfig::GroupCDB() {
  m_ac = FindAC("FARWARDEN");
  if (!m_ac) {
    return 0;
  }
  m_cdb = FindCDB(m_ac, "al_group");
  for (int more = 0; !m_cdb && more < 3; more++) {
    KVCFG_AC ac = FindAC("FARWARDEN");
    if (!ac) {
      break;
    }
    m_ac = ac;
    m_cdb = FindCDB(m_ac, "al_group");
  }
  return m_cdb;
}

int CGroupConfig::ReadSharedGroups() {
  KVCFG_CDB cdb = GroupCDB();
  if (!cdb || kvCfgCDB_select_begin(cdb) != 0) {
    return 0;
  }
  m_selecting = true;
  KVCFG_FLD dom = 0;
  if (kvCfgCDB_get_domfld(cdb, &dom) == 0 && dom) {
    kvCfgDom_set_value(dom, "SHARED");
  }
  int count = 0;
  for (int rc = kvCfgCDB_select_first(cdb); rc == 0; rc = kvCfgCDB_select_next(cdb)) {
    // Each row starts with empty texts: a row never takes its neighbour's name or message.
    std::u16string name = field_text(cdb, "GRPNAM");
    std::u16string message = field_text(cdb, "GRPMSG");
    if (!name.empty()) {
      m_groups[name] = message;
    }
    count++;
  }
  kvCfgCDB_select_end(cdb);
  m_selecting = false;
  return count;
}

bool CGroupConfig::Get(size_t i, std::u16string &name, std::u16string &message) const {
  if (i >= m_groups.size()) {
    return false;
  }
  auto it = m_groups.begin();
  std::advance(it, (long)i);
  name = it->first;
  message = it->second;
  return true;
}

void CGroupConfig::Close() {
  if (m_selecting && m_cdb) {
    kvCfgCDB_select_end(m_cdb);
  }
  m_selecting = false;
  if (m_sess) {
    for (KVCFG_AC ac : m_opened) {
      kvCfgAC_close_cdbs(ac);
    }
    kvCfgSess_close(&m_sess);
  }
  m_sess = 0;
  m_ac = 0;
  m_cdb = 0;
  m_next_ac = 0;
  m_opened.clear();
  m_groups.clear();
}
