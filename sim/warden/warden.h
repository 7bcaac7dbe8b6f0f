// The alarm logger stand-in WARDEN: its configuration (alarm groups and alarm definitions), its
// one alarm model that every protocol reads and changes, and the text form of the model that the
// line command "dump" prints. The kernel task around it is in wdn_task.cpp.
//
// An occurrence of an alarm goes through these states:
//   raise            -> 3 Active (Unack)
//   3 acknowledge    -> 2 Acknowledged          3 return to normal -> 1 Normal (Unack)
//   2 return         -> gone                    1 acknowledge      -> gone
// In a group that needs no acknowledgement a return to normal ends the occurrence at once. An
// alarm whose occurrence is active (3 or 2) is not raised again; one left in state 1 gets a new
// occurrence beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Results of the model operations.
enum {
  WDN_OK = 0,
  WDN_E_NOAID = -1,      // no alarm definition with that AID
  WDN_E_ACTIVE = -2,     // the alarm is active already
  WDN_E_NOTACTIVE = -3,  // the alarm has no active occurrence
  WDN_E_NOSEQ = -4,      // no occurrence with that SEQ
  WDN_E_STATE = -5,      // the occurrence is acknowledged already
  WDN_E_ARG = -6,        // a text too long for its field
  WDN_E_FULL = -7,       // the active list holds WDN_MAX_OCC occurrences
};

enum { WDN_GONE = 0, WDN_NORMAL_UNACK = 1, WDN_ACKED = 2, WDN_ACTIVE_UNACK = 3 };

constexpr size_t WDN_GROUP_NAME_MAX = 16;   // characters of a group name
constexpr size_t WDN_GROUP_TEXT_MAX = 39;   // of a group's message
constexpr size_t WDN_TAG_NAME_MAX = 47;     // of an alarm's tag name
constexpr size_t WDN_AREA_MAX = 15;         // of an area name
constexpr size_t WDN_TEXT_MAX = 161;        // of an alarm's message text
constexpr size_t WDN_VAR_MAX = 45;          // of one variable text
constexpr size_t WDN_OPERATOR_MAX = 8;      // of an operator name
constexpr size_t WDN_LOGBOOK_MAX = 160;     // of one logbook line
constexpr size_t WDN_MAX_OCC = 100000;      // occurrences in the active list
constexpr uint32_t WDN_SEQ_MASK = 0xFFFFFF; // sequence numbers are 24 bits (0 is never used)

struct WDN_GROUP {
  std::string name;
  std::string message;
  int16_t fg[3] = {0, 0, 0};     // colours by alarm state 1, 2, 3
  int16_t bg[3] = {0, 0, 0};
  int16_t third[3] = {0, 0, 0};
  bool ack_required = true;
};

// What makes an alarm active: its tag's value above or below a limit, or equal to a state.
enum WDN_COND { WDN_ABOVE, WDN_BELOW, WDN_STATE, WDN_MANUAL };

struct WDN_DEF {
  uint32_t aid = 0;
  std::string tag_name;          // the tag text as configured (tag=...), also the alarm's tag name
  WDN_COND cond = WDN_MANUAL;
  double limit = 0;
  uint16_t priority = 0;
  size_t group = 0;              // index into the group list
  std::string area;
  std::string text;
  std::vector<std::string> args;  // up to four argument tags (texts as configured)
};

struct WDN_CONFIG {
  uint32_t lan_id = 1;
  int period_ms = 1000;          // A_SEC period
  std::string asec = "global 10";  // the A_SEC tag: "global N" or a tag text
  std::string poll;              // the poll trigger ("" none)
  std::string srvreq;            // protocol A: the logger's request mailbox ("" none)
  std::string srvrsp;            // protocol A: the alarm server's response mailbox
  std::string diagmbx;           // protocol C: the mailbox the diagnostic interface writes to ("" none)
  uint32_t diag_aid = 0;         // protocol C: the definition its alarms are raised under (0 none)
  std::vector<WDN_GROUP> groups;
  std::vector<WDN_DEF> defs;
};

struct WDN_TIME {
  uint32_t sec = 0;  // seconds since 1970-01-01 00:00 UTC; 0 none
  uint16_t ms = 0;
};

struct WDN_LOGLINE {
  std::string op;
  std::string text;
  WDN_TIME at;
};

struct WDN_OCC {
  uint32_t lan_id = 0;
  uint32_t seq = 0;
  uint32_t aid = 0;
  size_t def = 0;  // index into the definitions
  int state = WDN_ACTIVE_UNACK;
  WDN_TIME initial, ack, normal;
  std::string op;  // who acknowledged
  std::string vars[4];
  std::vector<WDN_LOGLINE> logbook;
};

struct WDN_MODEL {
  WDN_CONFIG cfg;
  std::vector<WDN_OCC> occ;  // the active list, in order of raising
  uint32_t next_seq = 1;
  uint32_t changes = 0;      // every change of the model counts one
  // Called for every acknowledgement, before the occurrence may end: a protocol tells its peer.
  std::function<void(const WDN_OCC&)> acked;
  // Called with the next SEQ each time an occurrence has taken its number (it is kept).
  std::function<void(uint32_t next)> numbered;
};

// ---- configuration (wdn_config.cpp) ----
// Parses the text form (sim/README.md). 0, or -1 with the line number and the reason in err.
int wdn_parse_config(const std::string& text, WDN_CONFIG* cfg, std::string* err);
int wdn_load_config(const std::string& path, WDN_CONFIG* cfg, std::string* err);
const WDN_DEF* wdn_find_def(const WDN_CONFIG& cfg, uint32_t aid);

// ---- occurrence numbers (wdn_seq.cpp) ----
// The model's numbers go on from those kept in the file `path` (made when missing) and are kept
// there from now on; 0, or -1 when the file cannot be used (numbers then start from 1). *note
// says what was not as it should be ("" when all was).
int wdn_seq_attach(WDN_MODEL* m, const std::string& path, std::string* note);

// ---- the model (wdn_model.cpp) ----
// A new occurrence of the alarm with its variable texts; its SEQ through *seq.
int wdn_raise(WDN_MODEL* m, uint32_t aid, const std::vector<std::string>& vars, WDN_TIME now, uint32_t* seq);
// A new occurrence whatever the alarm's state (the flood of alarms).
int wdn_raise_again(WDN_MODEL* m, uint32_t aid, const std::vector<std::string>& vars, WDN_TIME now, uint32_t* seq);
// The alarm's active occurrence returns to normal.
int wdn_clear(WDN_MODEL* m, uint32_t aid, WDN_TIME now);
// The occurrence is acknowledged by `op` (up to 8 characters, may be empty).
int wdn_ack(WDN_MODEL* m, uint32_t seq, const std::string& op, WDN_TIME now);
// The one occurrence returns to normal (the alarm's other occurrences stay as they are).
int wdn_return(WDN_MODEL* m, uint32_t seq, WDN_TIME now);
// The occurrence ends at once, whatever its state (a peer's purge).
int wdn_drop(WDN_MODEL* m, uint32_t seq);
// One more line in the occurrence's logbook.
int wdn_logbook(WDN_MODEL* m, uint32_t seq, const std::string& op, const std::string& text, WDN_TIME now);
// Every occurrence is dropped (a restart of the logger); SEQ numbers go on.
void wdn_reset(WDN_MODEL* m);
WDN_OCC* wdn_find_occ(WDN_MODEL* m, uint32_t seq);
// The model as text: a "MODEL" line, one "OCC" line per occurrence, each followed by a "LOG" line
// per logbook line, and "END".
std::string wdn_dump(const WDN_MODEL& m);
const char* wdn_result_text(int rc);
