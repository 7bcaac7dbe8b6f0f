// Release of process-wide lists by their own free operation.
#include "hsc_list.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace list_test {

namespace {

struct ROW {
  char tag[40];
  int station;
};
struct STATION {
  char name[16];
};

ROW *g_rows = nullptr;
uint16_t g_row_count = 0;
STATION *g_stations = nullptr;
uint16_t g_station_count = 0;

TEST(DoFree, EachListHasItsOwnOperation)
{
  g_rows = static_cast<ROW *>(std::calloc(1301, sizeof(ROW)));
  g_row_count = 1301;
  g_stations = static_cast<STATION *>(std::calloc(3, sizeof(STATION)));
  g_station_count = 3;
  ASSERT_NE(g_rows, nullptr);
  ASSERT_NE(g_stations, nullptr);

  do_free<g_rows, g_row_count>();
  EXPECT_EQ(g_rows, nullptr);
  EXPECT_EQ(g_row_count, 0);
  EXPECT_NE(g_stations, nullptr);   // the other list is untouched
  EXPECT_EQ(g_station_count, 3);

  // On an empty list it only clears; a stale count is cleared too.
  g_row_count = 7;
  do_free<g_rows, g_row_count>();
  EXPECT_EQ(g_rows, nullptr);
  EXPECT_EQ(g_row_count, 0);

  do_free<g_stations, g_station_count>();
  EXPECT_EQ(g_stations, nullptr);
  EXPECT_EQ(g_station_count, 0);
}

}  // namespace

}  // namespace list_test
