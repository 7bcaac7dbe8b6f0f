// Release of a process-wide list: a pointer to an array of zero-filled records (allocated with
// calloc or malloc) and its unsigned 16-bit element count. Each list gets its own operation:
//     static DRIVER_ROW *g_rows; static uint16_t g_row_count;
//     do_free<g_rows, g_row_count>();
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>

// Frees the list when it is set, then clears the pointer and sets the count to 0.
template <auto &List, auto &Count>
void do_free()
{
  static_assert(std::is_pointer_v<std::remove_reference_t<decltype(List)>>,
                "the list is kept in a pointer");
  static_assert(std::is_same_v<std::remove_reference_t<decltype(Count)>, uint16_t>,
                "the element count is an unsigned 16-bit value");
  if (List)
    std::free(List);
  List = nullptr;
  Count = 0;
}
