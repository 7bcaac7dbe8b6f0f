// fileserver.h: the file server object (FileServer): a local cache of project files. A client names
// a root folder; the server makes a folder "CBProject<n>" below it for every project of section
// AppSettings of Datagate.ini, fetches each project's start file into it, and copies a project's
// file from its source folder into the cache on request.
//
// The cache is written only below the root folder's project folders and read only below the
// project's source folder, both opened component by component without following a symbolic link,
// so that no name a client gives reaches outside them.
#pragma once

#include "kvado.h"
// The data server's interfaces use the data-access objects' _Recordset.
#include "dataserver.h"

#include <string>

class CFileServer : public KvComObjectRoot, public KvDispatchImpl<IFileServer, DISP_IFileServer>, public ISupportErrorInfo {
public:
  KVCOM_BEGIN_QI_MAP(CFileServer)
  KVCOM_QI_ENTRY(IFileServer)
  KVCOM_QI_ENTRY2(IDispatch, IFileServer)
  KVCOM_QI_ENTRY(ISupportErrorInfo)
  KVCOM_END_QI_MAP()
  HRESULT FinalConstruct();

  HRESULT SetRootFolder(BSTR root) override;
  HRESULT AccessFile(BSTR full_path, LONG *error) override;
  HRESULT ListFiles(BSTR folder, VARIANT *list, LONG *error) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
  // Copies the file of every project whose cache folder holds full_path.
  void access(const std::string &full_path);

  std::string ini_;
  std::string root_; // without a trailing '/'; empty before SetRootFolder (or for "/")
  bool root_set_ = false;
  LONG projects_ = 0;
};

// The most projects a file server takes from its ini file.
inline constexpr unsigned DG_MAX_PROJECTS = 1000;

// Copies the file `rel` (a relative name: no "..", no leading '/') below the directory `source` to
// the same relative name below the directory `cache_dirfd`. The copy goes into a temporary file beside
// the target and is renamed over it, so that a failure leaves the old file. Every component below
// `source` and `cache_dirfd` is opened without following symbolic links; the source must be a
// regular file. 0, or an errno value (EINVAL for a name that climbs out or is absolute).
int dg_copy_below(const std::string &source, int cache_dirfd, const std::string &rel);
