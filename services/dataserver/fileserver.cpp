// fileserver.cpp: the file server object's methods.
#include "fileserver.h"
#include "dgaccess.h"
#include "dgini.h"
#include "kvdbgout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Holds the count Projects and, for each project n, its source folder CBProject<n> and its start
// file CBFVP<n>.
const char kSection[] = "AppSettings";

// A client's text as a file name; false when it holds a NUL (no file name can).
bool file_name(BSTR s, std::string *out)
{
  UINT n = SysStringLen(s);
  for (UINT i = 0; i < n; i++)
    if (s[i] == 0)
      return false;
  *out = kvcom_bstr_to_utf8(s);
  return true;
}

void log_line(const std::string &text)
{
  OutputDebugString((text + "\n").c_str());
}

} // namespace

HRESULT CFileServer::FinalConstruct()
{
  ini_ = dg_ini_path();
  return S_OK;
}

HRESULT CFileServer::InterfaceSupportsErrorInfo(REFIID riid)
{
  return riid == IID_IFileServer ? S_OK : S_FALSE;
}

// A refused caller or a bad path returns before any member changes, so an earlier root folder
// stays in force. Later failures leave the new root set.
HRESULT CFileServer::SetRootFolder(BSTR root)
{
  HRESULT hr = dg_check_caller(CLSID_FileServer, IID_IFileServer);
  if (FAILED(hr))
    return hr;
  // The cache lies where the client says, but only at a full path: a relative one would depend on
  // the server's own working directory.
  std::string folder;
  if (!file_name(root, &folder) || folder.empty() || folder[0] != '/')
    return dg_report(CLSID_FileServer, IID_IFileServer, u"The root folder must be an absolute path", E_INVALIDARG);
  // "/srv/cache//" becomes "/srv/cache"; the size test keeps the last slash of "/" or "//".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  unsigned projects = dg_ini_number(ini_, kSection, "Projects", 0);
  // "/" is kept as an empty string so that root_ + "/CBProject1" does not begin with two slashes.
  // An empty root_ is therefore a valid root, and root_set_ has to tell whether one was given.
  root_ = folder == "/" ? "" : folder;
  root_set_ = true;
  if (projects > DG_MAX_PROJECTS) {
    log_line("Datagate: Projects " + std::to_string(projects) + " is more than " + std::to_string(DG_MAX_PROJECTS) +
             ": no project handled");
    // With no projects, access() matches nothing, so later AccessFile calls copy no file.
    projects_ = 0;
    return E_FAIL;
  }
  projects_ = LONG(projects);
  // mkdir makes only the last folder of the path, so its parent must exist. A folder that is
  // already there is fine.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    log_line("Failed");
    return E_FAIL;
  }
  hr = S_OK;
  // Runs from the highest number down and stops at the first folder that cannot be made. A start
  // file that cannot be fetched is only logged by access() and does not change the result.
  for (LONG n = projects_; n >= 1 && hr == S_OK; n--) {
    std::string project = root_ + "/CBProject" + std::to_string(n);
    if (::mkdir(project.c_str(), 0777) != 0 && errno != EEXIST) {
      log_line("Datagate: cannot create " + project + ": " + strerror(errno));
      hr = E_FAIL;
      break;
    }
    std::string start_file;
    if (dg_ini_value(ini_, kSection, "CBFVP" + std::to_string(n), &start_file))
      access(project + "/" + start_file);
  }
  return hr;
}

// With root_ "/srv/cache", the name "/srv/cache/CBProject2/img/a.bmp" matches project 2, and
// "img/a.bmp" is copied from that project's source folder. The slash that ends the prefix keeps
// CBProject1 from matching a file of CBProject12.
void CFileServer::access(const std::string &full)
{
  if (!root_set_)
    return;
  for (LONG i = 1; i <= projects_; i++) {
    std::string cache = "CBProject" + std::to_string(i);
    std::string prefix = root_ + "/" + cache + "/";
    if (full.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::string source;
    if (!dg_ini_value(ini_, kSection, "CBProject" + std::to_string(i), &source))
      continue;
    std::string rel = full.substr(prefix.size());
    // The project folder itself must be a folder below the root, not a link to another place.
    int root_fd = ::open(root_.empty() ? "/" : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int cache_fd = root_fd < 0 ? -1 : ::openat(root_fd, cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before the descriptors are closed, since close may change it. It also covers
    // a root folder that did not open, because openat is then skipped.
    int err = cache_fd < 0 ? errno : dg_copy_below(source, cache_fd, rel);
    if (cache_fd >= 0)
      ::close(cache_fd);
    if (root_fd >= 0)
      ::close(root_fd);
    if (err)
      log_line("Datagate: " + full + " not fetched from " + source + ": " + strerror(err));
  }
}

// Once the caller is allowed, the answer is S_OK with *error 2, whatever came of the copy; a
// failed copy shows only in the debug log.
HRESULT CFileServer::AccessFile(BSTR full_path, LONG *error)
{
  if (!error)
    return E_POINTER;
  *error = 0;
  HRESULT hr = dg_check_caller(CLSID_FileServer, IID_IFileServer);
  if (FAILED(hr))
    return hr;
  std::string full;
  if (file_name(full_path, &full))
    access(full);
  *error = 2;
  return S_OK;
}

HRESULT CFileServer::ListFiles(BSTR, VARIANT *list, LONG *error)
{
  if (!list || !error)
    return E_POINTER;
  // Done before the caller check, so that a refused client gets an empty variant that it can
  // clear.
  VariantInit(list);
  *error = 0;
  HRESULT hr = dg_check_caller(CLSID_FileServer, IID_IFileServer);
  if (FAILED(hr))
    return hr;
  list->vt = VT_BSTR;
  // The string passes to the client, who frees it by clearing the variant.
  list->bstrVal = SysAllocString(u"logo|Alarms");
  *error = 2;
  return S_OK;
}
