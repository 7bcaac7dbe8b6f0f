// ac_resources.cpp: Alertcfg's string table (the display names of the alarm properties) and the
// registration scripts of its application and of its two classes.
#include "ac_module.h"

namespace {

// Holds the module's static resource data: a table of display strings and three registration
// scripts, joined in g_ac_resources. main hands that object to kvres_set_module before the
// module's Init. The application's script is then run by its id from RegisterServer and
// UnregisterServer, while the object map ties the other two to their classes. Strings and scripts
// sit in separate arrays, so ids 100 to 102 occur in both without meaning the same thing.
const KVRES_STRING strings[] = {
    {100, "Alertcfg"},
    {101, "CompositeState"}, {102, "Enable"}, {103, "Arrangement"}, {104, "quality"}, {105, "qualityString"},
    {106, "nametag"}, {107, "Alarm Message"}, {108, "state"}, {109, "Status"}, {110, "AckString"}, {111, "ack"},
    {112, "active"}, {113, "Initial Time"}, {114, "Normal Time"}, {115, "Acknowledge Time"}, {116, "Priority"},
    {117, "ackSecurity"}, {118, "enableSecurity"}, {119, "Tag Name"}, {120, "AID"}, {121, "Group Name"},
    {122, "Area Name"}, {123, "Variable1"}, {124, "Variable2"}, {125, "Variable3"}, {126, "Variable4"},
    {127, "Operator"}, {128, "Group Message"}, {129, "Lan ID"}, {130, "Logbook"}, {131, "SEQ"},
};

// These stay macros because the scripts join them with neighbouring literals at compile time; a
// char pointer constant would not concatenate.
#define AC_TYPELIB "{BBF3C9A7-63C7-11D4-91A1-000102353ED5}"
#define AC_APPID "{BBF3C9A8-63C7-11D4-91A1-000102353ED5}"
#define AC_CATEGORY "{238345F2-2259-11d3-9B05-00104B8FCA2A}"
// Has to be the same class id as CLSID_AlarmServerDesign in the object map, or COM would start the
// process for a class it does not register.
#define AC_SERVER_CLSID "{BBF3C9BE-63C7-11D4-91A1-000102353ED5}"
#define AC_GROUP_CLSID "{BBF3C9D3-63C7-11D4-91A1-000102353ED5}"

// A ProgID pair (versioned and version-independent) of a class.
#define AC_PROGIDS(progid, desc, clsid)                                                                      \
  "  " progid ".1 = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n  }\n"                                    \
  "  " progid " = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n    CurVer = s '" progid ".1'\n  }\n"

// NoRemove keeps keys shared with other software when the script is unregistered, and ForceRemove
// clears a class key before it is written anew. The server class has two ProgID pairs leading to
// one CLSID, but its own key names only KV.AlarmDevServer.
const KVRES_SCRIPT scripts[] = {
    {IDR_ALERTCFG, "HKCR\n{\n"
                   "  NoRemove AppID\n  {\n"
                   "    " AC_APPID " = s 'Alertcfg'\n"
                   "    'Alertcfg.EXE'\n    {\n      val AppID = s '" AC_APPID "'\n    }\n"
                   "  }\n"
                   "  NoRemove 'Component Categories'\n  {\n"
                   "    NoRemove " AC_CATEGORY "\n    {\n      val '409' = s 'Tarnwell Alarm Servers'\n    }\n"
                   "  }\n}\n"},
    {IDR_ALARMSERVERDESIGN,
     "HKCR\n{\n" AC_PROGIDS("KV.AlarmDevServer", "Tarnwell Korvane Alarm Development Server", AC_SERVER_CLSID)
         AC_PROGIDS("Alertcfg.AlarmServerDesign", "AlarmServerDesign Class", AC_SERVER_CLSID)
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove " AC_SERVER_CLSID " = s 'Tarnwell Korvane Alarm Development Server'\n    {\n"
     "      ProgID = s 'KV.AlarmDevServer.1'\n      VersionIndependentProgID = s 'KV.AlarmDevServer'\n"
     "      LocalServer32 = s '%MODULE%'\n"
     "      val AppID = s '" AC_APPID "'\n      'TypeLib' = s '" AC_TYPELIB "'\n"
     "      'Implemented Categories'\n      {\n        " AC_CATEGORY "\n      }\n"
     "    }\n  }\n}\n"},
    {IDR_ALARMGROUPDESIGN,
     "HKCR\n{\n" AC_PROGIDS("Alertcfg.AlarmGroupDesign", "AlarmGroupDesign Class", AC_GROUP_CLSID)
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove " AC_GROUP_CLSID " = s 'AlarmGroupDesign Class'\n    {\n"
     "      ProgID = s 'Alertcfg.AlarmGroupDesign.1'\n      VersionIndependentProgID = s 'Alertcfg.AlarmGroupDesign'\n"
     "      LocalServer32 = s '%MODULE%'\n"
     "      val AppID = s '" AC_APPID "'\n      'TypeLib' = s '" AC_TYPELIB "'\n"
     "    }\n  }\n}\n"},
};

} // namespace

// Outside the unnamed namespace because ac_module.h declares it extern. Both counts come from the
// arrays, so a new entry needs no change here.
KVRES_MODULE g_ac_resources = {"Alertcfg", strings, sizeof strings / sizeof strings[0], scripts,
                               sizeof scripts / sizeof scripts[0]};
