// kvdbgout.h: the debugger output. A text passed to OutputDebugString goes, as it stands (the caller
// ends its own lines), to the file that $KVDEBUGOUT names, appended; without that value, or when the
// file cannot be opened, to standard error. Each call is one write, so texts from several threads
// and processes never mix inside one text.
#pragma once

void OutputDebugString(const char *text);
void OutputDebugStringA(const char *text);
