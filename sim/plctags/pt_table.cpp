// The decoding table's text: one setting per line, `#` starts a comment; every word is checked
// and a fault names the file and the line.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "plctags.h"

namespace {

constexpr size_t kMaxFile = 1 << 20;   // a table is a page or two; more is not a table
// The field limit holds for each data set, not for the whole table.
constexpr size_t kMaxSets = 256, kMaxFields = 1024, kMaxTag = 47;

struct TypeName {
  const char* name;
  PT_TYPE type;
};
const TypeName kTypes[] = {
    {"bit", PT_BIT},         {"int16", PT_INT16},         {"uint16", PT_UINT16},
    {"int32", PT_INT32},     {"uint32", PT_UINT32},       {"float32", PT_FLOAT32},
    {"int32lw", PT_INT32LW}, {"uint32lw", PT_UINT32LW}, {"float32lw", PT_FLOAT32LW},
};

// Takes plain digits only, with no sign or space. Nine digits at most keep the number within a
// 32-bit long, so strtol cannot overflow. *out is left alone on failure.
bool whole(const std::string& s, long lo, long hi, long* out)
{
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long n = std::strtol(s.c_str(), nullptr, 10);
  if (n < lo || n > hi)
    return false;
  *out = n;
  return true;
}

// The whole word must be a number, so "1.5x" fails at *end. errno is cleared first because strtod
// sets it on a range error but does not reset it; "inf" and "nan" parse, and isfinite refuses
// them.
bool real(const std::string& s, double* out)
{
  if (s.empty() || s.size() > 32)
    return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (!end || *end || errno || !std::isfinite(v))
    return false;
  *out = v;
  return true;
}

std::string where(const std::string& file, int line) { return file + ": line " + std::to_string(line) + ": "; }

// Returns -1 so that a parser step can report and leave in one statement; set_done compares it
// with 0 to turn it into false.
int fail(std::string* err, const std::string& file, int line, const std::string& what)
{
  *err = where(file, line) + what;
  return -1;
}

bool tag_text_ok(const std::string& t) { return !t.empty() && t.size() <= kMaxTag; }

// The last data set, once its fields are all read: it has some, and it is read or written.
bool set_done(const PT_TABLE* t, std::string* err)
{
  if (t->sets.empty())
    return true;
  // The fault is known only once the next data set or the end of the text is reached, so the
  // message names the set's own line, not the current one.
  const PT_DATASET& s = t->sets.back();
  if (s.fields.empty())
    return fail(err, t->file, s.line, "the data set " + s.ctrl + " has no fields") == 0;
  bool writes = false;
  for (const PT_FIELD& f : s.fields)
    writes = writes || f.write;
  if (s.period_ms == 0 && !writes)
    return fail(err, t->file, s.line, "the data set " + s.ctrl + " is never read (period 0) and has no field to write") == 0;
  return true;
}

}  // namespace

// One pass over the lines that stops at the first fault. *t is reset at the start, and after a
// failure it holds whatever was read up to then, so it is usable only when 0 is returned.
int pt_parse(const std::string& text, const std::string& file, PT_TABLE* t, std::string* err)
{
  *t = PT_TABLE{};
  t->file = file;
  if (text.size() > kMaxFile)
    return fail(err, file, 1, "the table is larger than " + std::to_string(kMaxFile) + " bytes");
  std::istringstream in(text);
  // Both maps span the whole table, so a repeat is found across data sets and the message can name
  // the first line.
  std::map<std::string, int> tag_line, ctrl_line;
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    n++;
    // The cut is made wherever the `#` stands, so a tag's text cannot contain one.
    size_t hash = l.find('#');
    if (hash != std::string::npos)
      l.erase(hash);
    // Splitting at white space also drops the carriage return of a CRLF file, which pt_load leaves
    // in by reading in binary.
    std::istringstream ws(l);
    std::vector<std::string> w;
    for (std::string s; ws >> s;)
      w.push_back(s);
    if (w.empty())
      continue;
    const std::string& k = w[0];
    if (k == "mailbox" || k == "driver") {
      if (w.size() != 2 || !tag_text_ok(w[1]))
        return fail(err, file, n, k + " takes one tag (the " + (k == "mailbox" ? "task's own mailbox" : "driver's request mailbox") + ")");
      std::string& dst = k == "mailbox" ? t->mailbox : t->driver;
      int& at = k == "mailbox" ? t->mailbox_line : t->driver_line;
      // An empty text means not given yet, which holds because tag_text_ok refuses empty tags.
      if (!dst.empty())
        return fail(err, file, n, k + " is given twice (first in line " + std::to_string(at) + ")");
      dst = w[1];
      at = n;
      continue;
    }
    if (k == "dataset") {
      long ms = 0;
      if (w.size() != 4 || w[2] != "period" || !tag_text_ok(w[1]))
        return fail(err, file, n, "a data set is 'dataset CONTROLTAG period MS'");
      if (!whole(w[3], 0, PT_MAX_PERIOD, &ms) || (ms != 0 && ms < PT_MIN_PERIOD))
        return fail(err, file, n, "the period '" + w[3] + "' is not 0 (never read) or " + std::to_string(PT_MIN_PERIOD) +
                                      ".." + std::to_string(PT_MAX_PERIOD) + " ms");
      // The previous set has to be checked before the new one is pushed, since set_done looks at
      // the last set in the list.
      if (!set_done(t, err))
        return -1;
      if (t->sets.size() == kMaxSets)
        return fail(err, file, n, "more than " + std::to_string(kMaxSets) + " data sets");
      if (ctrl_line.count(w[1]))
        return fail(err, file, n, "the data set " + w[1] + " is given twice (first in line " + std::to_string(ctrl_line[w[1]]) + ")");
      ctrl_line[w[1]] = n;
      PT_DATASET s;
      s.line = n;
      s.ctrl = w[1];
      s.period_ms = int(ms);
      t->sets.push_back(s);
      continue;
    }
    // A field: OFFSET[.BIT] TYPE SCALE TAG [write]
    if (k.find_first_not_of("0123456789.") != std::string::npos)
      return fail(err, file, n, "'" + k + "' is no setting (mailbox, driver, dataset) and no field's offset");
    // Only words made of digits and dots get this far; a malformed one such as "1.2.3" is caught
    // by the offset checks below.
    if (t->sets.empty())
      return fail(err, file, n, "a field comes before its data set");
    if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "write"))
      return fail(err, file, n, "a field is 'OFFSET TYPE SCALE TAG [write]'");
    PT_DATASET& s = t->sets.back();
    if (s.fields.size() == kMaxFields)
      return fail(err, file, n, "more than " + std::to_string(kMaxFields) + " fields in the data set " + s.ctrl);
    PT_FIELD f;
    f.line = n;
    // A new field already has the type uint16, so an unknown type name shows only through this
    // flag.
    bool typed = false;
    for (const TypeName& tn : kTypes)
      if (w[1] == tn.name) {
        f.type = tn.type;
        typed = true;
      }
    if (!typed)
      return fail(err, file, n, "no type '" + w[1] + "' (bit, int16, uint16, int32, uint32, float32, int32lw, uint32lw, float32lw)");
    // "12.3" gives element 12 and bit 3. Without a dot substr takes the whole word and bit stays
    // -1, the form pt_fits asks for in a bit data set. ".3" and "12." fail, as whole() refuses an
    // empty part.
    size_t dot = k.find('.');
    long off = 0, bit = -1;
    if (!whole(k.substr(0, dot), 0, 65535, &off))
      return fail(err, file, n, "the offset '" + k + "' is not an element 0..65535");
    if (dot != std::string::npos) {
      if (f.type != PT_BIT || !whole(k.substr(dot + 1), 0, 15, &bit))
        return fail(err, file, n, "the offset '" + k + "': ELEMENT.BIT (bit 0..15) is for the type bit only");
    }
    f.offset = uint16_t(off);
    f.bit = int(bit);
    // The text must be exactly "1" or "-", so "1.0" is refused; the field keeps its default scale
    // of 1. For the other types 0 is refused because the conversions divide by the scale.
    if (f.type == PT_BIT) {
      if (w[2] != "1" && w[2] != "-")
        return fail(err, file, n, "a bit has no scale ('-' or 1), not '" + w[2] + "'");
    } else if (!real(w[2], &f.scale) || f.scale == 0) {
      return fail(err, file, n, "the scale '" + w[2] + "' is not a number other than 0");
    }
    if (!tag_text_ok(w[3]))
      return fail(err, file, n, "the tag '" + w[3] + "' is longer than " + std::to_string(kMaxTag) + " characters");
    f.tag = w[3];
    f.write = w.size() == 5;
    // A tag may stand in one field of the whole table, so two answers cannot set the same tag in
    // turn. The texts are compared as written.
    if (tag_line.count(f.tag))
      return fail(err, file, n, "the tag " + f.tag + " is written by line " + std::to_string(tag_line[f.tag]) + " already");
    tag_line[f.tag] = n;
    s.fields.push_back(f);
  }
  // No further dataset line follows the last set, so its check is made here.
  if (!set_done(t, err))
    return -1;
  if (t->mailbox.empty())
    return fail(err, file, n ? n : 1, "no 'mailbox TAG': the task's own mailbox, where the driver answers");
  if (t->driver.empty())
    return fail(err, file, n ? n : 1, "no 'driver TAG': the driver's request mailbox");
  if (t->sets.empty())
    return fail(err, file, n ? n : 1, "no data set");
  return 0;
}

// A file that cannot be opened leaves *t as it was; otherwise pt_parse resets it.
int pt_load(const std::string& path, PT_TABLE* t, std::string* err)
{
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *err = path + ": cannot be read";
    return -1;
  }
  std::string text;
  char b[4096];
  // The last block is usually short: read() then fails, but gcount() still tells how many bytes
  // came, and they are kept. The loop ends when a read brings none.
  while (f.read(b, sizeof b) || f.gcount() > 0) {
    text.append(b, size_t(f.gcount()));
    // Reading stops at most one block past the limit, and pt_parse then refuses the text by its
    // size.
    if (text.size() > kMaxFile)
      break;
  }
  return pt_parse(text, path, t, err);
}
