// bk_resources.cpp: Bootkeeper's string table, its registration script and its type library (which
// holds no types: the service serves no classes).
#include "bootkeeper.h"

namespace {

const KVRES_STRING strings[] = {
    {IDS_SERVICENAME, "Korvane Autostart Service"},
    {IDS_SETTINGS_KEY, "SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service\\Settings"},
    {IDS_KVAPP_VALUE, "KvappDir"},
};

// The AppID key stays when unregistering: its LocalService value tells a later start how it was installed.
const KVRES_SCRIPT scripts[] = {
    {IDR_BOOTKEEPER, "HKCR\n"
                     "{\n"
                     "  NoRemove AppID\n"
                     "  {\n"
                     "    NoRemove {677E1972-E97A-11D3-B46D-00A024D58295} = s 'Korvane Autostart Service'\n"
                     "    'Bootkeeper.EXE'\n"
                     "    {\n"
                     "      val AppID = s '{677E1972-E97A-11D3-B46D-00A024D58295}'\n"
                     "    }\n"
                     "  }\n"
                     "}\n"},
};

const GUID libid = {0x677E1971, 0xE97A, 0x11D3, {0xB4, 0x6D, 0x00, 0xA0, 0x24, 0xD5, 0x82, 0x95}};

} // namespace

KVRES_MODULE g_bk_resources = {"Bootkeeper", strings, sizeof strings / sizeof strings[0], scripts,
                               sizeof scripts / sizeof scripts[0]};

const KVCOM_TYPELIB g_bk_typelib = {&libid, "BOOTKEEPERLib", 1, 0, 0, "Bootkeeper 1.0 Type Library", nullptr, 0};
