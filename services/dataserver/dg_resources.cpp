// dg_resources.cpp: Datagate's registration scripts: the application, its component category, and
// the classes DataServer, DBServer and FileServer with their ProgIDs.
#include "datagate.h"

namespace {

// Braced text with no quotes of its own, so that literal concatenation can splice it into a script
// either as a key name or, between single quotes, as a string value. This id is in all four
// scripts: IDR_DATAGATE creates its key, and the three class scripts point to it with val AppID.
#define DG_APPID "{262A7A0C-401E-4804-8314-906400D05946}"
#define DG_TYPELIB "{C6973162-AA4D-4E3D-A007-DAD548966628}"
// Used twice in the IDR_DATASERVER script: once to register the category with its display name,
// once under Implemented Categories to put the class into it. The two must stay equal, or the
// class would belong to a category without a name.
#define DG_CATID "{095200BE-690C-4701-B95B-90E36CBC7FCA}"
#define DG_DATASERVER "{0FCE5695-9DF8-4301-9DD2-72D7D9688101}"
#define DG_DBSERVER "{C135EB7E-C28E-493F-AFC7-833284678449}"
#define DG_FILESERVER "{E6F6A1E4-387E-4843-8F4E-9571E517938A}"

// A ProgID key naming a class (and, for a version-independent one, its current version).
#define DG_PROGID(name, desc, clsid) "  " name " = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n  }\n"
// Used for "KV.DataServer" with the last argument "KV.DataServer.1", this writes the key
// KV.DataServer with its CLSID and CurVer = KV.DataServer.1. The text closes its own brace and
// ends in a line break, so it has to stand directly inside the HKCR block.
#define DG_PROGID_CURVER(name, desc, clsid, cur)                                                                  \
  "  " name " = s '" desc "'\n  {\n    CLSID = s '" clsid "'\n    CurVer = s '" cur "'\n  }\n"

// Each row is a resource id and one string joined from adjacent literals: a comma between two
// pieces would end the text early. In registrar script syntax, NoRemove keeps a key that other
// programs share (AppID, CLSID, Component Categories) when the server is unregistered, while
// ForceRemove clears a class's old key before writing it anew.
const KVRES_SCRIPT scripts[] = {
    {IDR_DATAGATE, "HKCR\n{\n"
                   "  NoRemove AppID\n  {\n"
                   "    " DG_APPID " = s 'Datagate'\n"
                   "    'Datagate.EXE'\n    {\n      val AppID = s '" DG_APPID "'\n    }\n"
                   "  }\n}\n"},
    {IDR_DATASERVER,
     "HKCR\n{\n"
     DG_PROGID("KV.DataServer.1", "Tarnwell Korvane Database Server", DG_DATASERVER)
     DG_PROGID_CURVER("KV.DataServer", "Tarnwell Korvane Database Server", DG_DATASERVER, "KV.DataServer.1")
     DG_PROGID("Datagate.DataServer.1", "DataServer Class", DG_DATASERVER)
     DG_PROGID_CURVER("Datagate.DataServer", "DataServer Class", DG_DATASERVER, "Datagate.DataServer.1")
     "  NoRemove 'Component Categories'\n  {\n"
     "    " DG_CATID "\n    {\n      val 409 = s 'Tarnwell Data Servers'\n    }\n  }\n"
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove " DG_DATASERVER " = s 'Tarnwell Korvane Database Server'\n    {\n"
     "      ProgID = s 'KV.DataServer.1'\n      VersionIndependentProgID = s 'KV.DataServer'\n"
     "      ForceRemove 'Programmable'\n      LocalServer32 = s '%MODULE%'\n"
     "      val AppID = s '" DG_APPID "'\n      'TypeLib' = s '" DG_TYPELIB "'\n"
     "      'Implemented Categories'\n      {\n        " DG_CATID "\n      }\n"
     "    }\n  }\n}\n"},
    {IDR_DBSERVER,
     "HKCR\n{\n"
     DG_PROGID("Datagate.DBServer.1", "DBServer Class", DG_DBSERVER)
     DG_PROGID("Datagate.DBServer", "DBServer Class", DG_DBSERVER)
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove " DG_DBSERVER " = s 'DBServer Class'\n    {\n"
     "      ProgID = s 'Datagate.DBServer.1'\n      VersionIndependentProgID = s 'Datagate.DBServer'\n"
     "      LocalServer32 = s '%MODULE%'\n      val AppID = s '" DG_APPID "'\n"
     "    }\n  }\n}\n"},
    {IDR_FILESERVER,
     "HKCR\n{\n"
     DG_PROGID("Datagate.FileServer.1", "FileServer Class", DG_FILESERVER)
     DG_PROGID_CURVER("Datagate.FileServer", "FileServer Class", DG_FILESERVER, "Datagate.FileServer.1")
     "  NoRemove CLSID\n  {\n"
     "    ForceRemove " DG_FILESERVER " = s 'FileServer Class'\n    {\n"
     "      ProgID = s 'Datagate.FileServer.1'\n      VersionIndependentProgID = s 'Datagate.FileServer'\n"
     "      ForceRemove 'Programmable'\n      LocalServer32 = s '%MODULE%'\n"
     "      val AppID = s '" DG_APPID "'\n      'TypeLib' = s '" DG_TYPELIB "'\n"
     "    }\n  }\n}\n"},
};

} // namespace

// The table is passed as a pointer with a count. The count comes from sizeof, so a new row is
// taken in without another edit, and the pointer stays valid because the array has static storage.
KVRES_MODULE g_dg_resources = {"Datagate", nullptr, 0, scripts, sizeof scripts / sizeof scripts[0]};
