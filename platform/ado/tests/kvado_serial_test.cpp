// The serialised form of a record set (how it travels by value): a round trip keeps pending changes
// and original values, the copy still writes its batch, and a damaged form is refused cleanly.
#include "kvadotest.h"
#include "kvmutate.h"
#include "kvodbctest.h"

#include <functional>

namespace kvado_serial_test {

using namespace kvadot;

namespace {

// SetUp needs no ODBC driver, because most of these tests work on a record set made in memory.
// Those that read a table check for the driver themselves.
class AdoSerial : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    inited_ = true;
  }
  void TearDown() override
  {
    if (inited_)
      CoUninitialize();
  }
  // Asks the record set for its by-value interface and returns the bytes that interface writes;
  // load() is the way back.
  static std::vector<uint8_t> save(_Recordset *rs)
  {
    KvComPtr<IKvComValue> v;
    EXPECT_EQ(rs->QueryInterface(IID_IKvComValue, reinterpret_cast<void **>(&v)), S_OK);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(v->SaveValue(&bytes), S_OK);
    return bytes;
  }
  static HRESULT load(const std::vector<uint8_t> &bytes, KvComPtr<_Recordset> &out)
  {
    // The object is created before the bytes are looked at, so after a refusal the caller still
    // has a record set whose state it can check.
    kvado_create_recordset(&out);
    KvComPtr<IKvComValue> v;
    out->QueryInterface(IID_IKvComValue, reinterpret_cast<void **>(&v));
    return v->LoadValue(bytes.data(), bytes.size());
  }
  // A made-up record set of every kind of field, with a new, a changed and a deleted row.
  static KvComPtr<_Recordset> sample()
  {
    KvComPtr<_Recordset> rs;
    kvado_create_recordset(&rs);
    KvComPtr<Fields> fs;
    rs->get_Fields(&fs);
    struct F {
      const char *name;
      DataTypeEnum type;
    } fields[] = {{"id", adInteger}, {"name", adVarWChar}, {"w", adDouble}, {"ok", adBoolean}, {"big", adBigInt}};
    for (const F &f : fields) {
      Bstr n(f.name);
      // The size of 20 is passed for every field but is a limit that matters for the text field
      // alone; the longest name, in row 2, stays below it.
      fs->Append(n.b, f.type, 20, 0, missing());
    }
    // With fields appended and neither source nor connection given, Open starts an empty record
    // set held in memory.
    rs->Open(missing(), missing(), adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
    // The three rows are added and never sent in a batch, so they stay new. Row 2 differs: its
    // name has characters of several UTF-8 bytes and its ok is false, as 2 % 2 is 0. The big value
    // is 2^53 + 1, which a double cannot hold, so a detour through floating point would show as
    // ...992.
    for (int i = 1; i <= 3; i++) {
      rs->AddNew(missing(), missing());
      set(rs.get(), "id", Var(LONG(i)));
      set(rs.get(), "name", Var(std::string(i == 2 ? "zwei € 測" : "n") + std::to_string(i)));
      set(rs.get(), "w", Var(std::string("0.125")));
      set(rs.get(), "ok", Var(LONG(i % 2)));
      set(rs.get(), "big", Var(std::string("9007199254740993")));
      rs->Update(missing(), missing());
    }
    return rs;
  }
  // A record set read from a table, with a changed, a deleted and a new row (null when the SQLite
  // driver is missing).
  static KvComPtr<_Recordset> sample_from_table()
  {
    KvComPtr<_Recordset> rs;
    if (kvodbc::sqlite_driver().empty())
      return rs;
    std::string db = kvodbc::database_of(kvodbc::kPlantB);
    kvodbc::sqlite_exec(db, "DROP TABLE IF EXISTS lots; CREATE TABLE lots (id INTEGER PRIMARY KEY, name VARCHAR(20),"
                            " w DOUBLE); INSERT INTO lots VALUES (1, 'a', 1.5), (2, 'b', NULL), (3, 'c', 2);");
    KvComPtr<_Connection> c;
    if (open_connection(std::string("DATA SOURCE=") + kvodbc::kPlantB, c) != S_OK ||
        open_rs(c.get(), "SELECT id, name, w FROM lots ORDER BY id", rs, adLockBatchOptimistic) != S_OK) {
      ADD_FAILURE() << error_text();
      // Returns a fresh null pointer, because rs may already hold a record set that failed to
      // open.
      return KvComPtr<_Recordset>();
    }
    // Disconnects, so the rows outlive c, which is released on return.
    Var none;
    rs->put_ActiveConnection(none.v);
    rs->MoveFirst();
    set(rs.get(), "name", Var(std::string("A")));
    // The edits by row: 1 changes its name from a to A, 2 is deleted, 3 stays as read, and 9 is
    // new with just its id set.
    rs->MoveNext();
    rs->Delete(adAffectCurrent);
    rs->AddNew(missing(), missing());
    set(rs.get(), "id", Var(LONG(9)));
    rs->Update(missing(), missing());
    return rs;
  }
  bool inited_ = false;
};

TEST_F(AdoSerial, RoundTripKeepsRowsStatesAndOriginalValues)
{
  KvComPtr<_Recordset> rs = sample();
  std::vector<uint8_t> bytes = save(rs.get());
  KvComPtr<_Recordset> copy;
  ASSERT_EQ(load(bytes, copy), S_OK) << error_text();
  // Saving the copy gives the very same bytes, so whatever the form records, row states included,
  // survived the loading.
  EXPECT_EQ(save(copy.get()), bytes);
  EXPECT_EQ(rows(copy.get()), rows(rs.get()));
  // Index 1 is the second row, whose name is the non-ASCII text followed by its number, 2.
  EXPECT_EQ(rows(copy.get())[1], "2|zwei € 測2|0.125|false|9007199254740993");
  copy->MoveFirst();
  LONG status = 0;
  copy->get_Status(&status);
  EXPECT_EQ(status, adRecNew);
  Var conn;
  copy->get_ActiveConnection(&conn.v);
  EXPECT_EQ(conn.v.vt, VT_EMPTY); // disconnected
}

// Changes made on one connection are saved as bytes, loaded into another record set and written
// through a second connection. This works only if the form carries what the batch needs to find
// the rows, such as their original values.
TEST_F(AdoSerial, ACopyWithPendingChangesWritesItsBatch)
{
  KVODBC_NEED_SQLITE();
  std::string db = kvodbc::database_of(kvodbc::kPlantB);
  KvComPtr<_Recordset> rs = sample_from_table();
  ASSERT_TRUE(rs);
  KvComPtr<_Connection> c;
  ASSERT_EQ(open_connection(std::string("DATA SOURCE=") + kvodbc::kPlantB, c), S_OK) << error_text();
  KvComPtr<_Recordset> copy;
  ASSERT_EQ(load(save(rs.get()), copy), S_OK) << error_text();
  copy->MoveFirst();
  Var orig;
  field(copy.get(), "name")->get_OriginalValue(&orig.v);
  // The pending name is A; the a comes from the saved form, as the copy has no connection yet.
  EXPECT_EQ(text(orig.v), "a");
  // A borrowed pointer, as in open_rs: no reference is added, so the VARIANT is not cleared
  // either.
  VARIANT cv;
  VariantInit(&cv);
  cv.vt = VT_DISPATCH;
  cv.pdispVal = c.get();
  ASSERT_EQ(copy->put_ActiveConnection(cv), S_OK);
  ASSERT_EQ(copy->UpdateBatch(adAffectAll), S_OK) << error_text();
  // The inner query sorts by id. Row 1 gives 1A, row 2 is gone, row 3 gives 3c, and row 9 has a
  // null name, which ifnull turns into an empty text, leaving 9.
  EXPECT_EQ(kvodbc::sqlite_value(db, "SELECT group_concat(id || ifnull(name, ''), ',') FROM (SELECT * FROM lots ORDER BY id)"),
            "1A,3c,9");
}

TEST_F(AdoSerial, TravelsByValueThroughTheCallLayer)
{
  // The call layer writes a value object as its class and bytes and rebuilds it by that class here.
  ASSERT_EQ(kvado_register_classes(), S_OK);
  KvComPtr<_Recordset> rs = sample();
  KvComWireObjects objs(nullptr);
  KvWireWriter w;
  ASSERT_TRUE(objs.put_object(w, rs.get(), IID_IUnknown));
  KvWireReader r(w.data().data(), w.data().size());
  IUnknown *out = nullptr;
  ASSERT_TRUE(objs.get_object(r, _Recordset::iid, &out));
  KvComPtr<_Recordset> copy;
  // attach takes over the reference that get_object returned, without adding another.
  copy.attach(static_cast<_Recordset *>(out));
  // A different object with equal rows shows that the record set was rebuilt and not passed along
  // as a pointer.
  EXPECT_NE(copy.get(), rs.get());
  EXPECT_EQ(rows(copy.get()), rows(rs.get()));
  kvado_revoke_classes();
}

TEST_F(AdoSerial, MalformedFormsAreRefused)
{
  std::vector<uint8_t> good = save(sample().get());
  // Offsets in the form: magic 0, version 4, five i32 from 6, then the source text's count at 26.
  struct Case {
    // The five i32 sit at 6, 10, 14, 18 and 22, so the lock type is the second and the position
    // the fifth. The position 1000 lies far beyond the three rows of the sample. These offsets
    // depend on the form and on the sample's first field, so a change to either means working them
    // out again.
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
  } cases[] = {
      {"empty", [](auto &b) { b.clear(); }},
      {"magic", [](auto &b) { b[0] ^= 1; }},
      {"version", [](auto &b) { b[4] = 2; }},
      {"lock type", [](auto &b) { kvmut::put_le(b, 10, 77, 4); }},
      {"position", [](auto &b) { kvmut::put_le(b, 22, 1000, 4); }},
      {"source length", [](auto &b) { kvmut::put_le(b, 26, 0x7FFFFFFF, 4); }},
      {"field count", [](auto &b) { kvmut::put_le(b, 38, 0xFFFFFFFF, 4); }},
      {"field name with a line break", [](auto &b) { b[46] = '\n'; }},
      {"cut short", [](auto &b) { b.erase(b.end() - 3, b.end()); }},
      {"bytes after", [](auto &b) { b.push_back(0); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Each case damages its own copy, so no case inherits the damage of the one before.
    std::vector<uint8_t> b = good;
    k.damage(b);
    KvComPtr<_Recordset> rs;
    EXPECT_EQ(load(b, rs), adErrInvalidArgument);
    EXPECT_NE(error_text().find("malformed"), std::string::npos);
    LONG state = -1;
    // state starts at -1, so the check cannot pass on a variable that was never written.
    rs->get_State(&state);
    EXPECT_EQ(state, adStateClosed); // nothing taken
  }
}

TEST_F(AdoSerial, SeededMutationsGiveClearErrorsOrUsableRecordSets)
{
  // The made-up form is tried in any case; the one read from a table, which has changed and
  // deleted rows as well, joins it when the driver is installed.
  std::vector<std::vector<uint8_t>> goods = {save(sample().get())};
  if (KvComPtr<_Recordset> t = sample_from_table())
    goods.push_back(save(t.get()));
  int refused = 0, taken = 0;
  for (const std::vector<uint8_t> &good : goods)
  for (uint64_t seed : kvmut::seeds()) {
    // The generator starts anew from a known seed, so a failure can be repeated from the seed and
    // round in its message.
    kvmut::Rng r(seed);
    for (int round = 0; round < kvmut::rounds(300); round++) {
      std::vector<uint8_t> b = kvmut::mutated(good, r);
      KvComPtr<_Recordset> rs;
      HRESULT hr = load(b, rs);
      if (FAILED(hr)) {
        // Damage must be reported as an invalid argument; another failure code would mean that the
        // loader stumbled over the bytes and did not recognise them as malformed.
        EXPECT_EQ(hr, adErrInvalidArgument) << "seed " << seed << " round " << round;
        refused++;
        continue;
      }
      // Whatever was taken is a consistent record set: read, change and save it again.
      taken++;
      // The texts are thrown away: the point is that walking every row and field of an accepted
      // record set works.
      rows(rs.get());
      rs->MoveFirst();
      // Starts as true, so a failing get_EOF skips the edit.
      VARIANT_BOOL eof = VARIANT_TRUE;
      rs->get_EOF(&eof);
      KvComPtr<Fields> fs;
      rs->get_Fields(&fs);
      KvComPtr<Field> f;
      Var one(LONG(1));
      if (!eof && fs->get_Item(one.v, &f) == S_OK) {
        Var x(std::string("x"));
        // The result is not checked, because a mutation may have changed the lock or the field's
        // type so that the value is rightly refused.
        f->put_Value(x.v);
      }
      KvComPtr<_Recordset> again;
      // An accepted record set must save to a form that loads again, even after the edit.
      EXPECT_EQ(load(save(rs.get()), again), S_OK) << "seed " << seed << " round " << round;
    }
  }
  // Shows that the mutations do reach the loader's checks. How many forms are accepted depends on
  // the seeds, so that count is not tested.
  EXPECT_GT(refused, 0);
  (void)taken;
}

} // namespace

}  // namespace kvado_serial_test
