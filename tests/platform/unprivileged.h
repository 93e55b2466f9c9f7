// Runs a part of a test as an unprivileged user, so that file permissions hold as they
// do for an ordinary caller (root passes every permission check).
//
//   { Unprivileged as; ... }   // as root: effective user and group "nobody" (65534),
//                              // no supplementary groups, until the end of the scope
//
// When the test does not run as root it already is unprivileged, and nothing changes.
// The effective IDs change for the whole process: use it in single-threaded parts.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace testperm {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

inline bool IsRoot() { return ::geteuid() == 0; }

class Unprivileged {
 public:
  Unprivileged() {
    if (!IsRoot()) return;
    const int n = ::getgroups(0, nullptr);
    groups_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0 && ::getgroups(n, groups_.data()) < 0) groups_.clear();
    if (::setgroups(0, nullptr) != 0 || ::setegid(kNogroup) != 0 || ::seteuid(kNobody) != 0)
      throw std::runtime_error("cannot become nobody");
    dropped_ = true;
  }
  ~Unprivileged() {
    if (!dropped_) return;
    // Back to root: the saved user ID is still 0.
    if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(groups_.size(), groups_.data()) != 0) std::terminate();
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  std::vector<gid_t> groups_;
  bool dropped_ = false;
};

// The user the unprivileged part runs as: "nobody" under root, else the caller.
inline uid_t CallerUid() { return IsRoot() ? kNobody : ::geteuid(); }
inline gid_t CallerGid() { return IsRoot() ? kNogroup : ::getegid(); }

// Gives a path to the user the unprivileged part runs as, with the given mode.
inline void OwnAs(const std::string& path, mode_t mode, bool caller = true) {
  if (IsRoot() && ::chown(path.c_str(), caller ? CallerUid() : 0, caller ? CallerGid() : 0) != 0)
    throw std::runtime_error("cannot chown " + path);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

}  // namespace testperm
