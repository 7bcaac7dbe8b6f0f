// Aux data at collection and set-up, from a task of the test process with a peer task writing
// its tags: the aux tags of a collect tag set read by the type of the definition they name, and
// the aux definitions loaded from spcudaux by Dtp_Create.
#include "spcaux.h"
#include "spcdtp.h"
#include "spchist.h"
#include "spckit_cfg.h"
#include "spckit.h"
#include "spcobj.h"

namespace aux_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const uint32_t MSG0 = tag(T_MSG, 0), MSG1 = tag(T_MSG, 1), MSG2 = tag(T_MSG, 2), MSG3 = tag(T_MSG, 3),
               LNG = tag(T_LNG, 0), FLT = tag(T_FLT, 0), ANA = tag(T_ANA, 0);

class Aux : public ::testing::Test {
 protected:
  void SetUp() override
  {
    spc_trace_open(t.get(), SPC_SEV_WARN);
    o.task = t.get();
    o.msg_tag = RTDB_UNBOUND;
  }
  void TearDown() override
  {
    aux_free_values(&values);
    aux_free_tag_list(&tags);
  }
  void def(const char* name, int type, int length = 0)
  {
    AUX_DEF* d = nullptr;
    ASSERT_EQ(aux_new_def(&t.get()->aux_defs, &d), 0);
    std::snprintf(d->name, sizeof d->name, "%s", name);
    d->type = int16_t(type);
    d->length = int16_t(length);
  }
  // An aux collect tag record: each part from its tag when one is given, else the text.
  void aux_tag(uint32_t name_tag, const char* name, uint32_t value_tag, const char* value = "")
  {
    AUX_TAG_REC* r = nullptr;
    ASSERT_EQ(aux_new_tags(&tags, &r), 0);
    r->name.tag = name_tag;
    r->value.tag = value_tag;
    std::snprintf(r->name_text, sizeof r->name_text, "%s", name);
    std::snprintf(r->value_text, sizeof r->value_text, "%s", value);
  }
  std::string list()
  {
    std::string out;
    for (AUX_VAL_REC* a = values; a; a = a->next) {
      out += std::string(a->def->name) + "=";
      switch (a->def->type) {
        case 2: out += std::to_string(a->value.f); break;
        case 3: out += a->value.text; break;
        case 4: out += std::to_string(a->value.i32); break;
        default: out += std::to_string(a->value.i16); break;
      }
      out += " ";
    }
    return out;
  }

  Plant p;
  SpcTask t{p};
  SPC_REC o{};
  AUX_TAG_REC* tags = nullptr;
  AUX_VAL_REC* values = nullptr;
};

}  // namespace

TEST_F(Aux, TagsReadByTheTypeOfTheDefinitionTheyName)
{
  ASSERT_TRUE(p.ok());
  def("operator", 3, 8);
  def("batch", 4);
  def("weight", 2);
  def("shift", 1);
  def("shown", 0);
  ASSERT_EQ(p.write_text(MSG0, "Operator"), 0);
  ASSERT_EQ(p.write_text(MSG1, "ABCDEFGHIJ"), 0);
  ASSERT_EQ(p.write_text(MSG2, "SHIFT"), 0);
  ASSERT_EQ(p.write_text(MSG3, ""), 0);
  ASSERT_EQ(p.write_int(LNG, 70000), 0);
  ASSERT_EQ(p.write_dbl(FLT, 0.0), 0);
  ASSERT_EQ(p.write_int(ANA, 5), 0);

  aux_tag(MSG0, "", MSG1);                      // a text of ten characters for a length of 8
  aux_tag(RTDB_UNBOUND, "batch", LNG);          // the configured name
  aux_tag(RTDB_UNBOUND, "nosuch", LNG);         // no such definition: reported, the rest read
  aux_tag(RTDB_UNBOUND, "weight", FLT);         // 0: no aux value
  aux_tag(MSG2, "", RTDB_UNBOUND, "40000");     // the configured value, clamped to 16 bits
  aux_tag(RTDB_UNBOUND, "", LNG);               // no name: skipped without a report
  aux_tag(RTDB_UNBOUND, "shown", ANA);          // type 0 is read like type 1
  aux_tag(RTDB_UNBOUND, "operator", MSG3);      // an empty text: no aux value
  EXPECT_EQ(aux_read_tags(&o, tags, &values), 0);
  EXPECT_EQ(list(), "operator=ABCDEFGH batch=70000 shift=32767 shown=5 ");
  std::string tr = p.trace("sd");
  EXPECT_TRUE(has(tr, "WARN:\t\tNo aux definition is named nosuch")) << tr;
  EXPECT_EQ(tr.find("No aux definition is named", tr.find("nosuch")), std::string::npos) << tr;

  // Refused arguments, and a definition of a type outside 0 to 4.
  EXPECT_EQ(aux_read_tags(nullptr, tags, &values), -1);
  EXPECT_EQ(aux_read_tags(&o, tags, nullptr), -1);
  EXPECT_EQ(aux_read_tags(&o, nullptr, &values), 0);
  AUX_DEF odd{};
  odd.type = 7;
  EXPECT_EQ(aux_read_value(&o, &odd, &tags->value, &values), -1);
  EXPECT_EQ(aux_read_value(&o, nullptr, &tags->value, &values), -1);
  // A value tag that cannot be read gives the read's result and adds nothing.
  AUX_DEF* batch = nullptr;
  ASSERT_EQ(aux_find_def(t.get()->aux_defs, &batch, "BATCH"), 0);
  TAG_REF missing;
  char text[9] = "";
  rtdb_init_ref(&missing, text, KV_MESSAGE, 8, 11010);
  missing.tag = tag(50, 0);
  EXPECT_EQ(aux_read_value(&o, batch, &missing, &values), -1);
  EXPECT_EQ(list(), "operator=ABCDEFGH batch=70000 shift=32767 shown=5 ");
}

TEST_F(Aux, RecordsAndDefinitionsComeAndGo)
{
  AUX_TAG_REC* a = nullptr;
  AUX_TAG_REC* b = nullptr;
  ASSERT_EQ(aux_new_tags(&tags, &a), 0);
  ASSERT_EQ(aux_new_tags(&tags, &b), 0);
  EXPECT_EQ(tags, a);
  EXPECT_EQ(a->next, b);
  EXPECT_FALSE(rtdb_bound(a->name.tag));
  EXPECT_EQ(a->name.len, 16);
  EXPECT_EQ(a->value.len, 48);
  EXPECT_EQ(aux_new_tags(&tags, nullptr), -1);
  aux_free_tags(&tags, nullptr);
  aux_free_tags(&tags, a);
  EXPECT_EQ(tags, b);

  AUX_DEF* list = nullptr;
  AUX_DEF* d[3];
  for (AUX_DEF*& x : d)
    ASSERT_EQ(aux_new_def(&list, &x), 0);
  EXPECT_EQ(d[0]->column, -1);
  EXPECT_EQ(list, d[0]);
  EXPECT_EQ(d[1]->next, d[2]);
  aux_free_def(&list, d[1]);
  EXPECT_EQ(d[0]->next, d[2]);
  AUX_DEF* none = nullptr;
  aux_free_def(&none, d[0]);  // an empty list: nothing
  aux_free_defs(&list);
  EXPECT_EQ(list, nullptr);
}

namespace {

SPCCT_AUXDEF auxdef(const char* name, const char* column, int len, int type)
{
  SPCCT_AUXDEF a = rec<SPCCT_AUXDEF>();
  set(a.name, name);
  set(a.column, column);
  a.len = int16_t(len);
  a.type = int16_t(type);
  return a;
}

std::string defs_text(const AUX_DEF* d)
{
  std::string out;
  for (; d; d = d->next)
    out += std::string(d->name) + "/" + d->col_name + "/" + std::to_string(d->length) + "/" + std::to_string(d->type) +
           "/" + std::to_string(d->status) + "/" + std::to_string(d->column) + " ";
  return out;
}

}  // namespace

TEST_F(Aux, DefinitionsLoadedFromSpcudaux)
{
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  SPCCT_AUXSYNC sync = rec<SPCCT_AUXSYNC>();
  set(sync.session, "HIST");
  // A negative text length becomes 0, which no text can have: invalid and reported.
  p.write_spc(spcudaux({auxdef("Operator", "OPER", 8, 3), auxdef("memo", "", -3, 3), auxdef("weight", "WT", 0, 2),
                        auxdef("ABCDEFGHIJKLMNOPQ", "RSTUVWXYZ0123456X", 4, 4)},
                       {sync}),
              "spcudaux");
  EXPECT_EQ(aux_defs_load(&task->aux_defs, task), 0);
  EXPECT_EQ(defs_text(task->aux_defs), "Operator/OPER/8/3/0/-1 memo//0/3/-5/-1 weight/WT/0/2/0/-1 "
                                       "ABCDEFGHIJKLMNOP/RSTUVWXYZ0123456/4/4/0/-1 ");
  EXPECT_TRUE(has(p.trace("sd"), "WARN:\t\tThe aux definition memo is not valid (status -5)")) << p.trace("sd");
  aux_free_defs(&task->aux_defs);

  // The id-300 tables not all first: the table at a position below their count that is not a
  // definition fails the header read, and the load stops there with what it read.
  ctgen::CtFile f(0x300);
  cfgw::table(f, 300, "Operator", auxdef("Operator", "OPER", 8, 3));
  cfgw::table(f, 301, "HIST", sync);
  cfgw::table(f, 300, "batch", auxdef("batch", "", 0, 4));
  p.write_spc(f, "spcudaux");
  EXPECT_EQ(aux_defs_load(&task->aux_defs, task), -1);
  EXPECT_EQ(defs_text(task->aux_defs), "Operator/OPER/8/3/0/-1 ");
  EXPECT_TRUE(has(p.trace("sd"), "WARN:\t\tAux definition HIST: Not Cfg")) << p.trace("sd");
  aux_free_defs(&task->aux_defs);

  // No definition at all: an empty list.
  AUX_DEF* d = nullptr;
  aux_new_def(&task->aux_defs, &d);
  p.write_spc(spcudaux({}, {sync}), "spcudaux");
  EXPECT_EQ(aux_defs_load(&task->aux_defs, task), 0);
  EXPECT_EQ(task->aux_defs, nullptr);
  // No file: reported, -1.
  std::filesystem::remove(p.dir() + "/ct/spcudaux.ct");
  EXPECT_EQ(aux_defs_load(&task->aux_defs, task), -1);
  EXPECT_EQ(aux_defs_load(nullptr, task), -1);
  EXPECT_EQ(aux_defs_load(&task->aux_defs, nullptr), -1);
}

TEST_F(Aux, TheSetUpLoadsTheDefinitionsAndTheShutDownFreesThem)
{
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  p.write_spc(spcudaux({auxdef("Operator", "OPER", 8, 3), auxdef("batch", "", 0, 4)}), "spcudaux");
  EXPECT_GE(Dtp_Create(task), 0);
  EXPECT_EQ(defs_text(task->aux_defs), "Operator/OPER/8/3/0/-1 batch//0/4/0/-1 ");
  EXPECT_EQ(Dtp_Destroy(task), 0);
  EXPECT_EQ(task->aux_defs, nullptr);
}

}  // namespace aux_test
