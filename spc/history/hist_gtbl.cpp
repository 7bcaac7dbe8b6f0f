// The master-table manager: the name-id handles of the eight master tables and the sixteen
// history bindings, shared by every database session of the task, and per session the record
// that counts its opens and holds its aux bindings. The first open of a session makes sure that
// every table exists, names the OFFSET column and opens the aux tables.
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spcutil.h"

using namespace hist;

// Keeps one set of table handles for the task and a counted record per session in a linked list.
// gtbl_mgr_create comes first; gtbl_mgr_open finds or makes the session's record and sets up the
// tables only when its count is zero, and gtbl_close tears down when the count runs out. The
// offset column's name lives in shared definitions, so it must suit all sessions: the state is 0
// while no server has settled it, 1 for OFFSEV and -1 for the default name.
int spc_offset_state = 0;

namespace {

// Also takes a half-built set from gtbl_mgr_create: a missing array ends its loop at once.
void free_common(GTBL_COMMON* c)
{
  if (!c)
    return;
  for (int i = 0; c->master && i < c->nmaster; i++)
    dbs_free_dbmt(c->master[i]);
  for (int i = 0; c->hist && i < c->nhist; i++)
    btbl_free(c->hist[i]);
  std::free(c->master);
  std::free(c->hist);
  std::free(c);
}

// Frees what belongs to one session. The common handles stay, because other sessions use them.
void free_gtbl(GTBL* g)
{
  aux_free_table(g->dimn_aux);
  aux_free_table(g->char_aux);
  std::free(g);
}

// Walks the links instead of the records, so removing the first one needs no special case. It must
// run before the record is freed.
void unlink(GTBL_MGR* m, GTBL* g)
{
  for (GTBL** p = &m->first; *p; p = &(*p)->next)
    if (*p == g) {
      *p = g->next;
      return;
    }
}

// Names the OFFSET column of both calculation-history tables, in their definitions and in the
// row buffers of their bindings.
void name_offset(GTBL_MGR* m, const char* name)
{
  const int fid[2] = {MEHI_OFFSET_FID, INHI_OFFSET_FID};
  const int pos[2] = {HT_MEAS_HIST, HT_INSP_HIST};
  for (int i = 0; i < 2; i++) {
    // The name is overwritten in place, so its storage must be writable and long enough; OFFSEV
    // and OFFSET have the same length.
    char* fld = const_cast<char*>(spc_hist_tables[pos[i]].def->fields[fid[i]].name);
    std::strcpy(fld, name);
    // Without a manager only the definitions change, which is enough as long as no bindings have
    // been built from them.
    if (m && m->common) {
      HS_COL& c = m->common->hist[pos[i]]->hsdata->col[fid[i]];
      if (c.name)
        std::strcpy(c.name, name);
    }
  }
}

bool offsev_named() { return std::strcmp(spc_hist_tables[HT_MEAS_HIST].def->fields[MEHI_OFFSET_FID].name, "OFFSEV") == 0; }

}  // namespace

// The first server to get here settles the name for the task. If a server of kind 6 and level 8
// sets the state to 1, a later server of another kind or level gets 5446; in the reverse order the
// second gets 5445.
int gtbl_offset_decide(GTBL_MGR* m, int kind, int level)
{
  // OFFSEV was named before any server was asked, so every server is accepted and the state stays
  // 0.
  if (spc_offset_state == 0 && offsev_named())
    return 0;
  if (kind == 6 && level == 8) {
    if (spc_offset_state == -1) {
      msg_plain(5445);
      return -1;
    }
    if (!offsev_named())
      name_offset(m, "OFFSEV");
    spc_offset_state = 1;
    return 0;
  }
  if (spc_offset_state == 1) {
    msg_plain(5446);
    return -1;
  }
  spc_offset_state = -1;
  return 0;
}

GTBL_MGR* gtbl_mgr_create()
{
  GTBL_MGR* m = static_cast<GTBL_MGR*>(spc_zalloc(sizeof(GTBL_MGR)));
  if (!m) {
    msg_mem("GTBL_MGR");
    return nullptr;
  }
  GTBL_COMMON* c = static_cast<GTBL_COMMON*>(spc_zalloc(sizeof(GTBL_COMMON)));
  if (c) {
    c->master = static_cast<DBS_DBMT**>(spc_zalloc(sizeof(DBS_DBMT*) * MT_COUNT));
    c->hist = static_cast<BTBL**>(spc_zalloc(sizeof(BTBL*) * HT_COUNT));
  }
  if (!c || !c->master || !c->hist) {
    msg_mem("GTBL_COMMON");
    free_common(c);
    std::free(m);
    return nullptr;
  }
  c->nmaster = MT_COUNT;
  c->nhist = HT_COUNT;
  m->common = c;
  // The -F2 switch names the column before any session opens.
  if (std::strcmp(spc_offset_column, "OFFSEV") == 0)
    name_offset(nullptr, "OFFSEV");
  for (int i = 0; i < MT_COUNT; i++) {
    const SPC_TABLE& t = spc_master_tables[i];
    // Fields 0 and 1 of a master definition are passed by position as the handle's key columns, so
    // their order matters.
    c->master[i] = dbs_new_dbmt(t.name, t.def, t.def->fields[0].name, t.def->fields[1].name);
    if (!c->master[i]) {
      msg_errtext();
      gtbl_mgr_free(m);
      return nullptr;
    }
    std::snprintf(c->master[i]->sid_table, sizeof c->master[i]->sid_table, "%s", SPC_SID_TBL);
  }
  for (int i = 0; i < HT_COUNT; i++) {
    const SPC_TABLE& t = spc_hist_tables[i];
    if (!(c->hist[i] = btbl_new(t.name, t.def, t.rows))) {
      gtbl_mgr_free(m);
      return nullptr;
    }
  }
  return m;
}

// Releases memory without the closing steps and the commit of gtbl_close. Session records still
// listed are freed too, so pointers to them become invalid.
void gtbl_mgr_free(GTBL_MGR* m)
{
  if (!m)
    return;
  free_common(m->common);
  while (GTBL* g = m->first) {
    m->first = g->next;
    free_gtbl(g);
  }
  std::free(m);
}

// Null means either a null argument, which leaves a message, or a session not yet opened, which
// leaves none.
GTBL* gtbl_find(GTBL_MGR* m, DBS_SESSION* s)
{
  if (!m || !s) {
    msg_null("GTBL_MGR || DBS");
    return nullptr;
  }
  for (GTBL* g = m->first; g; g = g->next)
    if (g->session == s)
      return g;
  return nullptr;
}

GTBL* gtbl_mgr_open(GTBL_MGR* m, DBS_SESSION* s, AUX_DEF* defs)
{
  if (!m || !s) {
    msg_null("GTBL_MGR || DBS");
    return nullptr;
  }
  GTBL* g = gtbl_find(m, s);
  if (!g) {
    g = static_cast<GTBL*>(spc_zalloc(sizeof(GTBL)));
    if (!g) {
      msg_mem("GTBL");
      return nullptr;
    }
    g->session = s;
    g->common = m->common;
    // Linked before the setup, so that the error paths below can hand the record to gtbl_close.
    g->next = m->first;
    m->first = g;
  }
  // A repeated open only counts; its defs are ignored and the aux tables of the first open remain.
  if (g->opens > 0) {
    g->opens++;
    return g;
  }
  GTBL_COMMON* c = m->common;
  for (int i = 0; i < c->nmaster; i++) {
    if (dbs_setup_dbmt(s, c->master[i]) != 0) {
      // The text is saved because closing may overwrite it. The count is still 0 here, so
      // gtbl_close lowers it to -1 and goes through the full teardown.
      std::string text = dbs_get_errtext();
      gtbl_close(m, g);
      spc_msg_set(text.c_str());
      return nullptr;
    }
    if (spc_keep_cursors == 1)
      c->master[i]->keep = 1;
  }
  int kind = dbs_server_kind(s), level = dbs_server_level(s);
  if (gtbl_offset_decide(m, kind, level) != 0) {
    std::string text = spc_msg_buffer;
    gtbl_close(m, g);
    spc_msg_set(text.c_str());
    return nullptr;
  }
  for (int i = 0; i < c->nhist; i++)
    if (btbl_open(s, c->hist[i]) != 0) {
      std::string text = spc_msg_buffer;
      gtbl_close(m, g);
      spc_msg_set(text.c_str());
      return nullptr;
    }
  if (defs) {
    g->dimn_aux = aux_open_table(s, "DIMN_AUX", defs, 100);
    g->char_aux = aux_open_table(s, "CHAR_AUX", defs, 100);
  }
  dbs_commit(s, 0, 0);
  g->opens++;
  return g;
}

int gtbl_close(GTBL_MGR* m, GTBL* g)
{
  if (!m || !g) {
    msg_null("GTBL_MGR || GTBL");
    return -1;
  }
  // Only the last close goes on; after it, g has been freed and must not be used.
  if (--g->opens >= 1)
    return 0;
  // An error is remembered but does not stop the loop, so the remaining tables are still closed.
  int r = 0;
  DBS_SESSION* s = g->session;
  GTBL_COMMON* c = g->common;
  for (int i = 0; i < c->nmaster; i++)
    if (dbs_close_dbmt(s, c->master[i]) != 0) {
      msg_errtext();
      r = -1;
    }
  for (int i = 0; i < c->nhist; i++)
    if (btbl_close_cursors(s, c->hist[i]) != 0)
      r = -1;
  for (BTBL* a : {g->dimn_aux, g->char_aux})
    if (a && btbl_close_cursors(s, a) != 0)
      r = -1;
  dbs_commit(s, 0, 0);
  unlink(m, g);
  free_gtbl(g);
  return r;
}

// Empties the tables but keeps handles and open count. A failure to drop the id table ends the
// call before any row is deleted, while later failures let the other tables proceed.
int gtbl_clear(GTBL* g)
{
  if (!g) {
    msg_null("GTBL");
    return -1;
  }
  DBS_SESSION* s = g->session;
  dbs_commit(s, DBS_COMMIT_READER, 0);
  if (dbs_drop_sid(s, SPC_SID_TBL, nullptr) == -1) {
    msg_errtext();
    return -1;
  }
  int r = 0;
  GTBL_COMMON* c = g->common;
  for (int i = 0; i < c->nmaster; i++)
    if (dbs_delete_dbmt(s, c->master[i]) != 0) {
      msg_errtext();
      r = -1;
    }
  for (int i = 0; i < c->nhist; i++)
    if (btbl_delete_all(s, c->hist[i]) != 0)
      r = -1;
  for (BTBL* a : {g->dimn_aux, g->char_aux})
    if (a && btbl_delete_all(s, a) != 0)
      r = -1;
  dbs_commit(s, 0, 0);
  return r;
}
