// edit_rec.cpp: the records of a chart's raw-data display: the raw-data control and its rows,
// created with every tag unbound and freed with their aux columns.
#include <cstdlib>
#include <initializer_list>

#include "calc_list.h"
#include "spcedit.h"

int edit_new_datarow(DATA_ROW** list, DATA_ROW** out) {
  DATA_ROW* r = nullptr;
  if (calc_list::create(list, &r) != 0) return -1;
  for (uint32_t* t : {&r->value_tag, &r->name_tag, &r->time_tag, &r->qty_tag, &r->tran_tag, &r->auxpage_tag})
    *t = RTDB_UNBOUND;
  *out = r;
  return 0;
}

int edit_new_datactrl(DATA_CTRL** list, DATA_CTRL** out) {
  DATA_CTRL* d = nullptr;
  if (calc_list::create(list, &d) != 0) return -1;
  for (uint32_t* t : {&d->value_tag, &d->lsl_tag, &d->usl_tag, &d->nominal_tag, &d->lcl_tag, &d->ucl_tag,
                      &d->centre_tag, &d->count_tag, &d->time_tag, &d->page_tag, &d->rule_tag, &d->rscroll_tag,
                      &d->cause_tag, &d->comment_tag})
    *t = RTDB_UNBOUND;
  rtdb_init_ref(&d->class_tag, d->cls, KV_MESSAGE, sizeof d->cls - 1, 11038);
  *out = d;
  return 0;
}

void edit_free_datarow(DATA_ROW** list, DATA_ROW* row) {
  if (!calc_list::unlink(list, row)) return;
  // A column's aux value belongs to the transaction value it shows.
  for (AUX_TAG_REC* a = row->aux; a; a = a->next) a->aux = nullptr;
  aux_free_tag_list(&row->aux);
  std::free(row);
}

void edit_free_datactrl(DATA_CTRL** list, DATA_CTRL* d) {
  if (!calc_list::unlink(list, d)) return;
  while (d->data_rows) edit_free_datarow(&d->data_rows, d->data_rows);
  std::free(d);
}
