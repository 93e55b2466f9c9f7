// The file service: the server's files and folders over REST.
//
// Every path and URL argument is confined to the file root (the setting "file-root",
// default the server's folder): it is resolved (relative paths against the root, ".."
// segments, symbolic links) and must lie inside the root. A refused path is a failure
// of its operation: the operations that catch give their failure result and log line,
// the others answer status 403 (400 for a malformed path) with the reason.
//
// `tFileServiceOps` carries the operations on plain C++ types; `TFileService` (one
// per request, made by the REST framework) answers the contract `IFileService` with
// them and hands its answer objects to the request's managed-object set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "liblogtest.h"
#include "rest.h"
#include "x.FileServiceTypes.h"

// A path the file service refuses; Status() is the HTTP status the framework answers.
class EPathRefused : public rest::EHttpError {
 public:
  using rest::EHttpError::EHttpError;
};

// A text shared by the REST workers and the code that sets it.
class tSharedText {
 public:
  tSharedText& operator=(const std::string& v) {
    std::lock_guard<std::mutex> lock(FLock);
    FText = v;
    return *this;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FText;
  }

 private:
  mutable std::mutex FLock;
  std::string FText;
};

// The folder that receives auto-named uploads (empty: the file root) and the URL
// prefix that stands for it in answers. Empty unless the embedding program sets them.
extern tSharedText FileServiceDataDir;
extern tSharedText FileServiceURL;

// The file root: the setting "file-root", or the server's folder when it is empty;
// resolved, without a trailing "/".
std::string FileServiceRoot();
// The resolved form of aPath inside the file root; EPathRefused when it lies outside
// (also through a symbolic link), holds a NUL character or is too long. The last part
// keeps a symbolic link as it is (after checking where it points).
std::string ConfinePath(const std::string& aPath);
// Wildcard match of a file name: "*" any run, "?" one character, letters compared
// without regard to case; "*.*" matches every name, also one without a dot.
bool MatchesMask(std::string_view aName, std::string_view aMask);
// A new GUID in its 36-character dashed form, upper-case hexadecimal digits.
std::string NewGUIDText();

// The operations on plain types. The answer objects belong to the caller.
class tFileServiceOps {
 public:
  // Reads up to n bytes into buf; 0 at the end. Raises on a read error.
  using tReader = std::function<std::size_t(char* buf, std::size_t n)>;

  static std::unique_ptr<TbsFile> GetFile(const std::string& aPath);
  static std::unique_ptr<tbsFileList> GetFiles(const std::string& apath, const std::string& amask, bool recurse);
  static std::unique_ptr<tbsFileList> GetFolders(const std::string& apath, bool recurse);
  static bool UploadFileText(const std::string& aPath, const std::string& acontent);
  static std::unique_ptr<TbsFile> CreateTextFile(const std::string& afile, const std::string& acontent);
  // Copies everything `read` gives into the file (replaced only when complete).
  static bool Uploadfile(const tReader& read, const std::string& afile);
  static std::unique_ptr<TBsFilePath> UploadfileAUtoName(const tReader& read, const std::string& aExt);
  // The resolved path of an existing file to send, or "" (missing, a folder, refused:
  // the last two logged "Downloadfile ").
  static std::string DownloadFilePath(const std::string& aPath);
  static std::string DownloadFileText(const std::string& aPath);
  static std::unique_ptr<TbsFile> renameFile(const std::string& aPath, const std::string& aNewURL);
  static bool DeleteFile(const std::string& aPath);
  static std::unique_ptr<TbsFile> CreateDir(const std::string& apath);
  static std::string GetServerDir();
  // The logger of the file service (class "TFileService").
  static tLogTest& Log();
};

// The contract: service "FileService", operations in this order.
class IFileService : public rest::IService {
  REST_INTERFACE(IFileService)
 public:
  virtual tbsFileList* GetFiles(std::string apath, std::string amask, bool recurse) = 0;
  virtual TbsFile* CreateTextFile(std::string afile, std::string acontent) = 0;
  virtual TBsFilePath* UploadfileAUtoName(rest::TStream& astream, std::string aExt) = 0;
  virtual tbsFileList* GetFolders(std::string apath, bool recurse) = 0;
  virtual std::string GetServerDir() = 0;
  virtual std::string GetPathMap() = 0;
  virtual std::string ToURL(std::string aPath) = 0;
  virtual std::string ToPath(std::string aURL) = 0;
  virtual bool UploadURLText(std::string aURL, std::string acontent) = 0;
  virtual bool UploadURL(rest::TStream& astream, std::string aURL) = 0;
  virtual std::unique_ptr<rest::TStream> DownloadURL(std::string aURL) = 0;
  virtual std::string DownloadURLText(std::string aURL) = 0;
  virtual TbsFile* renameURL(std::string aurl, std::string aNewURL) = 0;
  virtual bool DeleteURL(std::string aUrl) = 0;
  virtual TbsFile* GetURL(std::string aurl) = 0;
  virtual tbsFileList* getURLDir(std::string aurl, std::string amask, bool recurse) = 0;
  virtual TbsFile* Createurl(std::string aurl) = 0;
  virtual bool UploadFileText(std::string aPath, std::string acontent) = 0;
  virtual bool Uploadfile(rest::TStream& astream, std::string afile) = 0;
  virtual std::unique_ptr<rest::TStream> DownloadFile(std::string aPath) = 0;
  virtual std::string DownloadFileText(std::string aPath) = 0;
  virtual TbsFile* renameFile(std::string aPath, std::string aNewURL) = 0;
  virtual bool DeleteFile(std::string aPath) = 0;
  virtual TbsFile* GetFile(std::string aPath) = 0;
  virtual tbsFileList* getFileDir(std::string aPath, std::string amask, bool recurse) = 0;
  virtual TbsFile* CreateDir(std::string apath) = 0;
};

// The implementation; the framework makes one per request. The URL forms translate
// through PathMap first; every answer object joins the request's managed objects.
class TFileService : public IFileService {
 public:
  tbsFileList* GetFiles(std::string apath, std::string amask, bool recurse) override;
  TbsFile* CreateTextFile(std::string afile, std::string acontent) override;
  TBsFilePath* UploadfileAUtoName(rest::TStream& astream, std::string aExt) override;
  tbsFileList* GetFolders(std::string apath, bool recurse) override;
  // Logs the caller's "wsg" header; the server's folder without a trailing "/".
  std::string GetServerDir() override;
  std::string GetPathMap() override;
  std::string ToURL(std::string aPath) override;
  std::string ToPath(std::string aURL) override;
  bool UploadURLText(std::string aURL, std::string acontent) override;
  bool UploadURL(rest::TStream& astream, std::string aURL) override;
  std::unique_ptr<rest::TStream> DownloadURL(std::string aURL) override;
  std::string DownloadURLText(std::string aURL) override;
  TbsFile* renameURL(std::string aurl, std::string aNewURL) override;
  bool DeleteURL(std::string aUrl) override;
  TbsFile* GetURL(std::string aurl) override;
  tbsFileList* getURLDir(std::string aurl, std::string amask, bool recurse) override;
  TbsFile* Createurl(std::string aurl) override;
  bool UploadFileText(std::string aPath, std::string acontent) override;
  // Rewinds the stream and copies all of it into the file.
  bool Uploadfile(rest::TStream& astream, std::string afile) override;
  // The file streamed from disk; none (an empty answer) when there is no such file.
  std::unique_ptr<rest::TStream> DownloadFile(std::string aPath) override;
  std::string DownloadFileText(std::string aPath) override;
  TbsFile* renameFile(std::string aPath, std::string aNewURL) override;
  bool DeleteFile(std::string aPath) override;
  TbsFile* GetFile(std::string aPath) override;
  tbsFileList* getFileDir(std::string aPath, std::string amask, bool recurse) override;
  TbsFile* CreateDir(std::string apath) override;
};

// Start-up of the file service: the setting "file-root", the answer types, the
// contract and its implementation registered with the REST framework. Runs once.
void FileServiceStartup();
