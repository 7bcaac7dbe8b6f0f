// kvado_fields.cpp: the Fields collection of a record set and its Field objects, which read and
// write the current row at the time of each call.
#include "kvado_internal.h"

namespace {
// Gives access to the columns of a record set by name or number, and to their values in the
// current row. The collection and field objects hold no data: each keeps a counted reference to
// the record set and looks into it on every call, so a field object shows the new row after a
// move. Fields can be appended only while the record set is closed, which is how a made-up set
// gets its columns before Open. Lookup and appending are done by the record set itself, and the
// objects pass their calls on.
const char kFieldsSource[] = "ADODB.Fields";

class CField : public KvComObjectRoot, public KvDispatchImpl<Field, DISP_Field> {
public:
  KVCOM_BEGIN_QI_MAP(CField)
  KVCOM_QI_ENTRY(Field)
  KVCOM_QI_ENTRY2(IDispatch, Field)
  KVCOM_END_QI_MAP()
  KvComPtr<_Recordset> owner;
  // Plain pointer to the same object as owner, whose reference keeps it valid; the two must be set
  // together.
  CRecordset *rs = nullptr;
  // A position, not an identity: after a reopen with other columns the object describes whatever
  // column now stands there.
  size_t index = 0;

  // The field may have gone when the record set was closed or reopened.
  const KVADO_FIELD *field()
  {
    // With index 4 and a record set reopened with 3 fields this gives null, and the callers answer
    // with gone(). The pointer goes into the vector, so it must not be kept across calls that
    // change the fields.
    return rs->data().open && index < rs->data().fields.size() ? &rs->data().fields[index] : nullptr;
  }
  HRESULT gone() { return rs->fail_closed(); }
  HRESULT get_Name(BSTR *v) override
  {
    if (!v)
      return E_POINTER;
    const KVADO_FIELD *f = field();
    if (!f)
      return gone();
    *v = SysAllocStringLen(f->name.data(), UINT(f->name.size()));
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_Type(DataTypeEnum *v) override
  {
    const KVADO_FIELD *f = field();
    if (!v)
      return E_POINTER;
    if (!f)
      return gone();
    *v = DataTypeEnum(f->type);
    return S_OK;
  }
  HRESULT get_DefinedSize(LONG *v) override
  {
    const KVADO_FIELD *f = field();
    if (!v)
      return E_POINTER;
    if (!f)
      return gone();
    *v = f->defined_size;
    return S_OK;
  }
  HRESULT get_Attributes(LONG *v) override
  {
    const KVADO_FIELD *f = field();
    if (!v)
      return E_POINTER;
    if (!f)
      return gone();
    *v = f->attrs;
    return S_OK;
  }
  HRESULT value(VARIANT *v, bool original)
  {
    if (!v)
      return E_POINTER;
    // Done before the checks, so the caller holds an empty VARIANT even when the call fails.
    VariantInit(v);
    if (!field())
      return gone();
    if (!rs->has_current())
      return kvado_fail(adErrNoCurrentRecord, "ADODB.Field",
                        KVADO_MSG_NO_CURRENT);
    // The position may be used as an index only after has_current, since pos is -1 at BOF and
    // rows.size() at EOF.
    const KVADO_ROW &row = rs->data().rows[size_t(rs->data().pos)];
    return kvado_value_to_variant(original ? row.orig[index] : row.cur[index], v);
  }
  HRESULT get_Value(VARIANT *v) override { return value(v, false); }
  HRESULT get_OriginalValue(VARIANT *v) override { return value(v, true); }
  HRESULT put_Value(VARIANT v) override
  {
    if (!field())
      return gone();
    return rs->put_field(index, &v);
  }
  HRESULT get_ActualSize(LONG *v) override
  {
    if (!v)
      return E_POINTER;
    if (!field())
      return gone();
    if (!rs->has_current())
      return kvado_fail(adErrNoCurrentRecord, "ADODB.Field",
                        KVADO_MSG_NO_CURRENT);
    // Text counts 2 bytes for each UTF-16 unit, so "abc" gives 6. Null and never-set values give
    // 0, numbers and booleans a fixed 8.
    const KVADO_VALUE &x = rs->data().rows[size_t(rs->data().pos)].cur[index];
    *v = x.kind == KVADO_TEXT ? LONG(x.s.size() * 2) : x.kind == KVADO_NULL || x.kind == KVADO_EMPTY ? 0 : 8;
    return S_OK;
  }
};

class CFields : public KvComObjectRoot, public KvDispatchImpl<Fields, DISP_Fields> {
public:
  KVCOM_BEGIN_QI_MAP(CFields)
  KVCOM_QI_ENTRY(Fields)
  KVCOM_QI_ENTRY2(IDispatch, Fields)
  KVCOM_END_QI_MAP()
  KvComPtr<_Recordset> owner;
  CRecordset *rs = nullptr;

  // Works on a closed record set too, so fields can be counted while they are being appended.
  HRESULT get_Count(LONG *c) override
  {
    if (!c)
      return E_POINTER;
    *c = LONG(rs->data().fields.size());
    return S_OK;
  }
  // Makes a new field object on each call; two objects for the same column still see the same
  // value, as both read the record set.
  HRESULT get_Item(VARIANT index, Field **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    size_t i = 0;
    HRESULT hr = rs->field_index(&index, &i);
    if (FAILED(hr))
      return hr;
    KvComObject<CField> *p = nullptr;
    hr = KvComObject<CField>::CreateInstance(&p);
    if (FAILED(hr))
      return hr;
    p->owner = owner;
    p->rs = rs;
    p->index = i;
    return p->QueryInterface(out);
  }
  HRESULT Append(BSTR name, DataTypeEnum type, LONG size, LONG attrs, VARIANT) override
  {
    return rs->append_field(name, type, size, attrs);
  }
};
} // namespace

HRESULT CRecordset::get_Fields(Fields **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  KvComObject<CFields> *p = nullptr;
  HRESULT hr = KvComObject<CFields>::CreateInstance(&p);
  if (FAILED(hr))
    return hr;
  // The collection refers to the record set, but the record set does not store the collection, so
  // no reference cycle arises.
  p->owner = KvComPtr<_Recordset>(static_cast<_Recordset *>(this));
  p->rs = this;
  return p->QueryInterface(out);
}

// Text is matched as a name and anything else is converted to a number counted from 0. With 3
// fields, 0 to 2 are found, while 3 and -1 fail. The text "2" looks for a field named 2, not the
// third one.
HRESULT CRecordset::field_index(const VARIANT *index, size_t *out)
{
  const VARIANT *v = index;
  while (v && v->vt == (VT_BYREF | VT_VARIANT))
    v = v->pvarVal;
  if (v && v->vt == VT_BSTR) {
    std::u16string n = kvado_u16(v->bstrVal);
    // The first match wins: when a join returns two columns named ID, the second can be reached
    // only by its number.
    for (size_t i = 0; i < d_.fields.size(); i++)
      if (kvado_same_name(d_.fields[i].name, n)) {
        *out = i;
        return S_OK;
      }
  } else if (v) {
    VARIANT c;
    VariantInit(&c);
    if (SUCCEEDED(VariantChangeType(&c, v, 0, VT_I4)) && c.lVal >= 0 && size_t(c.lVal) < d_.fields.size()) {
      *out = size_t(c.lVal);
      return S_OK;
    }
  }
  return kvado_fail(adErrItemNotFound, kFieldsSource, "Item cannot be found in the collection corresponding to the requested name or ordinal.");
}

HRESULT CRecordset::append_field(BSTR name, DataTypeEnum type, LONG size, LONG attrs)
{
  // Rows hold one value per field, so a field added to an open set would leave its rows one value
  // short.
  if (d_.open)
    return kvado_fail(adErrIllegalOperation, kFieldsSource, "Operation is not allowed in this context.");
  std::u16string n = kvado_u16(name);
  std::u16string q;
  // Only the verdict on the name matters here, and the quoted form in q is not used. A negative
  // size is refused because it is stored as an unsigned column size below.
  if (!kvado_quote_ident(n, &q) || !kvado_type_known(type) || size < 0)
    return kvado_fail(adErrInvalidArgument, kFieldsSource,
                      KVADO_MSG_BAD_ARGS);
  // Names differing only in the case of A to Z clash, so "Id" is refused after "ID"; a lookup by
  // name could not tell them apart.
  for (const KVADO_FIELD &f : d_.fields)
    if (kvado_same_name(f.name, n))
      return kvado_fail(adErrInvalidArgument, kFieldsSource, "A field of that name is already in the collection.");
  KVADO_FIELD f;
  f.name = n;
  f.type = type;
  f.defined_size = size;
  // Made-up fields can always be written (unspecified attributes mean that too).
  f.attrs = (attrs == adFldUnspecified ? 0 : attrs) | adFldUpdatable | adFldIsNullable | adFldMayBeNull;
  // Fills in what fetch would take from the driver, so that a made-up field carries an SQL type
  // and size too.
  f.sql_type = kvado_sql_of_type(type);
  f.column_size = uint32_t(size);
  d_.fields.push_back(std::move(f));
  return S_OK;
}
