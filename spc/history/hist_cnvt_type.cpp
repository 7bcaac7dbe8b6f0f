// The external calculation types of the subgroup rows and the checks a subgroup row must pass
// before it is converted: a type the table knows and that has a calculation, and a size that fits
// the run rows.
#include <cstring>

#include "spccnvt.h"

const CNVT_TYPE cnvt_ext_types[CNVT_NTYPES] = {
    {1, CNVT_KIND_DIMN},  {5, CNVT_KIND_DIMN},  {4, CNVT_KIND_DIMN},  {7, CNVT_KIND_DIMN},  {6, CNVT_KIND_DIMN},
    {9, CNVT_KIND_DIMN},  {8, CNVT_KIND_DIMN},  {-1, CNVT_KIND_NONE}, {13, CNVT_KIND_CHAR}, {-1, CNVT_KIND_NONE},
    {10, CNVT_KIND_DIMN}, {14, CNVT_KIND_CHAR}, {11, CNVT_KIND_CHAR}, {12, CNVT_KIND_CHAR},
};

int cnvt_ext_type(int32_t caltype, int16_t* calc_type, int32_t* kind)
{
  if (caltype < 0 || caltype >= CNVT_NTYPES) return -1;
  const CNVT_TYPE& t = cnvt_ext_types[caltype];
  // Without a calculation the instance lookup would have no calculation id to key on, and the
  // rows would join the instance of another calculation.
  if (t.calc_type < 0) return -1;
  if (calc_type) *calc_type = t.calc_type;
  if (kind) *kind = t.kind;
  return 0;
}

int16_t cnvt_row_size(int32_t begin_id, int32_t end_id)
{
  long long n = static_cast<long long>(end_id) - begin_id + 1;
  return n >= 1 && n <= INT16_MAX ? static_cast<int16_t>(n) : -1;
}

int sub5_collect(void* rec, void* fetch)
{
  CNVT_FETCH* f = static_cast<CNVT_FETCH*>(fetch);
  if (f->count >= f->capacity) {
    f->overflow = 1;
    return 1;
  }
  std::memcpy(static_cast<SUB5_REC*>(f->buffer) + f->count, rec, sizeof(SUB5_REC));
  f->count++;
  return 0;
}
