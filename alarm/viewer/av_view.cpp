// The view operations as far as the task frame and the exchange with the logger use them so far:
// a view's alarm list holds every active alarm that has a definition, in the order of the active
// list; the filters, the sort methods, the writing of the lines, the alarm texts and the contents
// of the keyword maps are not applied yet (the tag handlers take their changes and do nothing).
#include <cstring>

#include "alertpane.h"
#include "kvmsg.h"

void build_view(VIEWER_TASK* t, VIEW_REC* v) {
  task_log(t, 1, "Building View %s", v->name);
  v->flags &= uint8_t(~AV_REBUILD);
  v->alarms.clear();
  for (uint32_t i = 0; i < t->active.size(); i++)
    if (t->active[i].bind < t->defs.size()) v->alarms.push_back(i);
}

void sort_view(VIEWER_TASK*, VIEW_REC* v) { v->flags &= uint8_t(~AV_SORT); }
void update_view(VIEWER_TASK*, VIEW_REC* v) { v->flags &= uint8_t(~AV_LINES); }

void build_group_filter(VIEWER_TASK*, VIEW_REC* v, const char*) {
  v->group_filter.clear();
  v->group_count = -1;
}

void build_area_filter(VIEWER_TASK*, VIEW_REC* v, const char*) {
  v->area_filter.clear();
  v->area_count = -1;
}

void process_group(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_area(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_status(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_prio(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_update(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_scroll(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_sort(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void process_selack(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
