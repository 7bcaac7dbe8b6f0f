// kvui_tmpl.h: dialog templates and accelerator tables of a program's modules, per language.
//
// A module's templates live in "<KVHOME>/res/<lang>/<module>.dlg" beside its string table, with the
// same language rule (the installation's language, else English; a damaged file is reported). Lines:
//     # a comment
//     dialog 350 "Delete" 46 9            id, caption, width and height in character cells
//     static 351 "" 2 1 42 3              kind, id, text, x, y, width, height, then styles
//     button 1 "&Yes" 2 6 9 1 default
//     end
//     accel 102
//     key ctrl+backspace 304              keys: a letter, f1..f12, backspace, delete, insert,
//     key alt+f4 57665                    enter, escape, tab, up, down, left, right, home, end,
//     end                                 pgup, pgdn; modifiers shift+, ctrl+, alt+
// Kinds: static edit button check radio group combo list progress. Styles: disabled hidden
// readonly sorted extsel default group right notab. An '&' in a text marks the letter that
// Alt picks ("&&" is a plain '&'). Control ids are 0 to 65535 (statics without an id use -1).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvui_defs.h"

struct KVUI_CTRL_TMPL {
  KVUI_KIND kind;
  int id;
  std::string text;
  int x, y, w, h;
  uint32_t style;
};

struct KVUI_DLG_TMPL {
  int id;
  std::string caption;
  int w, h;
  std::vector<KVUI_CTRL_TMPL> controls;
};

struct KVUI_ACCEL {
  int code;
  unsigned mods;
  UINT cmd;
};

struct KVUI_TEMPLATES {
  std::string lang;
  std::map<int, KVUI_DLG_TMPL> dialogs;
  std::map<int, std::vector<KVUI_ACCEL>> accels;
};

// The templates of a module, loaded once per process (null with kvui_res_last_error set).
const KVUI_TEMPLATES* kvui_tmpl_module(const char* module);
// Parses template text (the file's contents); false with the line number on a fault.
bool kvui_tmpl_parse(const std::string& text, KVUI_TEMPLATES* out, int* bad_line);
// The dialog template `id` of the module, or null.
const KVUI_DLG_TMPL* kvui_tmpl_dialog(const char* module, int id);
// Forgets the loaded modules (tests that change KVHOME).
void kvui_tmpl_reset();
// Reads a key name such as "ctrl+backspace"; false when it is not one.
bool kvui_key_parse(const std::string& name, KVUI_KEY* key);
