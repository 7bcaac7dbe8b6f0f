// What one external subgroup row says about its calculation: its limits as a history record, and
// its note from the cause code and the aux texts.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spccnvt.h"

namespace {

constexpr int16_t kSplit = 6;
enum { LINE_UCL = 1, LINE_LCL = 2, LINE_USP = 4, LINE_LSP = 8, LINE_CNTR = 16, LINE_LCNTR = 32 };

// strnlen stops at in_size, so a fixed-width field that fills its array without a terminator is
// not read beyond its end. The cut to size - 1 comes after trimming, so leading blanks take no
// room from the text.
void trim_copy(char* out, size_t size, const char* in, size_t in_size)
{
  size_t n = strnlen(in, in_size);
  size_t b = 0;
  while (b < n && (in[b] == ' ' || in[b] == '\t')) b++;
  while (n > b && (in[n - 1] == ' ' || in[n - 1] == '\t')) n--;
  size_t len = n - b < size - 1 ? n - b : size - 1;
  std::memcpy(out, in + b, len);
  out[len] = '\0';
}

}  // namespace

void cnvt_mehi_fill(const SUB5_REC* row, int16_t calc_type, MEHI_REC* rec)
{
  *rec = MEHI_REC{};
  unsigned line = row->line[0];
  rec->offset = row->offset;
  rec->scale = row->norm;
  // A split calculation leaves constant at zero here; it is set below if the row has both centers.
  if (calc_type != kSplit) rec->constant = row->lamda;
  if (line & LINE_CNTR) {
    rec->center = row->ucntr;
    if (calc_type == kSplit && (line & LINE_LCNTR)) {
      // The two centers become their midpoint and their distance: ucntr 10 and lcntr 6 give center
      // 8 and constant 4.
      rec->center = (row->ucntr + row->lcntr) / 2;
      rec->constant = std::fabs(row->ucntr - row->lcntr);
    }
    rec->flags |= CALC_HAS_CENTER;
  }
  if (line & LINE_UCL) rec->ucl = row->ucl, rec->flags |= CALC_HAS_UCL;
  if (line & LINE_LCL) rec->lcl = row->lcl, rec->flags |= CALC_HAS_LCL;
  if (line & LINE_USP) rec->usl = row->usp, rec->flags |= CALC_HAS_USL;
  if (line & LINE_LSP) rec->lsl = row->lsp, rec->flags |= CALC_HAS_LSL;
}

void cnvt_inhi_fill(const SUB5_REC* row, INHI_REC* rec)
{
  *rec = INHI_REC{};
  unsigned line = row->line[0];
  rec->offset = row->offset;
  rec->scale = row->norm;
  rec->constant = row->lamda;
  if (line & LINE_CNTR) rec->center = row->ucntr, rec->flags |= CALC_HAS_CENTER;
  if (line & LINE_UCL) rec->ucl = row->ucl, rec->flags |= CALC_HAS_UCL;
  if (line & LINE_LCL) rec->lcl = row->lcl, rec->flags |= CALC_HAS_LCL;
}

int cnvt_note_text(const SUB5_REC* row, char note[57], char cause[12])
{
  char aux[3][19];
  const char* in[3] = {row->aux1, row->aux2, row->aux3};
  char fetched[3][19];
  for (int i = 0; i < 3; i++) {
    std::memcpy(fetched[i], in[i], sizeof fetched[i]);
    fetched[i][18] = '\0';
    trim_copy(aux[i], sizeof aux[i], in[i], sizeof fetched[i]);
  }
  // The untrimmed texts keep their column positions. Three fields of 18 and two semicolons make 56
  // characters, which with the terminator fill note exactly.
  std::snprintf(note, 57, "%-18s;%-18s;%-18s", fetched[0], fetched[1], fetched[2]);
  // Without this, three blank texts would still leave the semicolons, and the row would count as
  // having a note.
  if (!aux[0][0] && !aux[1][0] && !aux[2][0]) note[0] = '\0';
  trim_copy(cause, 12, row->cause, sizeof row->cause);
  return cause[0] || note[0] ? 1 : 0;
}
