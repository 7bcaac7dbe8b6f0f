// Texts fitted into a message tag of a given length: whole when they fit, else cut at a word with
// the names they must show (files, tags, placeholders) kept whole.
#include <gtest/gtest.h>

#include "hsc_fit.h"

namespace fit_test {

TEST(HscFit, ATextIsWholeOrCutAtAWordKeepingItsNames)
{
  struct Case {
    const char* text;
    size_t room;
    const char* fitted;
  } cases[] = {
      {"Historian running", 80, "Historian running"},
      {"", 10, ""},
      // exactly the room
      {"abcd efgh", 9, "abcd efgh"},
      // cut at a word, marked
      {"Alias HIST: the database cannot take the work now: ORA-01653: unable to extend table", 60,
       "Alias HIST: the database cannot take the work now: ..."},
      {"ROWVAULT 1653: ORA-01653: unable to extend table (SQLite: database or disk is full)", 120,
       "ROWVAULT 1653: ORA-01653: unable to extend table (SQLite: database or disk is full)"},
      // a file named at the end keeps its whole name
      {"Cannot open the configuration table /tmp/kvapp-1234/d1/ct/ro7hist.ct", 50,
       "Cannot open ... /tmp/kvapp-1234/d1/ct/ro7hist.ct"},
      // a tag and a placeholder
      {"Alias HIST: the status tag names no tag of the application: STAT:17", 40,
       "Alias HIST: the status tag ... STAT:17"},
      {"Row 3 of ALIASES: the connect text is still the placeholder %KVSQL_CONNECT%", 50,
       "Row 3 of ALIASES: the connect ... %KVSQL_CONNECT%"},
      // a name longer than the room keeps its end
      {"File /a/very/long/directory/name/that/goes/on/and/on/hist.db", 24, ".../on/and/on/hist.db"},
      // one long word: cut inside it
      {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefg..."},
      // a name that fills the room but for the marker: the marker's blank must fit too
      {"xxx a/bcdefg", 11, ".../bcdefg"},
      // no room for a marker
      {"abcdef", 2, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.room));
    std::string f = hsc_fit_text(c.text, c.room);
    EXPECT_EQ(f, c.fitted);
    EXPECT_LE(f.size(), c.room);
  }
}

}  // namespace fit_test
