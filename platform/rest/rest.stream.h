// Byte streams of the REST framework: the raw request body handed to an operation and
// the raw answer an operation returns.
//
//   TStream        seekable byte stream (Size, Position, Seek, Read, Write)
//   TMemoryStream  bytes held in a string
//   TFileStream    a file on disk (or an already open descriptor, e.g. an unlinked
//                  temporary file); reads and writes go straight to the descriptor
//
// Failures (open, read, write, seek) raise rest::EStreamError with the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace rest {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream();

  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  // Moves to an absolute position (0 rewinds); beyond the end is allowed for writing.
  virtual void Seek(std::int64_t position) = 0;
  // Reads up to `count` bytes at the position; 0 at the end.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Writes at the position; returns `count`.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;

  void Rewind() { Seek(0); }
  // Everything from the position to the end (for small streams and tests).
  std::string ReadAll();
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : Data(std::move(data)) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(Data.size()); }
  std::int64_t Position() const override { return FPosition; }
  void Seek(std::int64_t position) override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;

  std::string Data;

 private:
  std::int64_t FPosition = 0;
};

class TFileStream : public TStream {
 public:
  enum class Mode { Read, Create, ReadWrite };
  // Read: an existing file; Create: created or truncated; ReadWrite: created when missing.
  explicit TFileStream(const std::string& path, Mode mode = Mode::Read);
  // Takes over an open descriptor (closed with the stream).
  static TFileStream FromHandle(int fd);
  // An unlinked temporary file in $TMPDIR (or /tmp): gone from disk when closed.
  static TFileStream* NewTemporary();
  TFileStream(TFileStream&& o) noexcept;
  ~TFileStream() override;

  std::int64_t Size() const override;
  std::int64_t Position() const override { return FPosition; }
  void Seek(std::int64_t position) override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int Handle() const { return FFd; }
  const std::string& Path() const { return FPath; }

 private:
  TFileStream(int fd, std::string path) : FFd(fd), FPath(std::move(path)) {}
  int FFd = -1;
  std::string FPath;
  std::int64_t FPosition = 0;
};

}  // namespace rest
