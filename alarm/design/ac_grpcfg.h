// ac_grpcfg.h: the alarm groups configured in a Kvapp, as Alertcfg hands them out at design time:
// the shared-domain rows of the configuration database "al_group" of the distributed alarm
// logger's application configuration ("FARWARDEN"), read through Cnfstore into a map of group
// name to group message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvcfg.h"
#include "kvcom.h"

class CGroupConfig {
public:
  CGroupConfig() = default;
  ~CGroupConfig() { Close(); }
  CGroupConfig(const CGroupConfig &) = delete;
  CGroupConfig &operator=(const CGroupConfig &) = delete;

  // Empties the map and opens a session on the Kvapp; without a session every later step finds
  // nothing.
  void Open(LPCOLESTR kvapp, LPCOLESTR instdir);
  // Fills the map; the number of rows read (rows without a group name count but add no group).
  int ReadSharedGroups();
  // The i-th group in name order (from 0); false when there is none.
  bool Get(size_t i, std::u16string &name, std::u16string &message) const;
  size_t Count() const { return m_groups.size(); }
  void Close();

private:
  KVCFG_AC FindAC(const char *task);
  KVCFG_CDB FindCDB(KVCFG_AC ac, const char *name);
  KVCFG_CDB GroupCDB();

  KVCFG_SESS m_sess = 0;
  KVCFG_AC m_ac = 0;
  KVCFG_CDB m_cdb = 0;
  int m_next_ac = 0;           // where the next search for an application configuration starts
  bool m_selecting = false;
  std::vector<KVCFG_AC> m_opened; // configurations whose databases a search opened
  std::u16string m_instdir, m_kvapp;
  // std::u16string compares character code by character code.
  std::map<std::u16string, std::u16string> m_groups;
};
