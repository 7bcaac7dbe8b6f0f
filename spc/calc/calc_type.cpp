// calc_type.cpp: the properties of the calculation types, and the checks and setters of a
// calculation's constant, points and subgroup size with their fallbacks.
#include <cstring>

#include "spccalc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"

namespace {

// The largest size a stored run can describe: CALC_SIZE and the last stored size are 16-bit.
constexpr int32_t CALC_SIZE_MAX = 32767;

bool known(int16_t type) { return type >= 1 && type <= CALC_TYPE_MAX; }

bool is_char_type(int16_t t) {
  return t == CALC_C || t == CALC_U || t == CALC_NP || t == CALC_P || t == CALC_PARETO || t == CALC_PARETO_DEFECTS;
}

// The moving, whole-range and capability types: computed over the last `size` values.
bool is_moving(int16_t t) {
  switch (t) {
    case CALC_MOVAVG: case CALC_MOVRNG: case CALC_EWMA: case CALC_CP: case CALC_CPK: case CALC_HIST:
    case CALC_PARETO: case CALC_PARETO_DEFECTS:
      return true;
    default:
      return false;
  }
}

void report(SPC_REC* obj, const char* text) {
  spc_report(obj->task, &obj->msg_tag, text, SPC_SEV_WARN);
}

}  // namespace

// The key is left untouched when the result is CALC_DORC_NONE, so a caller that prints it must
// initialise it, as calc_set_size does. A longer keyword is cut to size - 1 characters and always
// terminated.
int16_t calc_type_dorc(int16_t type, char* key, uint16_t size) {
  int16_t kind;
  if (!known(type) || type == CALC_PBAR) kind = CALC_DORC_NONE;
  else if (type == CALC_POINTSBAR) kind = CALC_DORC_PBAR;
  else kind = is_char_type(type) ? CALC_DORC_CHAR : CALC_DORC_DIMN;
  if (key && size > 0 && kind != CALC_DORC_NONE) {
    char k[KMAP_KEY_SIZE + 1] = {};
    kmap_get_key(&kmap_calc_type, type, k, KMAP_KEY_SIZE);
    std::strncpy(key, k, size - 1);
    key[size - 1] = '\0';
  }
  return kind;
}

// Gives three answers: 0 for a moving type, 1 for a subgrouped one and CALC_NOT_SUBGROUPED for the
// rest. Callers that test against 0 therefore single out the moving types.
int32_t calc_is_subgrouped(int16_t type) {
  if (!known(type) || type == CALC_POINTSBAR || type == CALC_PBAR) return CALC_NOT_SUBGROUPED;
  return is_moving(type) ? 0 : 1;
}

// These moving types wait for a full window in calc_add_tran; the other moving types give a point
// from the first transaction on.
int32_t calc_full_windows(int16_t type) {
  switch (type) {
    case CALC_MOVAVG: case CALC_MOVRNG: case CALC_CP: case CALC_CPK: return 1;
    default: return 0;
  }
}

int calc_check_cnst(const CALC_REC* c, double constant) {
  if (!c) return 0;
  switch (c->type) {
    case CALC_SPLIT: return constant >= 0.0;
    case CALC_EWMA: return constant >= 0.0 && constant <= 1.0;
    // The bound itself is refused: 1.0 fails and 1.5 passes.
    case CALC_CP: case CALC_CPK: return constant > 1.0;
    default: return constant == 0.0;
  }
}

int calc_check_size(const CALC_REC* c, int32_t size) {
  if (!c) return 0;
  if (size > CALC_SIZE_MAX) return 0;
  if (c->type == CALC_INDIV) return size == 1;
  // Size 0 means no fixed subgroup size. Only these two types accept it, and calc_set_size then
  // makes the calculation manual.
  if (size == 0) return c->type == CALC_U || c->type == CALC_P;
  return size > 0;
}

int calc_check_pnts(const CALC_REC* c, int32_t points) { return c && points >= 0; }

int calc_set_cnst(SPC_REC* obj, CALC_REC* c, double constant) {
  if (!obj || !c) return 0;
  if (calc_check_cnst(c, constant)) {
    c->constant = constant;
    return 1;
  }
  report(obj, spc_msg_fmt(7342, {obj->app_name[0] ? obj->app_name : obj->chart}));
  // A refused value leaves a valid old one in place: CALC_EWMA at 0.2 given 1.5 stays at 0.2. Only
  // an old value that fails too is replaced: CALC_CP at 0 given 0.5 becomes 3.0.
  if (!calc_check_cnst(c, c->constant)) c->constant = (c->type == CALC_CP || c->type == CALC_CPK) ? 3.0 : 0.0;
  return 0;
}

int calc_set_pnts(SPC_REC* obj, CALC_REC* c, int32_t points) {
  if (!obj || !c) return 0;
  if (calc_check_pnts(c, points)) {
    c->points = points;
    return 1;
  }
  report(obj, spc_msg_fmt(7343, {obj->app_name[0] ? obj->app_name : obj->chart}));
  if (!calc_check_pnts(c, c->points)) c->points = 0;
  return 0;
}

int calc_set_size(SPC_REC* obj, CALC_REC* c, int32_t size) {
  if (!obj || !c) return 0;
  int taken = 1;
  if (!calc_check_size(c, size)) {
    char key[17] = {};  // the type's keyword, at most 16 characters
    calc_type_dorc(c->type, key, sizeof key);
    report(obj, spc_msg_fmt(7341, {key}));
    // A refused size falls back to the current one if that is valid, otherwise to a default: 40000
    // on a size of 10 keeps 10, and -1 on an invalid size gives 5, or 1 for CALC_INDIV. The steps
    // below run with the fallback as well, so flags and group always match the size stored.
    size = calc_check_size(c, c->size) ? c->size : (c->type == CALC_INDIV ? 1 : 5);
    taken = 0;
  }
  // A manual calculation is passed over by the runs in calc_add_tran; its window still fills until
  // calc_now closes it.
  if (size == 0) c->flags |= CALC_MANUAL;
  else c->flags &= static_cast<uint8_t>(~CALC_MANUAL);
  if (calc_is_subgrouped(c->type) != 0 && c->type != CALC_INDIV && c->group_head) c->flags |= CALC_GROUPED;
  else c->flags &= static_cast<uint8_t>(~CALC_GROUPED);
  c->size = size;
  if (c->flags & CALC_GROUPED) {
    // A group shares one size. A member that cannot take it drops out of the grouped run and keeps
    // its own size: size 0 set on a CALC_U calculation ungrouped every member that is neither
    // CALC_U nor CALC_P.
    for (CALC_REC* m = c->group_head; m; m = m->group_next) {
      if (m == c) continue;
      if (calc_is_subgrouped(m->type) != 0 && calc_check_size(m, size)) {
        m->flags |= CALC_GROUPED;
        m->size = size;
      } else {
        m->flags &= static_cast<uint8_t>(~CALC_GROUPED);
      }
    }
  }
  return taken;
}
