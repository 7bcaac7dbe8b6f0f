// Option iterator shared by the historian and the database logger: the items come either from the
// program's argument vector or from the start-argument text the kernel holds for the task, and are
// handed out one option (letter and value) at a time. Process-wide state; single-threaded callers.
#pragma once

#include <string>

// Take the program's arguments (including the program name, which is skipped because it does not
// begin with "-") as the item list. The vector must stay valid while options are read.
void arg_set_argv(int count, char **argv);

// Split a start-argument text into items. The text is cut in place and belongs to this module for
// the rest of the run. A null or blank text gives an empty list. Returns 0, or -1 when the item
// array cannot be allocated (the list is then empty).
int arg_split_text(char *text);

// The next option's letter (case as given) with its value text in *value, or null when it has none.
// Returns 0 when no option is left; the next call then starts again at the first item.
// A lone "-" gives the letter 0 as well, which callers take as the end of the options.
int arg_next_option(const char **value);

// The first option of the items whose letter is not among `known`, as it was written ("-Z", "-Zx");
// "" when every option is known. The items are read to their end, so that the next reader starts
// again at the first one.
std::string arg_first_unknown(const char *known);

// The command line of a historian program started by hand, looked at before anything else: 0 when
// it asks for the usage (-h, -?, --help: shown on standard error), else -1 to go on; an option not
// among `known` is named on standard error as ignored.
int arg_check_command_line(int argc, char **argv, const char *known, const char *usage);
