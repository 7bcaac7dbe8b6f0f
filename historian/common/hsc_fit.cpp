// Texts cut to a message tag's length at a word, names kept whole (hsc_fit.h).
#include "hsc_fit.h"

#include <cctype>

#include "kvkernel.h"

namespace {

const std::string kMark = "...";

bool is_name(const std::string& w)
{
  for (size_t i = 0; i < w.size(); i++) {
    char c = w[i];
    if (c == '/' || c == '\\' || c == '%' || c == '_')
      return true;
    // A dot or colon inside the word (a file's type, a tag's element), not one that ends it.
    if ((c == '.' || c == ':') && i > 0 && i + 1 < w.size() && std::isalnum(static_cast<unsigned char>(w[i + 1])))
      return true;
  }
  return false;
}

// The longest run of whole words of s within n characters, without blanks at its end.
std::string words_within(const std::string& s, size_t n)
{
  std::string head;
  if (s.size() <= n) {
    head = s;
  } else {
    size_t cut = s.rfind(' ', n);
    head = cut == std::string::npos ? std::string() : s.substr(0, cut);
  }
  while (!head.empty() && head.back() == ' ')
    head.pop_back();
  return head;
}

}  // namespace

std::string hsc_fit_text(const std::string& text, size_t room)
{
  if (text.size() <= room)
    return text;
  if (room <= kMark.size())
    return text.substr(0, room);
  // The last name that a plain cut would not show whole.
  size_t nb = std::string::npos, ne = 0;
  for (size_t b = 0; b < text.size();) {
    while (b < text.size() && text[b] == ' ')
      b++;
    size_t e = text.find(' ', b);
    if (e == std::string::npos)
      e = text.size();
    if (e > b && e + kMark.size() + 1 > room && is_name(text.substr(b, e - b))) {
      nb = b;
      ne = e;
    }
    b = e;
  }
  if (nb != std::string::npos) {
    std::string name = text.substr(nb, ne - nb);
    if (name.size() + kMark.size() + 1 > room) {
      // No room for the marker, its blank and the name: the name's end, from a path separator
      // when there is one.
      size_t from = name.size() - (room - kMark.size());
      size_t sep = name.find_first_of("/\\", from);
      return kMark + name.substr(sep != std::string::npos ? sep : from);
    }
    size_t left = room - name.size() - kMark.size();
    std::string head = left > 2 ? words_within(text.substr(0, nb), left - 2) : std::string();
    return head.empty() ? kMark + " " + name : head + " " + kMark + " " + name;
  }
  std::string head = words_within(text, room - kMark.size() - 1);
  if (head.empty())
    return text.substr(0, room - kMark.size()) + kMark;
  return head + " " + kMark;
}

size_t hsc_msg_room(uint32_t tag)
{
  KV_TYPE_INFO info{};
  if (kv_get_type_info(uint16_t(tag & 0xFFFFu), &info) != 0 || info.kind != KV_MESSAGE || info.size == 0)
    return 80;
  return info.size;
}
