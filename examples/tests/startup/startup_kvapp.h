// The Kvapp of the start-up tests: the demo plant's tables (Rowvault, Tablelog, Plusnet, the SPC's
// data and graph task, Alertpane, Alerthub) and beside them the H1 driver, the Pelk driver and
// Diagpost on data types of their own; a private installation directory (the shipped message
// files and keyword maps, Dravik's parameter file), a private registry and COM directory, and
// the maps of the three network stand-ins pointing at ports where no peer listens. A Kvapp is
// made whole, or with one fault throughout: files missing (the domain PLANT's global.ct, and the own
// files of the tasks that do not read it), or every task's own table left in its text form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctgen.h"
#include "kvkern_config.h"
#include "kvkernel.h"
#include "kvtestplant.h"
#include "pelkbuild.h"

namespace startup_kit {

namespace fs = std::filesystem;

inline std::string bin(const std::string& p) { return std::string(KV_BIN_DIR) + "/" + p; }
inline std::string demo(const std::string& rel) { return std::string(KV_SOURCE_DIR) + "/examples/plant-demo/" + rel; }

// The number of data types of the demo's kernel table (its TYPES table, id 4).
inline int demo_type_count() {
  ctgen::CtFile k = ctgen::parse_file(demo("ct/kernel.txt"));
  for (size_t i = 0; i < k.table_count(); i++)
    if (k.at(i).id() == 4) return int(k.at(i).record_count());
  throw std::runtime_error("the demo's kernel table has no TYPES table");
}

// The demo's data types come first; those of the three tasks that are not in the demo follow.
enum { T_STATUS = 1, T_TEXT = 2 };
inline const int T_XMBX = demo_type_count() + 1, T_XDIG = T_XMBX + 1, T_XANA = T_XMBX + 2, T_XLONG = T_XMBX + 3,
                 T_XREPLY = T_XMBX + 4;
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A TCP port of the loopback where nothing listens (free at the time of the call).
inline int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

// How the Kvapp is broken.
enum class Fault { none, lacking, text_tables };

// The files a lacking Kvapp has not, below the Kvapp directory.
inline const std::vector<std::string>& lacking_files() {
  static const std::vector<std::string> f = {"plant/ct/global.ct", "plant/ct/xtidrv.ct", "ct/qn__.ct",
                                             "plant/ct/diagpost.ct", "netlib.map", "shared/ct/al_srv.ct"};
  return f;
}

// Every task's own table, below the Kvapp directory (the files a text-table Kvapp holds as text).
inline const std::vector<std::string>& own_tables() {
  static const std::vector<std::string> t = {
      "plant/ct/ro7hist.ct", "plant/ct/tablelog.ct", "plant/ct/spcapp.ct",  "plant/ct/spcgraph.ct",
      "plant/ct/plusnet.ct", "plant/ct/xtidrv.ct",   "ct/qn__.ct",          "plant/ct/alertpane.ct",
      "plant/ct/diagpost.ct", "shared/ct/al_srv.ct"};
  return t;
}

class Kvapp {
 public:
  Kvapp(const std::string& prefix, Fault fault) : tmp_("kvstart"), fault_(fault) {
    dir_ = tmp_.path + "/app";
    home_ = tmp_.path + "/home";
    for (const char* d : {"/app/ct", "/app/plant/ct", "/app/shared/ct", "/app/dct", "/home/ctgen", "/registry", "/com"})
      fs::create_directories(tmp_.path + d);
    fs::permissions(tmp_.path + "/com", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/msg", home_ + "/msg");
    fs::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/key", home_ + "/key");
    fs::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/res", home_ + "/res");
    write_demo();
    write_drivers();
    write_diagpost();
    fs::copy_file(demo("kvhst.ini"), dir_ + "/kvhst.ini");
    fs::copy_file(demo("warden.cfg"), dir_ + "/warden.cfg");
    if (fault == Fault::lacking)
      for (const std::string& f : lacking_files()) fs::remove(path(f));
    KVA_DEF def;
    std::string err;
    if (kct_read(dir_, &def, &err) != 0) {
      err_ = err;
      return;
    }
    def.types.push_back({"XMBX", KV_MAILBOX, 4, 0, 0});
    def.types.push_back({"XDIG", KV_DIGITAL, 4, 0, 0});
    def.types.push_back({"XANA", KV_ANALOG, 8, 0, 0});
    def.types.push_back({"XLONG", KV_LONG, 2, 0, 0});
    def.types.push_back({"XREPLY", KV_MESSAGE, 2, 256, 0});
    def.app_dir = dir_;
    def.prog_dir = home_;
    name_ = kvkit::unique_name(prefix);
    def.name = name_;
    slot_ = kvkit::create_app(def, &err_);
  }
  ~Kvapp() { remove(); }
  Kvapp(const Kvapp&) = delete;
  Kvapp& operator=(const Kvapp&) = delete;

  void remove() {
    if (me_ >= 0) kv_exit_task(me_);
    me_ = -1;
    if (slot_ >= 0 && !removed_) kvkit::scrub(name_, slot_);
    removed_ = true;
  }
  bool ok() const { return slot_ >= 0; }
  const std::string& error() const { return err_; }
  const std::string& name() const { return name_; }
  int slot() const { return slot_; }
  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string base() const { return tmp_.path; }

  // The test process as a task of the plant's instance (for reading tags), once.
  int16_t me() {
    if (me_ < 0 && ok()) me_ = int16_t(kv_register_task_in("STARTUPT", "start-up test", name_.c_str(), "PLANT", "OPERATOR"));
    return me_;
  }

  // What every program of this Kvapp is started with (beside what kvkern task puts in): the
  // installation, the private registry, COM and service directories, and the network maps.
  std::map<std::string, std::string> env() const {
    return {{"KVHOME", home_},
            {"KVPATH", ""},
            {"KVAPP", ""},
            {"KVNAME", ""},
            {"KVDOMAIN", ""},
            {"KVUSER", ""},
            {"KVREGISTRY", tmp_.path + "/registry"},
            {"KVCOMDIR", tmp_.path + "/com"},
            {"KVSVC_RUNDIR", tmp_.path + "/svc"},
            {"KVEVENTLOG", tmp_.path + "/events.log"},
            {"KVXTIMAP", dir_ + "/xti.map"},
            {"KVNETLIBMAP", dir_ + "/netlib.map"},
            {"KVQPOSTMAP", dir_ + "/qpost.map"},
            {"DRAVIKSLP", ""},
            {"DRAVIKDBG", ""}};
  }
  // The environment of a task of the application as the run manager gives it.
  std::map<std::string, std::string> task_env(const std::string& domain = "PLANT") const {
    auto e = env();
    e["KVAPP"] = dir_;
    e["KVNAME"] = name_;
    e["KVDOMAIN"] = domain;
    e["KVUSER"] = "OPERATOR";
    return e;
  }

 private:
  // A table of the Kvapp: compiled, or in its text form when the fault says so.
  void put(const std::string& rel, const ctgen::CtFile& f, const std::string& text = "") {
    std::string out = path(rel);
    bool as_text = fault_ == Fault::text_tables;
    if (as_text) {
      as_text = false;
      for (const std::string& t : own_tables()) as_text = as_text || t == rel;
    }
    if (as_text && !text.empty()) {
      kvkit::write_file(out, text);
      return;
    }
    f.write(out);
    if (as_text) {
      // A table built in code has no text form of its own: the file says what it is.
      kvkit::write_file(out, "# " + rel + " in its text form, not compiled\nversion 0x300\n");
    }
  }

  void write_demo() {
    // The demo's tables name their tags by the data types of its kernel table.
    const ctgen::TagNames names = ctgen::TagNames::file(demo("ct/kernel.txt"));
    for (const char* rel : {"ct/kernel", "ct/domain", "ct/dbschema", "ct/spcplan", "plant/ct/global",
                            "plant/ct/tablelog", "plant/ct/alertpane", "plant/ct/plusnet", "plant/ct/ro7hist",
                            "plant/ct/spcapp", "plant/ct/spcginfo", "plant/ct/spcgraph", "shared/ct/al_srv",
                            "shared/ct/global"}) {
      std::string text = kvkit::slurp(demo(std::string(rel) + ".txt"));
      for (size_t at; (at = text.find("@CONNECT@")) != std::string::npos;) text.replace(at, 9, dir_ + "/plant.db");
      put(std::string(rel) + ".ct", ctgen::parse(text, rel, &names), text);
    }
    std::ofstream(path("netlib.map")) << "timeout 2\nadapter 0 node 1\ndm DM.3.7.0.0.0 127.0.0.1:" << closed_port()
                                      << "\n";
  }

  // Xtidrv with one PLC and one data set; Dravik (COM 7, task DRAVIK1) with one station and one
  // read table. No peer answers either.
  void write_drivers() {
    ctgen::CtFile x;
    x.table(0, "STATION").header("mbx:u32 tsap:char[10]").fields("x:u8").header_values({tag(T_XMBX, 0), "LOCAL"});
    x.table(1, "DECODER").fields("mbx:u32 spare:u16").row({tag(T_XMBX, 1), 0});
    auto& d = x.table(2, "DEV2");
    d.header("name:char[18] type:u16 mactag:u32 iptag:u32 mac:char[14] ip:char[16] ts0:char[10] m0:u16 "
             "ts1:char[10] m1:u16 ts2:char[10] m2:u16 cblock:u16 status:u32 unused:u32 dis0:u32 dis1:u32 dis2:u32");
    d.header_values({"PLC1", 0, kNone, kNone, "080006010203", "", "READ0", 2, "WRITE1", 2, "RECV2", 2, 10,
                     tag(T_XANA, 0), 0, kNone, kNone, kNone});
    d.fields("mbx:u32 ctrl:u32 name:char[50] area:u16 block:u16 start:u16 count:u16 x1:u32 x2:u32 x3:u32");
    d.row({tag(T_XMBX, 1), tag(T_XDIG, 0), "DS_WORDS", 1, 10, 0, 8, 1, 2, 3});
    put("plant/ct/xtidrv.ct", x);
    ctgen::CtFile o(0x200);
    o.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32").row({"DS_WORDS", ctgen::Value(), "", tag(T_XDIG, 0)});
    o.write(path("ct/object.ct"));
    std::ofstream(path("xti.map")) << "listen 127.0.0.1:" << closed_port() << "\nconnect_timeout 2\nplc 080006010203 127.0.0.1:"
                                   << closed_port() << "\n";

    const pelkb::Addr stn{1, 2, 0, 1, 0, 0};
    pelkb::prm_write(home_ + "/ctgen/dravik.prm", {{7, "DRAVIK1", "QNET"}});
    pelkb::edi_dev({{1, 0, "qn_1", 0x20}}).write(path("ct/edi_dev.ct"));
    pelkb::StationTable t;
    t.lport = 1;
    t.com = 7;
    t.first = 16;
    t.last = 18;
    t.errmsg_tag = tag(T_XREPLY, 1);
    t.stations = {{1, tag(T_XANA, 1), 1, 11, stn, 0, 1}};
    put("ct/qn__.ct", pelkb::qn_ct({t}));
    pelkb::Dct r;
    r.read_trigger = tag(T_XDIG, 1);
    r.read_done = tag(T_XDIG, 2);
    r.rows.push_back({1, KV_ANALOG, {tag(T_XANA, 2)}, pelkb::read_template(stn, 1, 100, {{pelkb::OBJ_WORD}}, 1).bytes()});
    r.write(path("dct/" + pelkb::dct_name('R', 1, "sta")));
    pelkb::write_text(path("qpost.map"), pelkb::map_text({pelkb::MapDriver{}}, {{stn.text(), pelkb::free_udp_port()}}));
  }

  // Diagpost: the alarm logger's row in sys.ct, one PLC port.
  void write_diagpost() {
    ctgen::CtFile sys;
    sys.table(0, "SYS")
        .fields("pre:char[8] task:char[116] stat:u32 pad1:char[20] prog:char[128] pad2:char[256] drv:char[128]")
        .row({"", "WARDEN", tag(T_STATUS, 8), "", "warden", "", ""});
    put("plant/ct/sys.ct", sys);
    ctgen::CtFile f;
    f.table(0, "DIAGPOST")
        .fields("reply:u32 ackmbx:u32 logmbx:u32 rtrig:u32 ltrig:u32 acktag:u32 purge:u32 zone:u32 zones:char[48] fwd:u32")
        .row({tag(T_XREPLY, 0), tag(T_XMBX, 2), tag(T_XMBX, 3), tag(T_XANA, 3), tag(T_XANA, 4), tag(T_XLONG, 0), kNone,
              kNone, "1", kNone});
    put("plant/ct/diagpost.ct", f);
  }

  kvkit::TempDir tmp_;
  Fault fault_;
  std::string dir_, home_, name_, err_;
  int slot_ = -1;
  bool removed_ = false;
  int16_t me_ = -1;
};

}  // namespace startup_kit
