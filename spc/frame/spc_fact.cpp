// spc_fact.cpp: the control-chart factors: the built-in table of the standard constants for
// subgroups of 2 to 25 observations, the merge of spcfact over it, and the lookups.
#include <cstring>

#include "spcfact.h"
#include "spcmsg.h"

FACT_REC* spc_fact_list = nullptr;

namespace {

constexpr int FACT_TABLE = 700;
constexpr const char* FACT_FILE = "spcfact";
constexpr int FACT_TRACE = 7;  // lookups and dumps trace from this level
constexpr int FIRST_SIZE = 2;
constexpr int NSIZES = 24;     // sizes 2 to 25

struct BUILTIN {
  const char* name;
  double v[NSIZES];
};
// Three decimals (c4 four), each rounded from its definition. D2 of size 9 is d2 + 3 d3 =
// 2.97003 + 3 x 0.80783 = 5.39353, so 5.394.
const BUILTIN kBuiltin[] = {
    {"A2", {1.880, 1.023, 0.729, 0.577, 0.483, 0.419, 0.373, 0.337, 0.308, 0.285, 0.266, 0.249,
            0.235, 0.223, 0.212, 0.203, 0.194, 0.187, 0.180, 0.173, 0.167, 0.162, 0.157, 0.153}},
    {"A3", {2.659, 1.954, 1.628, 1.427, 1.287, 1.182, 1.099, 1.032, 0.975, 0.927, 0.886, 0.850,
            0.817, 0.789, 0.763, 0.739, 0.718, 0.698, 0.680, 0.663, 0.647, 0.633, 0.619, 0.606}},
    {"B3", {0, 0, 0, 0, 0.030, 0.118, 0.185, 0.239, 0.284, 0.321, 0.354, 0.382,
            0.406, 0.428, 0.448, 0.466, 0.482, 0.497, 0.510, 0.523, 0.534, 0.545, 0.555, 0.565}},
    {"B4", {3.267, 2.568, 2.266, 2.089, 1.970, 1.882, 1.815, 1.761, 1.716, 1.679, 1.646, 1.618,
            1.594, 1.572, 1.552, 1.534, 1.518, 1.503, 1.490, 1.477, 1.466, 1.455, 1.445, 1.435}},
    {"c4", {0.7979, 0.8862, 0.9213, 0.9400, 0.9515, 0.9594, 0.9650, 0.9693, 0.9727, 0.9754, 0.9776, 0.9794,
            0.9810, 0.9823, 0.9835, 0.9845, 0.9854, 0.9862, 0.9869, 0.9876, 0.9882, 0.9887, 0.9892, 0.9896}},
    {"d2", {1.128, 1.693, 2.059, 2.326, 2.534, 2.704, 2.847, 2.970, 3.078, 3.173, 3.258, 3.336,
            3.407, 3.472, 3.532, 3.588, 3.640, 3.689, 3.735, 3.778, 3.819, 3.858, 3.895, 3.931}},
    {"d3", {0.853, 0.888, 0.880, 0.864, 0.848, 0.833, 0.820, 0.808, 0.797, 0.787, 0.778, 0.770,
            0.763, 0.756, 0.750, 0.744, 0.739, 0.733, 0.729, 0.724, 0.720, 0.716, 0.712, 0.708}},
    {"D2", {3.686, 4.358, 4.698, 4.918, 5.079, 5.204, 5.307, 5.394, 5.469, 5.535, 5.594, 5.647,
            5.696, 5.740, 5.782, 5.820, 5.856, 5.889, 5.921, 5.951, 5.979, 6.006, 6.032, 6.056}},
    {"D3", {0, 0, 0, 0, 0, 0.076, 0.136, 0.184, 0.223, 0.256, 0.283, 0.307,
            0.328, 0.347, 0.363, 0.378, 0.391, 0.404, 0.415, 0.425, 0.435, 0.443, 0.452, 0.459}},
    {"D4", {3.267, 2.575, 2.282, 2.114, 2.004, 1.924, 1.864, 1.816, 1.777, 1.744, 1.717, 1.693,
            1.672, 1.653, 1.637, 1.622, 1.609, 1.596, 1.585, 1.575, 1.565, 1.557, 1.548, 1.541}},
    {"E2", {2.659, 1.772, 1.457, 1.290, 1.184, 1.109, 1.054, 1.010, 0.975, 0.946, 0.921, 0.899,
            0.881, 0.864, 0.849, 0.836, 0.824, 0.813, 0.803, 0.794, 0.785, 0.778, 0.770, 0.763}},
    {"E3", {3.760, 3.385, 3.256, 3.192, 3.153, 3.127, 3.109, 3.095, 3.084, 3.076, 3.069, 3.063,
            3.058, 3.054, 3.050, 3.047, 3.044, 3.042, 3.040, 3.038, 3.036, 3.034, 3.033, 3.031}},
};

// A copy of a size record appended to the factor: 0, -1 out of memory.
int add_size(FACT_REC* f, const SPCCT_FACTSIZE& rec) {
  FACT_SIZE* s = nullptr;
  if (cfg_new_factsize(&f->sizes, &s) != 0) return -1;
  s->rec = rec;
  return 0;
}

// The factors of the file, read into a list of their own: a failed selection passes over that
// table; a failed allocation or read ends the reading, and the factors read before it stay.
void read_file(KVCM_FILE* h, int n, FACT_REC** read) {
  for (int i = 0; i < n; i++) {
    if (cfg_select_hdr(CFG_SRC_CT, h, i) != 0) continue;
    FACT_REC* f = nullptr;
    if (cfg_new_factor(read, &f) != 0) return;
    // The header is the 20-byte name; the record is zeroed, so the name stays terminated. A
    // factor that could not be read whole is not merged.
    if (cfg_read_hdr(CFG_SRC_CT, h, f->name, sizeof(SPCCT_FACTHDR)) != 0 ||
        cfg_read_recs(CFG_SRC_CT, h, FACT_TABLE, &f->sizes) != 0) {
      cfg_free_factor(read, f);
      return;
    }
  }
}

// Merges the factors read into the task's list: 0, -1 out of memory (the merge ends there).
int merge(FACT_REC** list, const FACT_REC* read) {
  for (const FACT_REC* r = read; r; r = r->next) {
    FACT_REC* f = nullptr;
    if (fact_find(*list, r->name, &f) == 0) {
      for (const FACT_SIZE* s = r->sizes; s; s = s->next) {
        FACT_SIZE* at = nullptr;
        if (fact_find_size(f, s->rec.size, &at) == 0) at->rec.value = s->rec.value;
        else if (add_size(f, s->rec) != 0) return -1;
      }
      continue;
    }
    if (cfg_new_factor(list, &f) != 0) return -1;
    std::memcpy(f->name, r->name, sizeof f->name);
    for (const FACT_SIZE* s = r->sizes; s; s = s->next)
      if (add_size(f, s->rec) != 0) return -1;
  }
  return 0;
}

}  // namespace

void fact_load_builtin(FACT_REC** list) {
  if (!list) return;
  for (const BUILTIN& b : kBuiltin) {
    FACT_REC* f = nullptr;
    if (cfg_new_factor(list, &f) != 0) return;
    std::strncpy(f->name, b.name, sizeof f->name - 1);
    for (int i = 0; i < NSIZES; i++) {
      SPCCT_FACTSIZE rec{};
      rec.value = b.v[i];
      rec.size = int16_t(FIRST_SIZE + i);
      if (add_size(f, rec) != 0) return;
    }
  }
}

void fact_load_ct(FACT_REC** list, TASK_REC* t) {
  if (!list || !t) return;
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, FACT_FILE, t);
  if (n < 0) return;  // no spcfact: the built-in factors serve
  FACT_REC* read = nullptr;
  if (n > 0) {
    read_file(&h, n, &read);
    merge(list, read);
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0)
    spc_report(t, nullptr, spc_msg_fmt(5404, {"CL Calc Factor Def"}), SPC_SEV_WARN);
  fact_free_all(&read);
}

int fact_find(FACT_REC* first, const char* name, FACT_REC** out) {
  if (!name || !out) return -1;
  for (FACT_REC* f = first; f; f = f->next)
    if (std::strncmp(f->name, name, sizeof f->name) == 0) {
      *out = f;
      return 0;
    }
  return -100;
}

int fact_find_size(FACT_REC* f, int32_t size, FACT_SIZE** out) {
  if (!f || !out) return -1;
  for (FACT_SIZE* s = f->sizes; s; s = s->next)
    if (s->rec.size == size) {
      *out = s;
      return 0;
    }
  if (spc_trace_level >= FACT_TRACE)
    spc_trace(spc_text_fmt("**fact_find_size** CL Calc Factor Size=<%d> not found", {size}), FACT_TRACE);
  return -100;
}

int fact_get_value(const char* name, int32_t size, double* out) {
  if (!out) return -1;
  *out = 0.0;
  FACT_REC* f = nullptr;
  if (fact_find(spc_fact_list, name, &f) != 0) {
    if (spc_trace_level >= FACT_TRACE)
      spc_trace(spc_text_fmt("CL Calc Factor %s Not Found ", {name ? name : ""}), FACT_TRACE);
    return -100;
  }
  FACT_SIZE* s = nullptr;
  if (fact_find_size(f, size, &s) != 0) {
    if (spc_trace_level >= FACT_TRACE)
      spc_trace(spc_text_fmt("CL Calc Factor %s, Size = %d NOT FOUND", {name, size}), FACT_TRACE);
    return -100;
  }
  *out = s->rec.value;
  if (spc_trace_level >= FACT_TRACE)
    spc_trace(spc_text_fmt("CL Calc Factor %s Found; Size = %d, Value = %f", {name, size, *out}), FACT_TRACE);
  return 0;
}

void fact_dump(const FACT_REC* first) {
  if (spc_trace_level < FACT_TRACE) return;
  for (const FACT_REC* f = first; f; f = f->next) {
    spc_trace(spc_text_fmt("Factor Name: %s", {f->name}), FACT_TRACE);
    for (const FACT_SIZE* s = f->sizes; s; s = s->next)
      spc_trace(spc_text_fmt("Size: %d\tValue: %f", {s->rec.size, s->rec.value}), FACT_TRACE);
  }
}

void fact_free_all(FACT_REC** list) {
  while (list && *list) cfg_free_factor(list, *list);
}
