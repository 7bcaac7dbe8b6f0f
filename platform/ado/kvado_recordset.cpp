// kvado_recordset.cpp: the Recordset's cursor over its rows in memory: properties, navigation,
// edits with their original values, and the form it travels in by value.
#include "kvado_internal.h"

namespace {
// Keeps a fetched record set in d_ and moves a cursor over it, where d_.pos runs from -1 (before
// the first row) to rows.size() (past the last). Deleted rows that had been written stay in the
// vector with a status bit, and the Move methods step over them through next_visible. A field
// write changes row.cur and opens an edit; Update or a move closes it and keeps the values,
// CancelUpdate takes them back. SaveValue and LoadValue carry the whole of d_ through the
// serialised form, without the connection.
const char kRsSource[] = "ADODB.Recordset";
}

HRESULT CRecordset::fail_closed()
{
  return kvado_fail(adErrObjectClosed, kRsSource, "Operation is not allowed when the object is closed.");
}

HRESULT CRecordset::check_open()
{
  return d_.open ? S_OK : fail_closed();
}

HRESULT CRecordset::check_updatable()
{
  if (!d_.open)
    return fail_closed();
  if (d_.lock_type == adLockReadOnly || d_.lock_type == adLockUnspecified)
    return kvado_fail(adErrFeatureNotAvailable, kRsSource,
                      "Current Recordset does not support updating. This may be a limitation of the provider, or "
                      "of the selected locktype.");
  return S_OK;
}

HRESULT CRecordset::get_State(LONG *state)
{
  if (!state)
    return E_POINTER;
  *state = d_.open ? adStateOpen : adStateClosed;
  return S_OK;
}

HRESULT CRecordset::get_CursorLocation(CursorLocationEnum *v)
{
  if (!v)
    return E_POINTER;
  *v = CursorLocationEnum(d_.cursor_location);
  return S_OK;
}

HRESULT CRecordset::put_CursorLocation(CursorLocationEnum v)
{
  if (d_.open)
    return kvado_fail(adErrObjectOpen, kRsSource, "Operation is not allowed when the object is open.");
  // Every cursor of this layer is a client cursor: the rows live here once fetched.
  if (v != adUseClient && v != adUseServer && v != adUseNone)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  d_.cursor_location = v;
  return S_OK;
}

HRESULT CRecordset::get_CursorType(CursorTypeEnum *v)
{
  if (!v)
    return E_POINTER;
  *v = CursorTypeEnum(d_.cursor_type);
  return S_OK;
}

HRESULT CRecordset::get_LockType(LockTypeEnum *v)
{
  if (!v)
    return E_POINTER;
  *v = LockTypeEnum(d_.lock_type);
  return S_OK;
}

HRESULT CRecordset::get_MaxRecords(LONG *v)
{
  if (!v)
    return E_POINTER;
  *v = d_.max_records;
  return S_OK;
}

HRESULT CRecordset::put_MaxRecords(LONG v)
{
  if (d_.open)
    return kvado_fail(adErrObjectOpen, kRsSource, "Operation is not allowed when the object is open.");
  if (v < 0)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  d_.max_records = v;
  return S_OK;
}

HRESULT CRecordset::get_RecordCount(LONG *v)
{
  if (!v)
    return E_POINTER;
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  // Counted afresh on each call, since deleted rows remain in the vector: five rows with two
  // flagged give 3.
  LONG n = 0;
  for (const KVADO_ROW &r : d_.rows)
    if (!(r.status & KVADO_RS_DELETED))
      n++;
  *v = n;
  return S_OK;
}

HRESULT CRecordset::get_EOF(VARIANT_BOOL *v)
{
  if (!v)
    return E_POINTER;
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  *v = d_.pos >= long(d_.rows.size()) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CRecordset::get_BOF(VARIANT_BOOL *v)
{
  if (!v)
    return E_POINTER;
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  // With no visible row the search from -1 runs to rows.size(), so BOF is true wherever the cursor
  // stands; an empty set therefore reports BOF and EOF together after MoveFirst.
  bool none = next_visible(-1, 1) >= long(d_.rows.size());
  *v = d_.pos < 0 || none ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CRecordset::get_ActiveConnection(VARIANT *v)
{
  if (!v)
    return E_POINTER;
  VariantInit(v);
  if (conn_) {
    v->vt = VT_DISPATCH;
    v->pdispVal = conn_.get();
    // The caller receives its own reference and releases it by clearing the VARIANT.
    conn_->AddRef();
  }
  return S_OK;
}

HRESULT CRecordset::put_ActiveConnection(VARIANT v)
{
  // Script callers may pass a variable by reference, so nested VARIANT references are followed to
  // the value itself.
  const VARIANT *p = &v;
  while (p->vt == (VT_BYREF | VT_VARIANT))
    p = p->pvarVal;
  IUnknown *u = nullptr;
  // An empty, null or omitted argument leaves u null, which means disconnect; other non-object
  // types are refused.
  if (p->vt == VT_DISPATCH || p->vt == VT_UNKNOWN)
    u = p->punkVal;
  else if (p->vt != VT_EMPTY && p->vt != VT_NULL && !(p->vt == VT_ERROR && p->scode == DISP_E_PARAMNOTFOUND))
    return kvado_fail(adErrInvalidConnection, kRsSource,
                      KVADO_MSG_BAD_CONNECTION);
  if (!u) {
    conn_.reset(); // none: the record set is disconnected and keeps its rows
    return S_OK;
  }
  CConnection *c = kvado_connection_of(u);
  if (!c)
    return kvado_fail(adErrInvalidConnection, kRsSource,
                      KVADO_MSG_BAD_CONNECTION);
  conn_ = KvComPtr<_Connection>(static_cast<_Connection *>(c));
  return S_OK;
}

HRESULT CRecordset::get_Status(LONG *v)
{
  if (!v)
    return E_POINTER;
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  if (!has_current())
    return kvado_fail(adErrNoCurrentRecord, kRsSource,
                      KVADO_MSG_NO_CURRENT);
  // Bits can be combined, so the order decides: a row modified and then deleted reports
  // adRecDeleted.
  uint8_t s = d_.rows[size_t(d_.pos)].status;
  *v = s & KVADO_RS_DELETED ? adRecDeleted : s & KVADO_RS_NEW ? adRecNew : s & KVADO_RS_MODIFIED ? adRecModified : adRecUnmodified;
  return S_OK;
}

HRESULT CRecordset::get_EditMode(EditModeEnum *v)
{
  if (!v)
    return E_POINTER;
  *v = EditModeEnum(d_.edit_mode);
  return S_OK;
}

HRESULT CRecordset::get_Source(BSTR *v)
{
  if (!v)
    return E_POINTER;
  *v = SysAllocStringLen(d_.source.data(), UINT(d_.source.size()));
  return *v ? S_OK : E_OUTOFMEMORY;
}

HRESULT CRecordset::Close()
{
  if (!d_.open)
    return fail_closed();
  // Only the cursor location and the record limit outlive Close; rows, pending changes, position
  // and base table go with the old data. The connection is left as it is.
  KVADO_RSDATA fresh;
  fresh.cursor_location = d_.cursor_location;
  fresh.max_records = d_.max_records;
  d_ = std::move(fresh);
  return S_OK;
}

// The next row from `from` in direction step that is not deleted: rows.size() or -1 when none.
long CRecordset::next_visible(long from, int step) const
{
  long n = long(d_.rows.size());
  // The search starts one step beyond `from`, so callers pass the slot before the first candidate.
  // With rows 0 and 2 of three deleted, going forward from -1 gives 1, forward from 1 gives 3, and
  // back from 1 gives -1.
  for (long i = from + step; i >= 0 && i < n; i += step)
    if (!(d_.rows[size_t(i)].status & KVADO_RS_DELETED))
      return i;
  return step > 0 ? n : -1;
}

HRESULT CRecordset::end_edit()
{
  // Closing an edit accepts it: the values are already in row.cur, and the backup is simply no
  // longer consulted.
  d_.edit_mode = adEditNone;
  return S_OK;
}

HRESULT CRecordset::MoveFirst()
{
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  end_edit();
  d_.pos = next_visible(-1, 1);
  return S_OK;
}

HRESULT CRecordset::MoveLast()
{
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  end_edit();
  long p = next_visible(long(d_.rows.size()), -1);
  // When no row is visible the -1 is turned into rows.size(), so the cursor ends where MoveFirst
  // would put it.
  d_.pos = p < 0 ? long(d_.rows.size()) : p;
  return S_OK;
}

HRESULT CRecordset::MoveNext()
{
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  // Stepping off the last row is allowed and sets EOF; only a further MoveNext from there fails.
  // MovePrevious mirrors this at -1.
  if (d_.pos >= long(d_.rows.size()))
    return kvado_fail(adErrNoCurrentRecord, kRsSource,
                      KVADO_MSG_NO_CURRENT);
  end_edit();
  d_.pos = next_visible(d_.pos, 1);
  return S_OK;
}

HRESULT CRecordset::MovePrevious()
{
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  if (d_.pos < 0)
    return kvado_fail(adErrNoCurrentRecord, kRsSource,
                      KVADO_MSG_NO_CURRENT);
  end_edit();
  d_.pos = next_visible(d_.pos, -1);
  return S_OK;
}

// Writes one field of the current row; i must already be a valid index, as field_index supplies
// it.
HRESULT CRecordset::put_field(size_t i, const VARIANT *v)
{
  HRESULT hr = check_updatable();
  if (FAILED(hr))
    return hr;
  if (!has_current() || (d_.rows[size_t(d_.pos)].status & KVADO_RS_DELETED))
    return kvado_fail(adErrNoCurrentRecord, kRsSource,
                      KVADO_MSG_NO_CURRENT);
  const KVADO_FIELD &f = d_.fields[i];
  if (!(f.attrs & (adFldUpdatable | adFldUnknownUpdatable)))
    return kvado_fail(adErrFeatureNotAvailable, kRsSource, "The field cannot be updated.");
  // The value is converted before the row is touched, so a refused value leaves the row, its
  // status and the edit mode unchanged.
  KVADO_VALUE val;
  hr = kvado_value_from_variant(f, v, &val);
  if (FAILED(hr))
    return kvado_fail(hr, kRsSource, "Application uses a value of the wrong type for the current operation.");
  KVADO_ROW &row = d_.rows[size_t(d_.pos)];
  // The backup is taken at the first write of an edit only, otherwise a second write would save
  // the half-edited row. During AddNew the mode is adEditAdd, so no backup is made and
  // CancelUpdate removes the row instead.
  if (d_.edit_mode == adEditNone) {
    d_.edit_backup = row;
    d_.edit_mode = adEditInProgress;
  }
  row.cur[i] = std::move(val);
  // A new row keeps its NEW bit alone, because it has no stored original to differ from and
  // kvado_load refuses NEW combined with MODIFIED. row.orig is not changed here.
  if (!(row.status & KVADO_RS_NEW))
    row.status |= KVADO_RS_MODIFIED;
  return S_OK;
}

// Fields and values of AddNew and Update: one name or index and one value, or two arrays of the
// same length.
HRESULT CRecordset::set_values(const VARIANT &fields, const VARIANT &values)
{
  // Optional arguments left out arrive as VT_EMPTY or as DISP_E_PARAMNOTFOUND. Both missing means
  // nothing to set; one without the other is an error.
  auto missing = [](const VARIANT &v) { return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND); };
  if (missing(fields) && missing(values))
    return S_OK;
  if (missing(fields) || missing(values))
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  if (!(fields.vt & VT_ARRAY)) {
    size_t i = 0;
    HRESULT hr = field_index(&fields, &i);
    return FAILED(hr) ? hr : put_field(i, &values);
  }
  if (!(values.vt & VT_ARRAY) || !fields.parray || !values.parray)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  // The starting bounds 0 and -1 describe an empty array, for which the loop below does not run.
  LONG flo = 0, fhi = -1, vlo = 0, vhi = -1;
  SafeArrayGetLBound(fields.parray, 1, &flo);
  SafeArrayGetUBound(fields.parray, 1, &fhi);
  SafeArrayGetLBound(values.parray, 1, &vlo);
  SafeArrayGetUBound(values.parray, 1, &vhi);
  // Lengths are compared, not bounds: fields 0..2 and values 1..3 both span 2, and element 0 is
  // then paired with element 1.
  if (fhi - flo != vhi - vlo)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  VARTYPE fvt = VT_EMPTY, vvt = VT_EMPTY;
  SafeArrayGetVartype(fields.parray, &fvt);
  SafeArrayGetVartype(values.parray, &vvt);
  for (LONG k = 0; k <= fhi - flo; k++) {
    LONG fi = flo + k, vi = vlo + k;
    VARIANT f, v;
    VariantInit(&f);
    VariantInit(&v);
    HRESULT hr = S_OK;
    // A VARIANT element is copied whole; for BSTR and I4 arrays the type tag is set first and only
    // the data member is filled.
    if (fvt == VT_VARIANT)
      hr = SafeArrayGetElement(fields.parray, &fi, &f);
    else if (fvt == VT_BSTR) {
      f.vt = VT_BSTR;
      hr = SafeArrayGetElement(fields.parray, &fi, &f.bstrVal);
    } else if (fvt == VT_I4) {
      f.vt = VT_I4;
      hr = SafeArrayGetElement(fields.parray, &fi, &f.lVal);
    } else
      hr = adErrInvalidArgument;
    if (SUCCEEDED(hr)) {
      if (vvt == VT_VARIANT)
        hr = SafeArrayGetElement(values.parray, &vi, &v);
      else if (vvt == VT_BSTR) {
        v.vt = VT_BSTR;
        hr = SafeArrayGetElement(values.parray, &vi, &v.bstrVal);
      } else if (vvt == VT_I4) {
        v.vt = VT_I4;
        hr = SafeArrayGetElement(values.parray, &vi, &v.lVal);
      } else
        hr = adErrInvalidArgument;
    }
    size_t idx = 0;
    if (SUCCEEDED(hr))
      hr = field_index(&f, &idx);
    if (SUCCEEDED(hr))
      hr = put_field(idx, &v);
    // Both VARIANTs hold copies of the elements, so they are freed before any error return.
    VariantClear(&f);
    VariantClear(&v);
    // An unsupported element type has no error object yet, so it gets one here. Fields written by
    // earlier rounds stay changed: AddNew drops its row on failure, while Update leaves the edit
    // open for CancelUpdate.
    if (FAILED(hr))
      return hr == adErrInvalidArgument ? kvado_fail(hr, kRsSource, KVADO_MSG_BAD_ARGS) : hr;
  }
  return S_OK;
}

HRESULT CRecordset::AddNew(VARIANT field_list, VARIANT values)
{
  HRESULT hr = check_updatable();
  if (FAILED(hr))
    return hr;
  end_edit();
  // The new row starts with each field unset, a state kvado_load accepts in new rows only, and
  // orig gets the same length as cur.
  KVADO_ROW row;
  KVADO_VALUE unset;
  unset.kind = KVADO_EMPTY;
  row.cur.assign(d_.fields.size(), unset);
  row.orig = row.cur;
  row.status = KVADO_RS_NEW;
  d_.rows.push_back(std::move(row));
  d_.pos = long(d_.rows.size()) - 1;
  d_.edit_mode = adEditAdd;
  hr = set_values(field_list, values);
  // The row just added is still the last one, so pop_back removes exactly it; the cursor is left
  // past the end, not at its former row.
  if (FAILED(hr)) {
    d_.rows.pop_back();
    d_.pos = long(d_.rows.size());
    d_.edit_mode = adEditNone;
    return hr;
  }
  // With values supplied the addition is complete at once. Without them the mode stays adEditAdd,
  // and following field writes fill the row.
  bool given = !(field_list.vt == VT_EMPTY || (field_list.vt == VT_ERROR && field_list.scode == DISP_E_PARAMNOTFOUND));
  if (given)
    end_edit();
  return S_OK;
}

HRESULT CRecordset::Update(VARIANT fields, VARIANT values)
{
  HRESULT hr = check_updatable();
  if (FAILED(hr))
    return hr;
  // On failure the edit mode is kept, so the caller can correct the value or cancel.
  hr = set_values(fields, values);
  if (FAILED(hr))
    return hr;
  // Changes stay pending in the client cursor until UpdateBatch.
  return end_edit();
}

HRESULT CRecordset::CancelUpdate()
{
  HRESULT hr = check_open();
  if (FAILED(hr))
    return hr;
  // A cancelled addition is erased and the cursor goes to the last visible row, or to rows.size()
  // if none is left.
  if (d_.edit_mode == adEditAdd && has_current()) {
    d_.rows.erase(d_.rows.begin() + d_.pos);
    d_.pos = next_visible(long(d_.rows.size()), -1);
    if (d_.pos < 0)
      d_.pos = long(d_.rows.size());
  } else if (d_.edit_mode == adEditInProgress && has_current()) {
    // The backup holds the status as well, so a row that was unmodified before the edit is
    // unmodified again.
    d_.rows[size_t(d_.pos)] = d_.edit_backup;
  }
  return end_edit();
}

HRESULT CRecordset::Delete(AffectEnum affect)
{
  HRESULT hr = check_updatable();
  if (FAILED(hr))
    return hr;
  if (affect != 0 && affect != adAffectCurrent)
    return kvado_fail(adErrFeatureNotAvailable, kRsSource, "Object or provider is not capable of performing requested operation.");
  if (!has_current() || (d_.rows[size_t(d_.pos)].status & KVADO_RS_DELETED))
    return kvado_fail(adErrNoCurrentRecord, kRsSource,
                      KVADO_MSG_NO_CURRENT);
  end_edit();
  KVADO_ROW &row = d_.rows[size_t(d_.pos)];
  if (row.status & KVADO_RS_NEW) {
    // A row never written goes at once; the cursor moves to the next one.
    d_.rows.erase(d_.rows.begin() + d_.pos);
    // After the erase the next row sits in the same slot: deleting row 2 of five moves row 3 to
    // index 2, and a search from 1 tests index 2 first.
    d_.pos = next_visible(d_.pos - 1, 1);
  } else {
    // A row that exists at the source is only flagged, keeping its original values. The cursor
    // stays on it, where Status reports adRecDeleted and further writes are refused until it
    // moves.
    row.status |= KVADO_RS_DELETED;
  }
  return S_OK;
}

HRESULT CRecordset::GetValueClass(CLSID *clsid)
{
  if (!clsid)
    return E_POINTER;
  *clsid = CLSID_Recordset;
  return S_OK;
}

HRESULT CRecordset::SaveValue(std::vector<uint8_t> *bytes)
{
  if (!bytes)
    return E_POINTER;
  if (!d_.open)
    return fail_closed();
  kvado_save(d_, bytes);
  return S_OK;
}

HRESULT CRecordset::LoadValue(const uint8_t *bytes, size_t size)
{
  if (!bytes && size)
    return E_POINTER;
  // Decoding fills a local record set, so a malformed form leaves the present rows and connection
  // untouched.
  KVADO_RSDATA d;
  std::string why;
  if (!kvado_load(bytes, size, &d, &why))
    return kvado_fail(adErrInvalidArgument, kRsSource, ("The record set's serialised form is malformed: " + why + ".").c_str());
  d_ = std::move(d);
  // The loaded rows arrive disconnected; a connection must be assigned again.
  conn_.reset();
  return S_OK;
}

HRESULT kvado_set_base_table(_Recordset *rs, BSTR table)
{
  CRecordset *r = kvado_recordset_of(rs);
  if (!r)
    return E_INVALIDARG;
  std::u16string t = kvado_u16(table);
  // The first name set stays; later calls return S_OK without changing it.
  if (r->data().base_table.empty()) {
    size_t dot = t.find(u'.');
    // Exactly one dot splits schema from table: "dbo.Orders" gives "dbo" and "Orders", while
    // "a.b.c" is kept whole as the table name.
    if (dot != std::u16string::npos && t.find(u'.', dot + 1) == std::u16string::npos) {
      r->data().base_schema = t.substr(0, dot);
      r->data().base_table = t.substr(dot + 1);
    } else {
      r->data().base_table = t;
    }
  }
  return S_OK;
}
