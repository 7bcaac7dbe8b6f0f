// kvprint_render.cpp: the two forms of a print job. Text: the rows of each page as lines, a form feed
// between pages. PDF: a small writer of our own, one PDF page per page with the rows set in Courier
// (a built-in font every reader has), uncompressed, with a cross-reference table.
#include "kvprint_internal.h"

#include <cstdio>

namespace kvprinti {
namespace {

// A PDF string literal of 8-bit text (WinAnsi encoding): parentheses and backslashes escaped, bytes
// outside printable ASCII written in octal.
std::string pdf_string(const std::string &s)
{
  std::string out = "(";
  for (unsigned char c : s) {
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c > 0x7e) {
      char oct[8];
      snprintf(oct, sizeof oct, "\\%03o", c);
      out += oct;
    } else {
      out.push_back(char(c));
    }
  }
  return out + ")";
}

} // namespace

std::string render_text(const std::vector<PageRows> &pages)
{
  std::string out;
  for (size_t i = 0; i < pages.size(); i++) {
    if (i)
      out.push_back('\f');
    for (const std::string &row : pages[i]) {
      out += row;
      out.push_back('\n');
    }
  }
  return out;
}

std::string render_pdf(const Printer &p, int line_height, int ascent, const std::vector<PageRows> &pages)
{
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its contents for each page.
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets(3 + 2 * pages.size() + 1, 0);
  auto object = [&](size_t num, const std::string &body) {
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++)
    kids += std::to_string(4 + 2 * i) + " 0 R ";
  object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); i++) {
    size_t page = 4 + 2 * i, contents = page + 1;
    object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(p.width) + " " +
                     std::to_string(p.height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                     std::to_string(contents) + " 0 R >>");
    std::string stream;
    for (size_t r = 0; r < pages[i].size(); r++) {
      if (pages[i][r].find_first_not_of(' ') == std::string::npos)
        continue;
      // Device y grows downwards from the top; PDF y upwards from the bottom, at the baseline.
      long y = long(p.height) - (long(p.margin_y) + long(r) * line_height + ascent);
      stream += "BT /F1 " + std::to_string(p.font) + " Tf " + std::to_string(p.margin_x) + " " + std::to_string(y) +
                " Td " + pdf_string(pages[i][r]) + " Tj ET\n";
    }
    object(contents, "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
  for (size_t i = 1; i < offsets.size(); i++) {
    char line[24];
    snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

} // namespace kvprinti
