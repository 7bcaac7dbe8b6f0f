// dgaccess.cpp: the caller check of the data server's classes.
#include "dgaccess.h"
#include "dgini.h"
#include "kvcom_conn.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// The comma added to the list ends the last item through the same branch as the others. Empty
// items are dropped: "alice,; bob" gives "alice" and "bob", and an empty list gives nothing.
std::vector<std::string> items(const std::string &list)
{
  std::vector<std::string> out;
  std::string cur;
  for (char c : list + ",") {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!cur.empty())
        out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// A numeric id, or false.
bool number(const std::string &s, unsigned long *out)
{
  // Ten digits are enough for a 32-bit id, and the range test below settles the rest: 4294967295
  // passes, 4294967296 does not. Whatever is refused here is looked up as a name by the callers.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::strtoul(s.c_str(), nullptr, 10);
  return *out <= 0xFFFFFFFFul;
}

// An item that reads as a number is compared as an id and never looked up, so an account whose
// name is all digits cannot be listed by name. A failed lookup counts as no match.
bool names_user(const std::string &item, uid_t uid)
{
  unsigned long n;
  if (number(item, &n))
    return n == uid;
  passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(item.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_uid == uid;
}

bool names_group(const std::string &item, const KvComPeer &peer)
{
  unsigned long n;
  gid_t gid;
  if (number(item, &n)) {
    gid = gid_t(n);
  } else {
    group gr, *res = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(item.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res)
      return false;
    gid = res->gr_gid;
  }
  // Either the peer's main group or one of its further groups is enough.
  return peer.gid == gid || std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

} // namespace

// The server's own user passes before any list is read, so it needs no ini file. For others, a
// missing or overlong list simply adds no one, and the answer stays false.
bool dg_peer_allowed(const KvComPeer &peer, const std::string &ini)
{
  if (peer.uid == geteuid())
    return true;
  std::string users, groups;
  if (dg_ini_value(ini, "Security", "Users", &users))
    for (const std::string &u : items(users))
      if (names_user(u, peer.uid))
        return true;
  if (dg_ini_value(ini, "Security", "Groups", &groups))
    for (const std::string &g : items(groups))
      if (names_group(g, peer))
        return true;
  return false;
}

// The error text is an extra: whichever step fails, the caller still gets hr. SetErrorInfo takes
// its own reference, so both local ones are released here.
HRESULT dg_report(REFCLSID clsid, REFIID iid, const char16_t *text, HRESULT hr)
{
  ICreateErrorInfo *ci = nullptr;
  if (FAILED(CreateErrorInfo(&ci)))
    return hr;
  LPOLESTR progid = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, &progid)) && progid) {
    ci->SetSource(progid);
    CoTaskMemFree(progid);
  }
  ci->SetGUID(iid);
  ci->SetDescription(const_cast<LPOLESTR>(text));
  IErrorInfo *ei = nullptr;
  if (SUCCEEDED(ci->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&ei)))) {
    SetErrorInfo(0, ei);
    ei->Release();
  }
  ci->Release();
  return hr;
}

HRESULT dg_check_caller(REFCLSID clsid, REFIID iid)
{
  const KvComPeer *peer = kvcom_call_peer();
  if (!peer || dg_peer_allowed(*peer, dg_ini_path()))
    return S_OK;
  return dg_report(clsid, iid, u"Access denied", E_ACCESSDENIED);
}
