// A client task in a process of its own that speaks to Rowvault through the real historian client
// library (libs/hsclient): it registers in the test's Kvapp, runs a function and reports key=value
// lines back through a pipe. The child is killed when it does not finish in time, and always reaped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hsclient.h"
#include "rv_testing.h"

namespace rvt {

using kvkit::dump;
using kvkit::Report;
using kvkit::Result;

class LibClient : public kvkit::TaskChild {
 public:
  // Registers as `name` (user U1, domain D1) and runs fn (task id, report).
  LibClient(Kvapp& app, const std::string& name, std::function<void(int16_t, Report&)> fn)
      : TaskChild(kvkit::task_env(app.name, app.dir, "U1", "D1", KV_HOME_DIR), name, "rowvault client", fn)
  {
  }

  // The child's report once it has ended (at most limit_s seconds; "child=hung" after that).
  Result result(int limit_s = 60) { return ReportingChild::result(limit_s); }
};

// A request that the library has no function for, sent and waited for through its transport: the
// reply's result, and its error text into *text.
inline int raw_request(HS_SESSION* s, int fnc, const std::vector<uint8_t>& body, std::string* text = nullptr)
{
  static int next = 0;
  int slot = (s->next_slot + s->nslots / 2 + next++) % s->nslots;
  uint32_t id = hs_msgid(s->id, slot);
  std::vector<uint8_t> copy = body;
  if (copy.empty())
    copy.push_back(0);
  MBXMSG m;
  hs_header(&m, copy.data(), uint16_t(body.size()), s->reply_mbx, uint16_t(fnc), id);
  if (hs_send(s, &m) != 0)
    return -2;
  MBXMSG* r = hs_recv(s, id);
  if (!r)
    return -3;
  if (text) {
    HS_RD rd;
    hs_rd_init(&rd, r->body, r->len);
    HS_ERRINFO e;
    *text = hs_get_errinfo(&rd, &e) == 0 ? std::string(e.text ? e.text : "") : "<malformed>";
  }
  return r->User1;
}

// A session handle followed by texts, as most request bodies are.
inline std::vector<uint8_t> handle_texts(uint32_t handle, std::vector<std::string> texts)
{
  std::vector<uint8_t> b;
  Client::put32(b, handle);
  for (auto& t : texts) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
  }
  return b;
}

}  // namespace rvt
