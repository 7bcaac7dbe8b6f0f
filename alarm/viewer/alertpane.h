// Alertpane, the alarm viewer: the task context, the view records and the lists taken from the
// alarm logger, and the operations of its parts: reporting (av_report.cpp), options
// (av_options.cpp), the configuration file alertpane.ct (av_config.cpp), start-up, INIT and the
// run loop (av_task.cpp), the exchange with the logger (av_mbx.cpp, av_bind.cpp, av_ack.cpp) and
// the view operations (av_view.cpp). One thread: every handler runs inside kvdtp_wait.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "avmsg.h"
#include "kvbeat.h"
#include "kvdtp.h"
#include "kvkernel.h"
#include "kvmsg.h"

constexpr uint32_t AV_NOTAG = 0xFFFFFFFFu;
inline bool av_is_tag(uint32_t t) { return (t & 0xFFFFu) != 0xFFFFu; }

// View flags: what the run loop does next for a view.
enum { AV_REBUILD = 1, AV_LINES = 2, AV_SORT = 4 };

// The eleven operator tags of a view, in the order their handlers are registered.
enum {
  AV_T_GROUP, AV_T_AREA, AV_T_STATUS, AV_T_PRIO, AV_T_UPDATE, AV_T_SCROLL, AV_T_SORT,
  AV_T_LOGBOOK, AV_T_SELECTION, AV_T_ACK, AV_T_GRPACK, AV_NTAGS
};

constexpr size_t AV_TEXT_SIZE = 256;  // text buffer of a display line

// One display line: its four tags and the values written to them. The four values are laid out
// at the offsets the kernel reports for the four tags, so that one kv_write takes them. msg.text
// points at the line's own text: it is set once the view's line list has stopped growing.
struct VIEW_LINE {
  uint32_t tag[4] = {AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG};  // text, fg, bg, third word
  char text[AV_TEXT_SIZE] = {};
  KV_MSGVAL msg{text, uint16_t(AV_TEXT_SIZE), 0};
  int16_t fg = 0, bg = 0, third = 0;
  uint16_t offset[4] = {0, 0, 0, 0};  // of each value in a kv_write of the four tags
};

struct VIEW_REC {
  char name[16] = {};
  uint32_t tags[AV_NTAGS] = {AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG,
                             AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG};
  uint8_t flags = 0;
  std::string format;                // the AL_FMT text of the view's format key
  std::vector<VIEW_LINE> lines;      // the page
  int16_t scroll = 0;                // index of the alarm on the first line
  uint16_t default_bg = 0;           // colour of empty lines
  int16_t selection = 0;             // line on the page
  int16_t prev_selection = 0;
  int16_t highlight_bg = -1;         // 0xFFFF: no highlight
  int16_t sort_method = 0;
  int16_t prio_cmp = 6;              // 1 == 2 != 3 > 4 < 5 >= 6 <=
  int16_t prio_value = 0;
  int16_t status_filter = 0;
  char def_group[81] = {};
  char def_area[81] = {};
  std::vector<int16_t> group_filter;
  int16_t group_count = -1;          // -1: no group filter
  std::vector<std::string> area_filter;
  int16_t area_count = -1;
  std::vector<uint32_t> entry_tags;    // logbook entry lines
  std::vector<uint32_t> display_tags;  // logbook display lines
  std::vector<uint32_t> alarms;        // indexes into the active list
  uint16_t visible = 0;
};

// The logbook of one active alarm.
struct AV_LOGBOOK {
  std::vector<std::string> lines;  // each at most 255 characters
};

// A keyword map: keyword to value, looked up by prefix.
struct AV_KEYMAP {
  int32_t default_value = 0;
  std::vector<std::pair<int32_t, std::string>> entries;
  std::vector<bool> has_keyword;
};

// A date template of the AL_FMT texts and the positions of its tokens (-1: absent).
constexpr int AV_NTEMPLATES = 7;  // DATE TIME HSTIME DATETIME LOGHSTIME LOGTIME ARCDATE
enum { AV_DATE, AV_TIME, AV_HSTIME };
struct AV_DATE_TPL {
  int32_t year = -1, yr = -1, mon = -1, mo = -1, dy = -1, hr = -1, ah = -1, mi = -1, sc = -1, ap = -1, mse = -1;
  char text[40] = {};
};

// The calendar value of a time.
struct AV_CALENDAR {
  int year, month, day, hour, minute, second, weekday;  // weekday 0: Sunday
};

// The message arguments of one active alarm as they were when it first appeared (-f).
struct AV_FROZEN {
  uint8_t matched = 0;
  uint32_t seq = 0;
  bool have = false;  // the texts were formatted
  std::string text[4];
};

struct AV_OPTIONS {
  int8_t console = 0;
  bool log = false, a = false, f = false, o = false, i = false, g = false;
  long m = 1000;
  long s = 0;
};

struct VIEWER_TASK {
  int16_t id = -1;
  KV_TASK_INFO info{};
  char kvname[32] = {}, kvdomain[8] = {}, kvuser[16] = {};
  char name[32] = {}, desc[80] = {};
  AV_OPTIONS opt;
  FILE* logfile = nullptr;

  uint32_t ack_mbx = AV_NOTAG, view_mbx = AV_NOTAG, oper = AV_NOTAG;
  uint32_t asec = AV_NOTAG;  // the logger's A_SEC beat (none: no watch on the logger)
  KVBEAT beat;
  bool oper_is_text = false;
  MSG_NODE* fmt_tree = nullptr;
  MSG_NODE* own_tree = nullptr;
  std::string all_word = "ALL", none_word = "NONE";

  std::vector<std::unique_ptr<VIEW_REC>> views;
  std::unique_ptr<AV_KEYMAP> sort_map, sts_map;
  KVDTP_CTX* dtp = nullptr;

  // What the logger sent.
  std::vector<view_group_rec> groups;
  std::vector<view_alarm_rec> defs;
  std::vector<view_active_rec> active;
  std::vector<AV_LOGBOOK> logbooks;  // one per active record while it exists
  bool have_logbooks = false;
  std::vector<uint8_t> body;         // the last message read; only grows
  char op[9] = {};

  AV_DATE_TPL dates[AV_NTEMPLATES];
  char months[12][4] = {};
  std::vector<AV_FROZEN> frozen;     // by active record, with -f

  std::string last_key, last_text;  // the last report (its text went to the message tag)
};

// ---- reporting (av_report.cpp) ----
void task_report(VIEWER_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args = {});
void task_log(VIEWER_TASK* t, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- options (av_options.cpp) ----
// The options found in the start arguments; what the parse prints goes to *printed.
void av_parse_options(const char* args, AV_OPTIONS* opt, std::string* printed);
// Opens the log file below the Kvapp directory (prints why when it cannot).
void av_open_log(VIEWER_TASK* t);

// ---- alertpane.ct (av_config.cpp) ----
// The number of display lines of a run: the element index of the name (in "[...]") and the
// dimension text give the elements left in the array. 0 and the count of lines, or -1 when the
// run does not fit its array.
int av_line_run(const char* name, size_t name_size, const char* dims, size_t dims_size, uint16_t count,
                uint16_t* lines);
// Loads the views; 0, or -1 after the failure was reported.
int av_load_config(VIEWER_TASK* t);

// ---- start-up, INIT, run loop (av_task.cpp) ----
// The whole program: its exit code (the stop exits the process itself).
// The program: the command line's options count as start arguments (after them); -h, -? and
// --help show the usage, an argument that is no option is refused.
int av_main(int argc, char** argv);
// The usage lines.
extern const char AV_USAGE[];
// Whether a command-line argument is one of the options (-d -l -a -f -o -m -s -i -g, any case).
bool av_known_option(const char* arg);
int av_init(VIEWER_TASK* t);
void av_run(VIEWER_TASK* t);
[[noreturn]] void av_stop(VIEWER_TASK* t, int code);

// ---- the logger's messages (av_mbx.cpp, av_bind.cpp) ----
void mbx_clear(VIEWER_TASK* t);
void av_send_register(VIEWER_TASK* t, int type);
// The logger's run has ended (it said it stops, or another run of it is seen): the
// acknowledgements this viewer wrote to the logger's mailbox and the logger has not read are
// taken back and dropped (and logged). They name occurrences of the ended run, whose numbers a
// logger whose history starts again gives to new ones.
void av_drop_queued_acks(VIEWER_TASK* t);
// Reads one message of View_mbx into *h (body in t->body): 1, 0 when there was none, -1.
int mbx_read(VIEWER_TASK* t, MBXMSG* h);
void av_view_mbx_handler(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Each A_SEC change: when the logger's task was registered anew (or, with no logger task in the
// kernel, its beat comes back after a silence), the logger was stopped or killed and knows the
// viewer no more (a killed logger sends no stop message): register again.
void av_beat_handler(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The logger's task name.
constexpr const char* AV_LOGGER_TASK = "WARDEN";
// The shortest silence of the beat that makes the viewer register again (when the kernel knows no
// logger task).
constexpr long AV_LOGGER_QUIET_MS = 1000;
// Handles one message read from View_mbx.
void av_handle_message(VIEWER_TASK* t, const MBXMSG& h);
int av_store_active(VIEWER_TASK* t, const MBXMSG& h);
int av_store_logbooks(VIEWER_TASK* t, const MBXMSG& h);
// The binding after a start-of-binding message; 0, or -1 with both lists empty.
int av_bind(VIEWER_TASK* t);
// Sends a message to the logger's mailbox; 0, or -1 after "MBXACKERR".
int av_send(VIEWER_TASK* t, uint16_t type, uint32_t src_tag, uint32_t count, const void* body, uint16_t len);

// ---- operator actions (av_ack.cpp) ----
void read_operator(VIEWER_TASK* t);
void process_ack(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void process_grpack(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void process_logbook(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

// ---- dates (av_date.cpp) ----
void date_template_set(AV_DATE_TPL* d, const char* text);
AV_CALENDAR secs_to_date(uint32_t secs);
// A time by template AV_DATE, AV_TIME, AV_HSTIME, ...; ms -1: none.
std::string format_date(const VIEWER_TASK* t, int index, uint32_t secs, int ms);

// ---- alarm texts (av_tagfmt.cpp, av_format.cpp) ----
// printf over tags: each conversion and each "*" takes the next tag of the list. mode 1 reads with
// kv_read, 0 with kv_forced_read. At most size - 1 characters; the result is the length.
int tag_sprintf(int16_t task, size_t size, char* out, const char* format, const uint32_t* tags, int ntags,
                int mode);
// The message text of the alarm with its variables and argument values (frozen: the four texts).
std::string expand_message(VIEWER_TASK* t, const view_active_rec* a, const view_alarm_rec* d,
                           const AV_FROZEN* frozen);
// One display line by the view's format (at most 255 characters).
std::string format_alarm_line(VIEWER_TASK* t, const char* format, const view_active_rec* a,
                              const view_alarm_rec* d, const view_group_rec* g, const AV_FROZEN* frozen);
// The frozen texts of the active record at index i, or null.
const AV_FROZEN* frozen_of(const VIEWER_TASK* t, size_t i);

// ---- keyword maps (av_keymap.cpp) ----
std::unique_ptr<AV_KEYMAP> keymap_new(int32_t default_value);
int keymap_load(AV_KEYMAP* map, const char* name);
// The value of the text; *found tells whether an entry gave it (else the default value).
int32_t keymap_lookup(const AV_KEYMAP* map, const char* text, bool* found = nullptr);
void keymap_free(std::unique_ptr<AV_KEYMAP>* map);
// Reads one line of a key file: 1 with a keyword and (when *good) its value, 0 for a comment.
int keymap_parse_line(const char* line, std::string* keyword, int32_t* value, bool* good);

// ---- views (av_view.cpp) ----
void build_view(VIEWER_TASK* t, VIEW_REC* v);
void sort_view(VIEWER_TASK* t, VIEW_REC* v);
void update_view(VIEWER_TASK* t, VIEW_REC* v);
void build_group_filter(VIEWER_TASK* t, VIEW_REC* v, const char* text);
void build_area_filter(VIEWER_TASK* t, VIEW_REC* v, const char* text);
void build_frozen_args(VIEWER_TASK* t);
void load_date_templates(VIEWER_TASK* t);
void process_group(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_area(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_status(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_prio(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_update(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_scroll(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_sort(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);
void process_selack(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*);

// The one task of the process (the handlers find it here).
VIEWER_TASK* av_task();
// The view behind a handler's user word (the address of its slot in the view list).
inline VIEW_REC* av_view_of(int16_t nwords, KVDTP_WORD* words) {
  return nwords >= 1 && words ? reinterpret_cast<std::unique_ptr<VIEW_REC>*>(words[0])->get() : nullptr;
}
