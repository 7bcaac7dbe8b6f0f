// CLoadCT: the alarm task's view of al_srv.ct ({KVDOMAIN}/ct/al_srv.ct below the Kvapp
// directory): the logger's request mailbox, the server's response mailbox and the poll trigger,
// from record 0 of the table with id 0 (12-byte records: three 32-bit tag references). All three
// or none.
#pragma once

#include <memory>
#include <string>

#include "kvtag.h"

class CLoadCT {
 public:
  // Loads the file below the Kvapp directory; Why() tells what was wrong when it gave no tags.
  explicit CLoadCT(const std::string& app_dir);
  bool Loaded() const { return m_req != nullptr; }
  TAG* Request() const { return m_req.get(); }
  TAG* Response() const { return m_rsp.get(); }
  TAG* Poll() const { return m_poll.get(); }
  const std::string& Why() const { return m_why; }

 private:
  std::unique_ptr<TAG> m_req, m_rsp, m_poll;
  std::string m_why;
};
