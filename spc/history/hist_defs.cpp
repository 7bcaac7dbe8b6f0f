// The constant definitions of the SPC history tables and master tables: fields in table order,
// indexes, and the list the master-table manager builds its bindings from.
#include "spchist.h"

namespace {

constexpr int16_t SI = DBS_FT_SMALLINT, FL = DBS_FT_FLOAT, CH = DBS_FT_CHAR, IN = DBS_FT_INT;

// The length comes last here but second in DBS_FIELD, so that numeric columns can leave it out.
DBS_FIELD f(int16_t type, const char* name, int16_t length = 0) { return DBS_FIELD{type, length, name, 0}; }
// The index keeps a pointer to the array of positions, which must therefore outlive it. n is not
// checked against the array and has to be changed with it.
DBS_INDEX x(const char* suffix, int16_t n, const int16_t* fields, int16_t flags = 0)
{
  return DBS_INDEX{suffix, n, fields, flags, 0};
}

// Transactions.
DBS_FIELD ditr_f[] = {f(SI, "SPC_ID"), f(SI, "SUB_ID"), f(SI, "DIMN_ID"), f(IN, "DIMN_TRAN"), f(SI, "DIMN_SEQ"),
                      f(IN, "DIMN_TIME"), f(SI, "DIMN_QTY"), f(FL, "DIMN_VAL"), f(SI, "DIMN_FLAGS")};
// SPC_ID, SUB_ID, the id, transaction, sequence and time stand at the same positions as in ditr_f.
// Both tables use tran_x, so moving one of these columns means moving it in both.
DBS_FIELD chtr_f[] = {f(SI, "SPC_ID"), f(SI, "SUB_ID"), f(SI, "CHAR_ID"), f(IN, "CHAR_TRAN"), f(SI, "CHAR_SEQ"),
                      f(IN, "CHAR_TIME"), f(SI, "CHAR_QTY"), f(SI, "CHAR_FAIL"), f(IN, "CHAR_DEF"),
                      f(SI, "CHAR_FLAGS")};
// Index columns are zero-based positions in the field list: 3, 0, 1, 2 is transaction, location,
// subgroup, then dimension or characteristic. Inserting a field ahead of them shifts what the
// index covers.
const int16_t tran_x1[] = {3, 0, 1, 2};
// The same key led by the time at position 5, for access by time instead of transaction.
const int16_t tran_x2[] = {5, 0, 1, 2};
DBS_INDEX tran_x[] = {x("1", 4, tran_x1), x("2", 4, tran_x2)};

// Calculation runs, instances, monitor results, notes, rule history.
DBS_FIELD catr_f[] = {f(IN, "CALC_INST"), f(IN, "CALC_TRAN"), f(IN, "FIRST_TRAN"),
                      f(IN, "LAST_TRAN"), f(IN, "CALC_HIST"), f(SI, "CALC_SIZE")};
// motr_f and antr_f also begin with CALC_INST and CALC_TRAN, which lets them share catr_x.
const int16_t inst_tran[] = {0, 1};
DBS_INDEX catr_x[] = {x("1", 2, inst_tran)};
DBS_FIELD cain_f[] = {f(IN, "CALC_INST"), f(SI, "SPC_ID"), f(SI, "SUB_ID"), f(SI, "CALC_ID"),
                      f(SI, "DORC_ID"), f(IN, "LAST_CLC"), f(SI, "CALC_STAT")};
const int16_t cain_x1[] = {0};
// SPC_ID, SUB_ID, CALC_ID and DORC_ID together are unique: a calculation has one instance for each
// subgroup of a location and each dimension or characteristic.
const int16_t cain_x2[] = {1, 2, 3, 4};
DBS_INDEX cain_x[] = {x("1", 1, cain_x1, DBS_NDX_UNIQUE), x("2", 4, cain_x2, DBS_NDX_UNIQUE)};
DBS_FIELD motr_f[] = {f(IN, "CALC_INST"), f(IN, "CALC_TRAN"), f(SI, "MASK_NUM"), f(IN, "VIO_MASK")};
// CALC_NOTE has room for exactly the 56 characters that cnvt_note_text builds from three texts of
// 18 and two semicolons.
DBS_FIELD antr_f[] = {f(IN, "CALC_INST"), f(IN, "CALC_TRAN"), f(SI, "CODE_ID"),
                      f(SI, "CLASS_ID"), f(SI, "ASSIGNABLE"), f(CH, "CALC_NOTE", 56)};
DBS_FIELD ruhi_f[] = {f(IN, "CALC_INST"), f(IN, "RULE_HIST"), f(SI, "RULE_ID"), f(SI, "RULE_PRIO"),
                      f(SI, "RULE_FILT")};

// Calculation history: the OFFSET names are writable, since the task may rename the column.
char mehi_offset[8] = "OFFSET";
// Separate from mehi_offset, so renaming the column in one table leaves the other alone. A new
// name may have at most seven characters plus the terminator.
char inhi_offset[8] = "OFFSET";
DBS_FIELD mehi_f[] = {f(IN, "CALC_INST"), f(IN, "CALC_HIST"), f(SI, "PLAN_ID"), f(IN, "RULE_HIST"),
                      f(FL, "LSL"), f(FL, "USL"), f(FL, "NOMINAL"), f(FL, "LCL"), f(FL, "UCL"), f(FL, "CENTER"),
                      f(FL, mehi_offset), f(FL, "SCALE"), f(FL, "CONSTANT"), f(IN, "FLAGS")};
// Without LSL, USL and NOMINAL the later columns sit three places earlier than in mehi_f: CENTER
// is 6 here and 9 there. Positions of one table cannot be used for the other.
DBS_FIELD inhi_f[] = {f(IN, "CALC_INST"), f(IN, "CALC_HIST"), f(SI, "PLAN_ID"), f(IN, "RULE_HIST"),
                      f(FL, "LCL"), f(FL, "UCL"), f(FL, "CENTER"), f(FL, inhi_offset), f(FL, "SCALE"),
                      f(FL, "CONSTANT"), f(IN, "FLAGS")};
const int16_t inst_hist[] = {0, 1};
// Unique, so an instance holds each CALC_HIST number once.
DBS_INDEX hist_x[] = {x("1", 2, inst_hist, DBS_NDX_UNIQUE)};
const int16_t inst_rule[] = {0, 1};
// Not unique, unlike hist_x: one RULE_HIST of an instance can span several rows, one for each
// RULE_ID.
DBS_INDEX ruhi_x[] = {x("1", 2, inst_rule)};

// Cause codes and subgroup status. ASSIGNABLE carries a text length that smallints do not use.
DBS_FIELD exca_f[] = {f(CH, "CLASS_NAME", 16), f(CH, "CODE_NAME", 16), f(CH, "CODE_DESC", 60),
                      f(SI, "ASSIGNABLE", 3)};
const int16_t exca_x1[] = {0, 1};
DBS_INDEX exca_x[] = {x("1", 2, exca_x1)};
DBS_FIELD apst_f[] = {f(SI, "LOC_ID"), f(SI, "SUB_ID"), f(IN, "LAST_TRAN"), f(SI, "STATUS"), f(SI, "SAMPLE_FLG")};
const int16_t apst_x1[] = {0, 1};
// Unique on location and subgroup, so a second status row for the same subgroup violates the
// index.
DBS_INDEX apst_x[] = {x("_LOC_NDX", 2, apst_x1, DBS_NDX_UNIQUE)};

// Takes both counts from the array types, so a field or index added to an array is counted without
// further edits.
template <size_t NF, size_t NX>
DBS_TBLDEF def(DBS_FIELD (&fields)[NF], DBS_INDEX (&idx)[NX])
{
  return DBS_TBLDEF{int16_t(NF), int16_t(NX), fields, idx, 0};
}

// Each definition points to its arrays, and several share an index array: changing catr_x affects
// the run, monitor and note tables together.
DBS_TBLDEF ditr_d = def(ditr_f, tran_x), chtr_d = def(chtr_f, tran_x), catr_d = def(catr_f, catr_x),
           cain_d = def(cain_f, cain_x), motr_d = def(motr_f, catr_x), antr_d = def(antr_f, catr_x),
           mehi_d = def(mehi_f, hist_x), inhi_d = def(inhi_f, hist_x), ruhi_d = def(ruhi_f, ruhi_x),
           exca_d = def(exca_f, exca_x), apst_d = def(apst_f, apst_x);

// Master tables: an id and a name, a unique index on the id.
const int16_t mst_x1[] = {0};
// Shared by the eight master tables. Just the id is unique here; the index does not stop two ids
// from having the same name.
DBS_INDEX mst_x[] = {x("1", 1, mst_x1, DBS_NDX_UNIQUE)};
DBS_FIELD char_mf[] = {f(SI, "CHAR_ID"), f(CH, "CHAR_NAME", 16)};
DBS_FIELD dimn_mf[] = {f(SI, "DIMN_ID"), f(CH, "DIMN_NAME", 16)};
// Subgroup names get 42 characters, where the other master tables allow 16.
DBS_FIELD sub_mf[] = {f(SI, "SUB_ID"), f(CH, "SUB_NAME", 42)};
DBS_FIELD loc_mf[] = {f(SI, "LOC_ID"), f(CH, "LOC_NAME", 16)};
DBS_FIELD plan_mf[] = {f(SI, "PLAN_ID"), f(CH, "PLAN_NAME", 16)};
DBS_FIELD rule_mf[] = {f(SI, "RULE_ID"), f(CH, "RULE_NAME", 16)};
DBS_FIELD code_mf[] = {f(SI, "CODE_ID"), f(CH, "CODE_NAME", 16)};
DBS_FIELD class_mf[] = {f(SI, "CLASS_ID"), f(CH, "CLASS_NAME", 16)};
DBS_TBLDEF char_md = def(char_mf, mst_x), dimn_md = def(dimn_mf, mst_x), sub_md = def(sub_mf, mst_x),
           loc_md = def(loc_mf, mst_x), plan_md = def(plan_mf, mst_x), rule_md = def(rule_mf, mst_x),
           code_md = def(code_mf, mst_x), class_md = def(class_mf, mst_x);

}  // namespace

// Entries are found by position, as in hist[HT_DIMN_TRAN], so their order must follow the HT_
// constants. An entry left out would shift those behind it and leave a null definition at the end.
// The MEAS_ and INSP_ tables share definitions except for the history tables, whose columns
// differ.
const SPC_TABLE spc_hist_tables[HT_COUNT] = {
    {"DIMN_TRAN", &ditr_d, 100}, {"CHAR_TRAN", &chtr_d, 100}, {"MEAS_TRAN", &catr_d, 100},
    {"INSP_TRAN", &catr_d, 100}, {"MEAS_INST", &cain_d, 100}, {"INSP_INST", &cain_d, 100},
    {"MEAS_MNTR", &motr_d, 100}, {"INSP_MNTR", &motr_d, 100}, {"MEAS_NOTE", &antr_d, 100},
    {"INSP_NOTE", &antr_d, 100}, {"MEAS_HIST", &mehi_d, 100}, {"INSP_HIST", &inhi_d, 100},
    {"MEAS_RULE", &ruhi_d, 100}, {"INSP_RULE", &ruhi_d, 100}, {"CAUSE_CODE", &exca_d, 1},
    {"SUBG_STAT", &apst_d, 100},
};

// The order must follow the MT_ constants in the same way; a swapped pair would put names into the
// wrong master table without a compile error.
const SPC_TABLE spc_master_tables[MT_COUNT] = {
    {"CHAR_MST", &char_md, 0}, {"DIMN_MST", &dimn_md, 0}, {"SUB_MST", &sub_md, 0},   {"LOC_MST", &loc_md, 0},
    {"PLAN_MST", &plan_md, 0}, {"RULE_MST", &rule_md, 0}, {"CODE_MST", &code_md, 0}, {"CLASS_MST", &class_md, 0},
};
