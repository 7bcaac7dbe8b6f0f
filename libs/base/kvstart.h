// kvstart.h: what a program started by hand at a terminal is told on standard error. The run-time
// tasks report through their status and message tags, which nobody at a terminal sees, and their
// texts come from message files that may not be found; these lines are built in and always reach
// the person: why the task could not register with the kernel (which environment values it read,
// which one was missing or names no running application, and how run-time tasks are started),
// an option the program does not know, a start-up failure that ends the task.
#pragma once

#include <string>

// The program's name as its lines begin ("tablelog"), from the name it was started under.
const char* kv_start_prog();

// One line "<program>: <text>" on standard error.
void kv_start_say(const std::string& text);

// The kernel refused the registration of task `task` with `result` (a negative result of
// kv_register_task or kv_register_task_in): says why, which of KVAPP, KVNAME, KVDOMAIN and KVUSER
// were read and with what value, and that run-time tasks are started by the run manager or by
// `kvkern task`.
void kv_start_register_failed(const char* task, int result);

// Whether arg asks for the usage: -h, -?, --help (any case of the letter).
bool kv_start_is_help(const char* arg);
// Whether any argument after the program's name asks for it.
bool kv_start_wants_help(int argc, char** argv);

// An option the program does not know: "<program>: unknown option <opt>", and the usage lines
// when given.
void kv_start_unknown_option(const char* opt, const char* usage = nullptr);
