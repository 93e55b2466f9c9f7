// Test helpers of the database tests: the throwaway MariaDB server of the test run, a
// private database per test, plain SQL on a connection of the test's own, and a
// recorder of log records.
//
// The server: under ctest, the fixture test "server.mariadb.start" has started one for
// the whole run (scripts/mariadb-throwaway, folder TS_MARIADB_DIR) and
// "server.mariadb.stop" stops it after the last database test, also when tests fail.
// A test program run by hand (or under ThreadSanitizer) finds no such server and starts
// its own in a temporary folder, stopped when the program exits.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../b1/log_recorder.h"
#include "x.CloudLogging.h"

namespace dbtest {

struct Conn {
  std::string host;
  unsigned port = 0;
  std::string user, password, socket;
  bool ok = false;
};

inline Conn ReadConn(const std::string& file) {
  Conn c;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "host") c.host = v;
    else if (k == "port") c.port = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (k == "user") c.user = v;
    else if (k == "password") c.password = v;
    else if (k == "socket") c.socket = v;
  }
  c.ok = !c.host.empty() && c.port != 0;
  return c;
}

inline bool CanConnect(const Conn& c) {
  MYSQL* h = mysql_init(nullptr);
  const unsigned timeout = 5;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const bool ok = mysql_real_connect(h, c.host.c_str(), c.user.c_str(), c.password.c_str(), nullptr, c.port,
                                     nullptr, 0) != nullptr;
  mysql_close(h);
  return ok;
}

// The server of this run (see the header comment); an empty Conn when none can be had.
inline const Conn& Server() {
  static const Conn conn = [] {
#ifdef TS_MARIADB_DIR
    Conn shared = ReadConn(std::string(TS_MARIADB_DIR) + "/conn");
    if (shared.ok && CanConnect(shared)) return shared;
#endif
    // A server of this process.
    static std::string dir = (std::filesystem::temp_directory_path() /
                              ("ts_mariadb_" + std::to_string(::getpid()))).string();
    const std::string start = std::string("TS_MARIADB_MAX_SECONDS=900 ") + TS_SCRIPTS_DIR +
                              "/mariadb-throwaway start " + dir + " >/dev/null";
    if (std::system(start.c_str()) != 0) return Conn{};
    std::atexit([] {
      const std::string stop = std::string(TS_SCRIPTS_DIR) + "/mariadb-throwaway stop " + dir;
      (void)std::system(stop.c_str());
    });
    return ReadConn(dir + "/conn");
  }();
  return conn;
}

// Plain SQL on a connection of the test's own.
class Sql {
 public:
  explicit Sql(const Conn& c, const std::string& db = {}) {
    h_ = mysql_init(nullptr);
    mysql_options(h_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(h_, c.host.c_str(), c.user.c_str(), c.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), c.port, nullptr, 0))
      ADD_FAILURE() << "connect: " << mysql_error(h_);
  }
  ~Sql() { mysql_close(h_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  void Exec(const std::string& sql) {
    if (mysql_real_query(h_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(h_);
      return;
    }
    if (MYSQL_RES* r = mysql_store_result(h_)) mysql_free_result(r);
  }
  // The first column of the first row, "" for none.
  std::string Scalar(const std::string& sql) {
    std::string out;
    if (mysql_real_query(h_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(h_);
      return out;
    }
    if (MYSQL_RES* r = mysql_store_result(h_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r))
        if (row[0]) out = row[0];
      mysql_free_result(r);
    }
    return out;
  }

 private:
  MYSQL* h_ = nullptr;
};

// A database of the test's own, dropped when the object goes.
class TempDatabase {
 public:
  explicit TempDatabase(const Conn& c) : conn_(c) {
    static std::atomic<int> serial{0};
    name_ = "ts_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    Sql(c).Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  }
  ~TempDatabase() { Sql(conn_).Exec("DROP DATABASE IF EXISTS `" + name_ + "`"); }
  const std::string& Name() const { return name_; }

 private:
  Conn conn_;
  std::string name_;
};

using logtest::LogRecorder;

inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace dbtest
