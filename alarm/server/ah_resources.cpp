// ah_resources.cpp: Alerthub's string table and the registration scripts of its application and of
// its five classes.
#include "alerthub.h"

namespace {

// The ids carry meaning by their position. The property names stand at 100 plus the property id,
// as with ids 23 to 26, which ah_property_value answers from the record's variables and which are
// named by 123 to 126. The state names follow without a gap, since put_status adds the state's
// number to a base id and falls back to the seventh for states out of range. A name put in between
// would shift the ones after it.
const KVRES_STRING strings[] = {
    {IDS_SERVICENAME, "KVAlarmServer"},
    // The English display names of the alarm properties, the state names, and SEQ's name.
    {101, "CompositeState"}, {102, "Enable"}, {103, "Arrangement"}, {104, "quality"}, {105, "qualityString"},
    {106, "nametag"}, {107, "Alarm Message"}, {108, "state"}, {109, "Status"}, {110, "AckString"}, {111, "ack"},
    {112, "active"}, {113, "Initial Time"}, {114, "Normal Time"}, {115, "Acknowledge Time"}, {116, "Priority"},
    {117, "ackSecurity"}, {118, "enableSecurity"}, {119, "Tag Name"}, {120, "AID"}, {121, "Group Name"},
    {122, "Area Name"}, {123, "Variable1"}, {124, "Variable2"}, {125, "Variable3"}, {126, "Variable4"},
    {127, "Operator"}, {128, "Group Message"}, {129, "Lan ID"}, {130, "Logbook"},
    {131, "Idle"}, {132, "Normal (Unack)"}, {133, "Acknowledged"}, {134, "Active (Unack)"}, {135, "Active (Child)"},
    {136, "Active (Orphan)"}, {137, "<unknown>"}, {138, "SEQ"},
};

// Both ids are macros rather than constants so that the compiler can join them to the script
// literals around them.
#define AH_TYPELIB "{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}"
// The application's script creates this key, and each class names it in its AppID value, which is
// how COM ties the classes to the one application.
#define AH_APPID_TEXT "{B779AED0-153B-11d3-BB05-00609704670A}"

// One class: its two ProgIDs and its CLSID key.
#define AH_CLASS_SCRIPT(progid, desc, clsid)                                                                 \
  "HKCR\n{\n"                                                                                                \
  "  " progid ".1 = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n  }\n"                                    \
  "  " progid " = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n    CurVer = s '" progid ".1'\n  }\n"       \
  "  NoRemove CLSID\n  {\n"                                                                                  \
  "    ForceRemove " clsid " = s '" desc "'\n    {\n"                                                        \
  "      ProgID = s '" progid ".1'\n      VersionIndependentProgID = s '" progid "'\n"                          \
  "      ForceRemove 'Programmable'\n      LocalServer32 = s '%MODULE%'\n"                                     \
  "      val AppID = s '" AH_APPID_TEXT "'\n      'TypeLib' = s '" AH_TYPELIB "'\n    }\n  }\n}\n"

// The scripts use the syntax of ATL's registrar: NoRemove keeps a shared key such as CLSID when
// the classes are unregistered, ForceRemove empties a key before it is written, and %MODULE%
// stands for the path of the executable. CAlarmServer creates its groups and filter by the ProgIDs
// without the .1, so those names must match the ones in its code. IDR_ALARMSERVER is written out
// instead of using the macro because two pairs of ProgIDs lead to its one CLSID, and it adds an
// implemented category.
const KVRES_SCRIPT scripts[] = {
    {IDR_KVALARMSERVER, "HKCR\n{\n"
                        "  NoRemove AppID\n  {\n"
                        "    " AH_APPID_TEXT " = s 'KVAlarmServer'\n"
                        "    'KVAlarmServer.EXE'\n    {\n      val AppID = s '" AH_APPID_TEXT "'\n    }\n"
                        "  }\n}\n"},
    {IDR_ALARM, AH_CLASS_SCRIPT("KVAlarmServer.Alarm", "Alarm Class", "{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}")},
    {IDR_ALARMGROUP,
     AH_CLASS_SCRIPT("KVAlarmServer.AlarmGroup", "AlarmGroup Class", "{5AEC3E96-CFB3-11D2-A597-00C04F7D7A54}")},
    {IDR_ALARMFILTER,
     AH_CLASS_SCRIPT("KVAlarmServer.AlarmFilter", "AlarmFilter Class", "{5ACC52E3-CFE3-11D2-A597-00C04F7D7A54}")},
    {IDR_ALARMSERVER,
     "HKCR\n{\n"
     "  KV.AlarmServer.1 = s 'Tarnwell Korvane Alarm Server'\n  {\n    CLSID = s '{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}'\n  }\n"
     "  KV.AlarmServer = s 'Tarnwell Korvane Alarm Server'\n  {\n    CLSID = s '{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}'\n"
     "    CurVer = s 'KV.AlarmServer.1'\n  }\n"
     "  KVAlarmServer.AlarmServer.1 = s 'Orbenco Korvane AlarmServer Class'\n  {\n"
     "    CLSID = s '{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}'\n  }\n"
     "  KVAlarmServer.AlarmServer = s 'Orbenco Korvane AlarmServer Class'\n  {\n"
     "    CLSID = s '{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}'\n    CurVer = s 'KVAlarmServer.AlarmServer.1'\n  }\n"
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove {5AEC3E98-CFB3-11D2-A597-00C04F7D7A54} = s 'Tarnwell Korvane Alarm Server'\n    {\n"
     "      ProgID = s 'KV.AlarmServer.1'\n      VersionIndependentProgID = s 'KV.AlarmServer'\n"
     "      ForceRemove 'Programmable'\n      LocalServer32 = s '%MODULE%'\n"
     "      val AppID = s '" AH_APPID_TEXT "'\n      'TypeLib' = s '" AH_TYPELIB "'\n"
     "      'Implemented Categories'\n      {\n        {238345F2-2259-11d3-9B05-00104B8FCA2A}\n      }\n"
     "    }\n  }\n}\n"},
    {IDR_LBCOLL, AH_CLASS_SCRIPT("KVAlarmServer.LBColl", "LBColl Class", "{741EE27B-24FB-4B80-8BFE-FA245199793D}")},
};

} // namespace

// The name is the one put_status and CAlarmServer::FinalConstruct pass when they ask for a string.
// The counts come from the arrays' sizes, so a new row needs no change here.
KVRES_MODULE g_ah_resources = {"Alerthub", strings, sizeof strings / sizeof strings[0], scripts,
                               sizeof scripts / sizeof scripts[0]};
