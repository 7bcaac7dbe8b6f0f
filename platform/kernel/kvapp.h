// Creating, stopping, deleting and inspecting a kernel application: what the run manager
// and the kernel console (tools/kvkern) do from outside the tasks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct KVA_DOMAIN {
  std::string name;
  std::string parent;   // empty: the root domain
};
struct KVA_USER {       // one instance: a user of a domain
  std::string user;
  std::string domain;
};
struct KVA_TYPE {
  std::string name;
  uint16_t kind = 0;    // tag kind 0..5
  uint16_t count = 1;   // elements
  uint16_t size = 0;    // message: text capacity in bytes (0: 80); ignored for other kinds
  uint16_t perinst = 0; // 1 one copy per instance, 0 shared
};
struct KVA_DEF {
  std::string name;     // application name (KVNAME), at most 16 characters, no blanks
  std::string app_dir;  // the Kvapp directory
  std::string prog_dir; // the installation directory
  std::vector<KVA_DOMAIN> domains;
  std::vector<KVA_USER> users;
  std::vector<KVA_TYPE> types;
  uint32_t maxvalsegs = 16;
  uint32_t maxmbx = 64;  // mailbox memory: up to this many 64 KiB heaps
  uint32_t nmbx = 1;     // heaps made at creation; more are added when needed
};

// Results: the slot (create) or 0, and a negative code with a text in err.
enum {
  KVA_E_ARG = -1,       // the definition is not valid
  KVA_E_EXISTS = -2,    // an application of that name exists (stale: reclaim it first)
  KVA_E_NOSLOT = -3,    // all 32 slots are in use
  KVA_E_SYSTEM = -4,    // shared memory could not be created or mapped
  KVA_E_NOTFOUND = -5,  // no application of that name
  KVA_E_BUSY = -6,      // the application still has live processes
  KVA_E_NOTASK = -7,    // no such instance or task
  KVA_E_FULL = -8,      // no free task slot
};

int kva_create(const KVA_DEF& def, std::string* err);
int kva_stop(const std::string& name, std::string* err);     // active 2, signal 1 to every task
int kva_delete(const std::string& name, std::string* err);   // unlink every object
int kva_reclaim(const std::string& name, std::string* err);  // delete when creator and tasks are dead
// Slots whose creator and tasks are all dead (name and slot).
std::vector<std::pair<int, std::string>> kva_stale();
bool kva_is_stale(int slot);
// Every object name of an application in /dev/shm (for listing and clean-up checks); the
// slot's main section is among them only while it carries the application's name.
std::vector<std::string> kva_objects(const std::string& name, int slot);

// Define a task's entry before it starts: the slot of that name (or a free one) in the
// instance of the user (and domain, when given) gets the name, start-argument text and the
// status and message tags. Returns the task id or a negative code.
int kva_define_task(const std::string& app, const std::string& user, const std::string& domain,
                    const std::string& name, const std::string& start_text, uint32_t status_tag,
                    uint32_t msg_tag, std::string* err);
// Send a signal to a task by name in the instance of a user (every task for an empty name).
int kva_signal(const std::string& app, const std::string& user, const std::string& task, int sig, std::string* err);

// Resolve a tag text: "type:elem" in numbers, or a data type name with an optional "[elem]".
int kva_parse_tag(const std::string& text, uint32_t* tag);
