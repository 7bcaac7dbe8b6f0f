// oci7_catalog.cpp: ALL_INDEXES and ALL_IND_COLUMNS without catalogue views in the database.
//
// Clients ask for a table's unique index and its columns the Oracle way. Neither SQLite nor
// PostgreSQL has these views, and faking them in the database would leave objects behind, so the
// layer reads the query itself (select list, equality conditions, ORDER BY) and evaluates it over
// the index list the backend gives.
#include "oci7_catalog.h"

#include <algorithm>
#include <cstdlib>

#include "oci7_conv.h"

namespace kvoci {

namespace {

// Answers a query on the index views by interpreting its tokens, without sending any SQL to the
// database. catalog_prepare finds the view name, builds a CatalogCursor and lets read() turn the
// select list, conditions and ordering into column numbers. open() then fetches the backend's
// index list, expands it into full view rows, filters and sorts them, and next() and cell() walk
// the result. The column tables, the condition and order lists and the row texts all share one
// numbering: the position in kIndexCols or kIndColCols.
enum class View { Indexes, IndColumns };

// number marks a column whose row text is compared and sorted by value and handed out as an
// integer cell.
struct ViewColumn {
  const char *name;
  bool number;
};

// The order here must match the order in which open() fills a row for this view, because
// conditions, sorting and cells reach the texts by position.
const ViewColumn kIndexCols[] = {{"OWNER", false},       {"INDEX_NAME", false},
                                 {"TABLE_OWNER", false}, {"TABLE_NAME", false},
                                 {"TABLE_TYPE", false},  {"UNIQUENESS", false}};
const ViewColumn kIndColCols[] = {{"INDEX_OWNER", false}, {"INDEX_NAME", false},
                                  {"TABLE_OWNER", false}, {"TABLE_NAME", false},
                                  {"COLUMN_NAME", false}, {"COLUMN_POSITION", true}};

// The three prefixes lead to the same View, so USER_INDEXES gives the same rows as ALL_INDEXES; no
// owner filter is added.
bool view_of(const std::string &name, View &v) {
  static const char *prefixes[] = {"ALL_", "USER_", "DBA_"};
  for (const char *p : prefixes) {
    std::string pre = p;
    if (name == pre + "INDEXES") {
      v = View::Indexes;
      return true;
    }
    if (name == pre + "IND_COLUMNS") {
      v = View::IndColumns;
      return true;
    }
  }
  return false;
}

// Position of the view's FROM name: FROM [SYS.]view.
bool find_view(const Statement &st, size_t &at, View &v) {
  size_t from = find_word(st, 0, "FROM");
  if (from + 1 >= st.size()) return false;
  size_t k = from + 1;
  // An owner other than SYS leaves k on the owner's name, which view_of does not know, so the
  // query is not taken for a catalogue query.
  if (st.word(k, "SYS") && st.punct(k + 1, '.')) k += 2;
  if (k >= st.size() || st.toks[k].kind != Tok::Word) return false;
  if (!view_of(st.name(k), v)) return false;
  at = k;
  return true;
}

struct Cond {
  int col;
  int param = -1;    // placeholder index, or -1 for a literal
  std::string text;  // literal
};

// One side of a condition: a column ([alias.]name) or a value (placeholder, text or number).
struct Side {
  bool is_col = false;
  std::string name;
  int param = -1;
  std::string text;
  size_t next = 0;
};

bool read_side(const Statement &st, size_t k, Side &s) {
  if (k >= st.size()) return false;
  const Token &t = st.toks[k];
  if (t.kind == Tok::Word) {
    // Of alias.name only the part after the dot is kept; the alias itself is not checked against
    // the FROM.
    if (k + 2 < st.size() && st.punct(k + 1, '.') && st.toks[k + 2].kind == Tok::Word) k += 2;
    s.is_col = true;
    s.name = st.name(k);
  } else if (t.kind == Tok::Param) {
    s.param = t.param;
  } else if (t.kind == Tok::String) {
    std::string_view v = st.tok(k);
    // The loop leaves out the enclosing quotes and keeps one of each doubled quote: 'A''B' becomes
    // A'B.
    for (size_t i = 1; i + 1 < v.size(); i++) {
      s.text += v[i];
      if (v[i] == '\'') i++;
    }
  } else if (t.kind == Tok::Number) {
    s.text = std::string(st.tok(k));
  } else {
    return false;
  }
  s.next = k + 1;
  return true;
}

struct Order {
  int col;
  bool desc;
};

class CatalogCursor : public Cursor {
 public:
  CatalogCursor(Session &s, View v) : session_(s), view_(v) {
    if (v == View::Indexes)
      cols_def_.assign(std::begin(kIndexCols), std::end(kIndexCols));
    else
      cols_def_.assign(std::begin(kIndColCols), std::end(kIndColCols));
  }

  int col_index(const std::string &name) const {
    for (size_t i = 0; i < cols_def_.size(); i++)
      if (name == cols_def_[i].name) return static_cast<int>(i);
    return -1;
  }

  // Fills select_, conds_, order_ and columns_ by appending, so it runs once on a fresh cursor and
  // before open(). False means the query has a form outside the supported one and why says which
  // part stopped it.
  bool read(const Statement &st, size_t view_at, std::string &why) {
    // Select list.
    size_t from = find_word(st, 0, "FROM");
    size_t k = 1;
    if (st.punct(1, '*') && from == 2) {
      for (size_t i = 0; i < cols_def_.size(); i++) select_.push_back(static_cast<int>(i));
    } else {
      // For SELECT I.INDEX_NAME, UNIQUENESS FROM the tokens run from 1 to 5 and from is 6: k goes
      // 1, 3 past the alias, 4 at the comma, 5, then 6 and stops. A column alias fails the comma
      // test.
      while (k < from) {
        // [alias.]column
        if (k + 2 < from && st.punct(k + 1, '.')) k += 2;
        if (st.toks[k].kind != Tok::Word) return fail(why, "the select list");
        int c = col_index(st.name(k));
        if (c < 0) return fail(why, "column " + st.name(k));
        select_.push_back(c);
        k++;
        if (k < from && !st.punct(k, ',')) return fail(why, "the select list");
        k++;
      }
    }
    // Optional alias after the view name.
    k = view_at + 1;
    // WHERE and ORDER are words too; without the two exclusions they would be swallowed as the
    // alias and the rest could not be read.
    if (k < st.size() && st.toks[k].kind == Tok::Word && !st.word(k, "WHERE") &&
        !st.word(k, "ORDER"))
      k++;
    if (st.word(k, "WHERE")) {
      k++;
      for (;;) {
        Cond c;
        Side l, r;
        // Exactly one side must be a column, so comparisons of two columns or of two values are
        // refused. The order is free: 'T1' = TABLE_NAME reads like TABLE_NAME = 'T1'.
        if (!read_side(st, k, l) || !st.punct(l.next, '=') || !read_side(st, l.next + 1, r) ||
            l.is_col == r.is_col)
          return fail(why, "the WHERE conditions");
        const Side &col = l.is_col ? l : r;
        const Side &val = l.is_col ? r : l;
        c.col = col_index(col.name);
        if (c.col < 0) return fail(why, "column " + col.name);
        c.param = val.param;
        c.text = val.text;
        conds_.push_back(c);
        // Reading goes on after the right-hand side, whichever side held the column.
        k = r.next;
        if (st.word(k, "AND")) {
          k++;
          continue;
        }
        break;
      }
    }
    if (st.word(k, "ORDER") && st.word(k + 1, "BY")) {
      k += 2;
      for (;;) {
        if (k + 2 < st.size() && st.punct(k + 1, '.')) k += 2;
        Order o{};
        if (k < st.size() && st.toks[k].kind == Tok::Number) {
          int pos = std::atoi(std::string(st.tok(k)).c_str());
          // A position counts from 1 in the select list, not in the view: ORDER BY 2 sorts by
          // select_[1].
          if (pos < 1 || pos > static_cast<int>(select_.size()))
            return fail(why, "the ORDER BY position");
          o.col = select_[static_cast<size_t>(pos - 1)];
        } else if (k < st.size() && st.toks[k].kind == Tok::Word) {
          // A name is looked up in the whole view, so a query may sort by a column it does not
          // select.
          o.col = col_index(st.name(k));
          if (o.col < 0) return fail(why, "column " + st.name(k));
        } else {
          return fail(why, "the ORDER BY list");
        }
        k++;
        o.desc = st.word(k, "DESC");
        if (st.word(k, "ASC") || st.word(k, "DESC")) k++;
        order_.push_back(o);
        if (st.punct(k, ',')) {
          k++;
          continue;
        }
        break;
      }
    }
    // Leftover tokens, such as OR or GROUP BY, must refuse the query: ignoring them would return
    // rows the caller did not ask for.
    if (k != st.size()) return fail(why, "the text after the view");
    // columns_ gets one entry per entry of select_ in the same order, which lets cell() use the
    // caller's column number as an index into select_.
    for (int c : select_) {
      Column col;
      col.name = cols_def_[static_cast<size_t>(c)].name;
      if (cols_def_[static_cast<size_t>(c)].number) {
        col.type.t = OT::Number;
      } else {
        col.type.t = OT::Varchar2;
        col.type.len = 30;
      }
      col.nullable = false;
      columns_.push_back(col);
    }
    return true;
  }

  const std::vector<Column> &columns() const override { return columns_; }

  int execute(ParamSource &, int, int, ExecResult &, Error &e) override {
    e.set(900, "the catalogue views can only be queried");
    return 900;
  }

  // Starts afresh on each call, so the same cursor can be opened again with other parameters; the
  // conditions from read() stay.
  int open(ParamSource &p, int row, Error &e) override {
    rows_.clear();
    at_ = 0;
    // The values the conditions compare with.
    std::vector<std::string> want(conds_.size());
    for (size_t i = 0; i < conds_.size(); i++) {
      if (conds_[i].param < 0) {
        want[i] = conds_[i].text;
        continue;
      }
      Value v;
      int rc = p.get(row, conds_[i].param, v, e);
      if (rc) return rc;
      if (v.kind == Value::Text)
        want[i].assign(v.s, v.n);
      else if (v.kind == Value::Int)
        want[i] = std::to_string(v.i);
      else if (v.kind == Value::Real)
        want[i] = number_text(v.d);
      else
        want[i] = std::string(1, '\0');  // null matches nothing
    }
    // The table name only narrows what the backend lists. Every condition is still checked below,
    // so if TABLE_NAME is given twice with different values no row passes, although only the last
    // one reaches the backend.
    std::string table;
    for (size_t i = 0; i < conds_.size(); i++)
      if (std::string(cols_def_[static_cast<size_t>(conds_[i].col)].name) == "TABLE_NAME")
        table = want[i];
    std::vector<IndexInfo> list;
    int rc = session_.list_indexes(table, list, e);
    if (rc) return rc;
    std::vector<std::vector<std::string>> all;
    for (const IndexInfo &ix : list) {
      if (view_ == View::Indexes) {
        all.push_back(
            {ix.owner, ix.name, ix.owner, ix.table, "TABLE", ix.unique ? "UNIQUE" : "NONUNIQUE"});
      } else {
        // IndColumns has one row per indexed column: an index on (A, B) gives A with position 1
        // and B with position 2.
        for (size_t c = 0; c < ix.columns.size(); c++)
          all.push_back(
              {ix.owner, ix.name, ix.owner, ix.table, ix.columns[c], std::to_string(c + 1)});
      }
    }
    for (auto &r : all) {
      bool ok = true;
      for (size_t i = 0; i < conds_.size() && ok; i++) {
        const std::string &have = r[static_cast<size_t>(conds_[i].col)];
        // Comparing by value lets the texts 1 and 1.0 both match position 1; a value that is not a
        // number matches no row.
        if (cols_def_[static_cast<size_t>(conds_[i].col)].number) {
          double a = 0, b = 0;
          ok = parse_number(have.data(), have.size(), a) &&
               parse_number(want[i].data(), want[i].size(), b) && a == b;
        } else {
          ok = have == want[i];
        }
      }
      if (ok) rows_.push_back(std::move(r));
    }
    // Rows with equal keys keep the backend's order, and so does the whole list when there is no
    // ORDER BY.
    std::stable_sort(rows_.begin(), rows_.end(), [this](const auto &x, const auto &y) {
      for (const Order &o : order_) {
        const std::string &a = x[static_cast<size_t>(o.col)];
        const std::string &b = y[static_cast<size_t>(o.col)];
        int cmp;
        // As texts, position 10 would sort before position 2.
        if (cols_def_[static_cast<size_t>(o.col)].number)
          cmp = std::atoi(a.c_str()) - std::atoi(b.c_str());
        else
          cmp = a.compare(b);
        if (cmp != 0) return o.desc ? cmp > 0 : cmp < 0;
      }
      return false;
    });
    return 0;
  }

  int next(Error &) override {
    if (at_ >= rows_.size()) return 0;
    cur_ = at_++;
    return 1;
  }

  // Needs a preceding next() that returned 1. A text cell points into rows_, so it holds until
  // open() clears the rows.
  Cell cell(int col) override {
    Cell c;
    int src = select_[static_cast<size_t>(col)];
    const std::string &v = rows_[cur_][static_cast<size_t>(src)];
    if (cols_def_[static_cast<size_t>(src)].number) {
      c.kind = Cell::Int;
      c.i = std::atoll(v.c_str());
    } else {
      c.kind = Cell::Text;
      c.s = v.data();
      c.n = v.size();
    }
    return c;
  }

 private:
  bool fail(std::string &why, const std::string &what) {
    why =
        "the catalogue views are answered for SELECT <columns> FROM <view> [WHERE <column> "
        "= <value> AND ...] [ORDER BY <columns>]; cannot read " +
        what;
    return false;
  }

  // Held by reference and used in open(), so the session must outlive the cursor.
  Session &session_;
  View view_;
  std::vector<ViewColumn> cols_def_;
  std::vector<int> select_;
  std::vector<Cond> conds_;
  std::vector<Order> order_;
  std::vector<Column> columns_;
  // Full view rows in cols_def_ order, not cut down to the select list, since sorting may need the
  // other columns.
  std::vector<std::vector<std::string>> rows_;
  // at_ is the row next() will deliver, cur_ the one cell() reads.
  size_t at_ = 0, cur_ = 0;
};

}  // namespace

bool is_catalog_query(const Statement &st) {
  size_t at;
  View v;
  return st.kind == Kind::Select && st.word(0, "SELECT") && find_view(st, at, v);
}

// Two refusals are told apart: 942 when the FROM names no known view, 900 when the view is known
// but read() cannot follow the query.
std::unique_ptr<Cursor> catalog_prepare(const Statement &st, Session &s, Error &e) {
  size_t at;
  View v;
  if (!find_view(st, at, v)) {
    e.set(942, "not a catalogue view");
    return nullptr;
  }
  auto c = std::make_unique<CatalogCursor>(s, v);
  std::string why;
  if (!c->read(st, at, why)) {
    e.set(900, why);
    return nullptr;
  }
  return c;
}

}  // namespace kvoci
