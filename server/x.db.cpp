// x.db: the database layer over MariaDB Connector/C (see x.db.h).
//
// Column types and the field types they map onto (the connection speaks utf8mb4, so
// every text column arrives as UTF-8):
//
//   TINYINT(1), BOOL, BIT(1)                     ftBoolean   (text "True" / "False")
//   TINYINT                                      ftShortint
//   TINYINT UNSIGNED                             ftByte      (not read by the table reader)
//   SMALLINT                                     ftSmallint
//   SMALLINT UNSIGNED, YEAR                      ftWord
//   MEDIUMINT (signed or not), INT               ftInteger
//   INT UNSIGNED                                 ftLongWord  (not read)
//   TINYINT..INT with AUTO_INCREMENT             ftAutoInc
//   BIGINT (signed or not, also AUTO_INCREMENT)  ftLargeint
//   FLOAT                                        ftSingle
//   DOUBLE, DECIMAL, NUMERIC                     ftFloat     (text as the server gives it,
//                                                             so no digit of a DECIMAL is lost)
//   DATE                                         ftDate
//   TIME                                         ftTime
//   DATETIME, TIMESTAMP                          ftDateTime
//   CHAR, VARCHAR, ENUM, SET                     ftWideString
//   TINYTEXT..LONGTEXT, JSON                     ftWideMemo
//   TINYBLOB..LONGBLOB, GEOMETRY                 ftBlob
//   BINARY                                       ftBytes     (not read)
//   VARBINARY                                    ftVarBytes  (not read)
//   BIT(n), n > 1                                ftBytes     (not read)
//   anything else                                ftUnknown   (not read)
#include "x.db.h"

#include <mysql.h>

#include <cstdlib>
#include <limits>

#include "strutils.h"

// Each setting has its own lock, so changing several of them is not one step: a txdb built in the
// middle of a change can pair the new server with the old password.
tXDBSetting xdbServer;
tXDBSetting xdbDatabase;
tXDBSetting xdbUsername;
tXDBSetting xdbPassword;
tXDBSetting xdbDriver;

tXDBSetting& tXDBSetting::operator=(const std::string& value) {
  std::lock_guard<std::mutex> g(FLock);
  FValue = value;
  return *this;
}

// The copy is made while the lock is held, so a caller keeps a whole value even if another thread
// assigns a new one straight after.
std::string tXDBSetting::Get() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValue;
}

namespace {

// The client library reports this character set number for binary strings. BLOB and TEXT arrive
// under the same type codes, as do BINARY and CHAR, so this number is what tells them apart.
constexpr unsigned kBinaryCharset = 63;

// The library's own initialisation is not thread-safe, so the once-flag makes concurrent first
// callers wait for it. Both dbStartup and TDBConnection::Open come here, so a connection also
// works when start-up has not run.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// For a TINYINT the length is the display width, so TINYINT(1), the form BOOL is stored as, gives
// 1 and a plain TINYINT gives more.
bool IsTextLength1(unsigned long length) { return length == 1; }

}  // namespace

// The order of the tests decides the overlaps. AUTO_INCREMENT is looked at first, so a TINYINT(1)
// key is ftAutoInc and not a Boolean; width comes before sign, so TINYINT(1) UNSIGNED is still
// ftBoolean.
TFieldType MapFieldType(int mysqlType, unsigned flags, unsigned long length, unsigned charsetnr) {
  const bool isUnsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool autoInc = (flags & AUTO_INCREMENT_FLAG) != 0;
  const bool binary = charsetnr == kBinaryCharset;
  switch (static_cast<enum_field_types>(mysqlType)) {
    case MYSQL_TYPE_TINY:
      if (autoInc) return TFieldType::ftAutoInc;
      if (IsTextLength1(length)) return TFieldType::ftBoolean;
      return isUnsigned ? TFieldType::ftByte : TFieldType::ftShortint;
    case MYSQL_TYPE_SHORT:
      if (autoInc) return TFieldType::ftAutoInc;
      return isUnsigned ? TFieldType::ftWord : TFieldType::ftSmallint;
    // The sign does not matter here: the largest unsigned MEDIUMINT, 16777215, fits a signed
    // 32-bit integer.
    case MYSQL_TYPE_INT24:
      return autoInc ? TFieldType::ftAutoInc : TFieldType::ftInteger;
    case MYSQL_TYPE_LONG:
      if (autoInc) return TFieldType::ftAutoInc;
      return isUnsigned ? TFieldType::ftLongWord : TFieldType::ftInteger;
    case MYSQL_TYPE_LONGLONG:
      return TFieldType::ftLargeint;
    case MYSQL_TYPE_YEAR:
      return TFieldType::ftWord;
    case MYSQL_TYPE_FLOAT:
      return TFieldType::ftSingle;
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return TFieldType::ftFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return TFieldType::ftDate;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return TFieldType::ftTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return TFieldType::ftDateTime;
    // For BIT the length is the number of bits, so only BIT(1) counts as a Boolean.
    case MYSQL_TYPE_BIT:
      return length == 1 ? TFieldType::ftBoolean : TFieldType::ftBytes;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? TFieldType::ftVarBytes : TFieldType::ftWideString;
    case MYSQL_TYPE_STRING:
      return binary ? TFieldType::ftBytes : TFieldType::ftWideString;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return TFieldType::ftWideString;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? TFieldType::ftBlob : TFieldType::ftWideMemo;
    case MYSQL_TYPE_JSON:
      return TFieldType::ftWideMemo;
    case MYSQL_TYPE_GEOMETRY:
      return TFieldType::ftBlob;
    default:
      return TFieldType::ftUnknown;
  }
}

namespace {

// Builds the name from the type code, the character set and the unsigned flag: MYSQL_TYPE_LONG
// with UNSIGNED_FLAG gives "INT UNSIGNED". FieldText tests the result for the prefix "BIT", so
// that spelling must stay. Lengths and precision are left out.
std::string SQLTypeName(const MYSQL_FIELD& f) {
  std::string n;
  switch (f.type) {
    case MYSQL_TYPE_TINY: n = "TINYINT"; break;
    case MYSQL_TYPE_SHORT: n = "SMALLINT"; break;
    case MYSQL_TYPE_INT24: n = "MEDIUMINT"; break;
    case MYSQL_TYPE_LONG: n = "INT"; break;
    case MYSQL_TYPE_LONGLONG: n = "BIGINT"; break;
    case MYSQL_TYPE_YEAR: n = "YEAR"; break;
    case MYSQL_TYPE_FLOAT: n = "FLOAT"; break;
    case MYSQL_TYPE_DOUBLE: n = "DOUBLE"; break;
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: n = "DECIMAL"; break;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: n = "DATE"; break;
    case MYSQL_TYPE_TIME: case MYSQL_TYPE_TIME2: n = "TIME"; break;
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_DATETIME2: n = "DATETIME"; break;
    case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_TIMESTAMP2: n = "TIMESTAMP"; break;
    case MYSQL_TYPE_BIT: n = "BIT"; break;
    case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING:
      n = f.charsetnr == kBinaryCharset ? "VARBINARY" : "VARCHAR"; break;
    case MYSQL_TYPE_STRING: n = f.charsetnr == kBinaryCharset ? "BINARY" : "CHAR"; break;
    case MYSQL_TYPE_ENUM: n = "ENUM"; break;
    case MYSQL_TYPE_SET: n = "SET"; break;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      n = f.charsetnr == kBinaryCharset ? "BLOB" : "TEXT"; break;
    case MYSQL_TYPE_JSON: n = "JSON"; break;
    case MYSQL_TYPE_GEOMETRY: n = "GEOMETRY"; break;
    case MYSQL_TYPE_NULL: n = "NULL"; break;
    default: n = "TYPE " + std::to_string(static_cast<int>(f.type)); break;
  }
  if (f.flags & UNSIGNED_FLAG) n += " UNSIGNED";
  return n;
}

// Host, port and socket from the server setting: "host", "host:port", "[v6]:port",
// "/path/to/socket" or "" (the library's default).
void SplitServer(const std::string& server, std::string& host, unsigned& port, std::string& socket) {
  // The outputs are cleared first, so an empty setting returns with no host, no socket and port 0,
  // which the library takes as its defaults.
  host.clear();
  socket.clear();
  port = 0;
  if (server.empty()) return;
  if (server[0] == '/') {
    socket = server;
    return;
  }
  std::string portText;
  if (server[0] == '[') {
    // For "[::1]:3306" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port text starts at index 6. Anything but a colon after the bracket is refused.
    const std::size_t close = server.find(']');
    if (close == std::string::npos) throw EDBError("Invalid database server \"" + server + "\"");
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') throw EDBError("Invalid database server \"" + server + "\"");
      portText = server.substr(close + 2);
    }
  } else {
    const std::size_t colon = server.find(':');
    if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
      host = server.substr(0, colon);
      portText = server.substr(colon + 1);
    } else {
      host = server;  // a name, or an IPv6 address without a port
    }
  }
  // The test of the last character catches "db:", whose port text is empty; without it the missing
  // port would silently become the default.
  if (!portText.empty() || (server.back() == ':')) {
    char* end = nullptr;
    const long v = std::strtol(portText.c_str(), &end, 10);
    // The end pointer rejects trailing characters such as "3306x". A number too large for long is
    // clamped by strtol and still fails the upper bound, so the cast below only sees 1 to 65535.
    if (portText.empty() || *end != '\0' || v <= 0 || v > 65535)
      throw EDBError("Invalid port in database server \"" + server + "\"");
    port = static_cast<unsigned>(v);
  }
}

}  // namespace

// ---------------------------------------------------------------- TDBConnection

RTL_CLASS(TDBConnection, rtl::TComponent)
  .prop("LoginPrompt", &TDBConnection::LoginPrompt)
  .prop("DriverName", &TDBConnection::DriverName)
  .prop("Server", &TDBConnection::Server)
  .prop("Database", &TDBConnection::Database)
  .prop("UserName", &TDBConnection::UserName)
  .readonly("Connected", &TDBConnection::Connected)
RTL_END

TDBConnection::TDBConnection(rtl::TComponent* aOwner) : rtl::TComponent(aOwner) {}

TDBConnection::~TDBConnection() { Close(); }

// Does nothing when already connected. The new handle stays in a local until the connect succeeds,
// so after a failure Connected() is still false and a later call can try again.
void TDBConnection::Open() {
  if (FHandle) return;
  if (DriverName.empty()) throw EDBError("No database driver given");
  if (!rtl::SameText(DriverName, "MySQL") && !rtl::SameText(DriverName, "MariaDB"))
    throw EDBError("Database driver \"" + DriverName + "\" is not supported");
  std::string host, socket;
  unsigned port = 0;
  // Parsed before the library handle exists, so a malformed setting raises with nothing to free.
  SplitServer(Server, host, port, socket);
  LibraryInit();
  MYSQL* h = mysql_init(nullptr);
  if (!h) throw EDBError("Out of memory for a database connection");
  // Both values are in seconds. Options take effect only when set between mysql_init and
  // mysql_real_connect.
  const unsigned connectTimeout = 10, ioTimeout = 60;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Empty texts become null pointers: a null host means the local machine, which is also what lets
  // a socket path be used, and a null database selects none. On Unix the library also goes through
  // the local socket for the name "localhost".
  if (!mysql_real_connect(h, host.empty() ? nullptr : host.c_str(), UserName.c_str(), FPassword.c_str(),
                          Database.empty() ? nullptr : Database.c_str(), port,
                          socket.empty() ? nullptr : socket.c_str(), 0)) {
    // The message lives inside the handle, so it is copied before mysql_close frees it.
    const std::string msg = mysql_error(h);
    mysql_close(h);
    throw EDBError(msg);
  }
  FHandle = h;
}

void TDBConnection::Close() {
  if (FHandle) {
    mysql_close(FHandle);
    FHandle = nullptr;
  }
}

// Connects on demand, so a query never has to open its connection itself; a failed connect reaches
// the query's caller as EDBError.
st_mysql* TDBConnection::Handle() {
  Open();
  return FHandle;
}

// Closes only for errors that mean the link is gone; after a syntax error, say, the connection
// stays. The next Handle() then makes a new session, without the old one's temporary tables or
// session variables. Closing frees the handle, so callers must copy its error text first.
void TDBConnection::CheckLost() {
  if (!FHandle) return;
  const unsigned e = mysql_errno(FHandle);
  if (e == 2006 /* server gone */ || e == 2013 /* lost */ || e == 2055) Close();
}

// ---------------------------------------------------------------- TDBQuery

RTL_CLASS(TDBQuery, rtl::TComponent)
  .prop("Connection", &TDBQuery::Connection)
  .prop("SQL", &TDBQuery::SQL)
  .readonly("Active", &TDBQuery::Active)
  .readonly("RecordCount", &TDBQuery::RecordCount)
RTL_END

TDBQuery::TDBQuery(rtl::TComponent* aOwner) : rtl::TComponent(aOwner) {}

TDBQuery::~TDBQuery() { Close(); }

// The row and length pointers point into the result, so they are cleared along with it. SQL and
// Connection are kept and the query can be opened again.
void TDBQuery::Close() {
  if (FResult) mysql_free_result(FResult);
  FResult = nullptr;
  FRow = nullptr;
  FLengths = nullptr;
  FFields.clear();
}

// The old result is dropped before anything can fail, so after an exception from the connection or
// the statement the query is inactive and Eof() is true.
void TDBQuery::Open() {
  Close();
  if (!Connection) throw EDBError("The query has no connection");
  MYSQL* h = Connection->Handle();
  // The length is passed explicitly, so a statement may contain NUL bytes.
  if (mysql_real_query(h, SQL.data(), SQL.size()) != 0) {
    const std::string msg = mysql_error(h);
    Connection->CheckLost();
    throw EDBError(msg);
  }
  // Fetches the whole result into client memory. That makes the row count known at once and leaves
  // the connection free for another statement, at the cost of memory for large results.
  MYSQL_RES* res = mysql_store_result(h);
  if (!res) {
    // A null result has two meanings. With a field count of 0 the statement had no rows to give,
    // and an UPDATE has already run although this raises; otherwise reading the rows failed.
    const std::string msg = mysql_field_count(h) == 0 ? "The statement returned no result set" : mysql_error(h);
    Connection->CheckLost();
    throw EDBError(msg);
  }
  FResult = res;
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* defs = mysql_fetch_fields(res);
  FFields.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    TFieldDef d;
    d.Name = defs[i].name ? std::string(defs[i].name, defs[i].name_length) : std::string();
    d.DataType = MapFieldType(defs[i].type, defs[i].flags, defs[i].length, defs[i].charsetnr);
    d.SQLType = SQLTypeName(defs[i]);
    FFields.push_back(std::move(d));
  }
  Fetch();
}

// The library counts in 64 bits, so a larger count is capped at 2147483647 and cannot wrap to a
// negative number, which nq's callers would read as a failure.
std::int32_t TDBQuery::RecordCount() const {
  if (!FResult) return 0;
  const my_ulonglong n = mysql_num_rows(FResult);
  return n > static_cast<my_ulonglong>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(n);
}

// With duplicate names the first column wins: for "SELECT a.id, b.id" the name "id" gives 0, and
// the second is reachable by index only.
int TDBQuery::FieldIndex(const std::string& aname) const {
  for (std::size_t i = 0; i < FFields.size(); ++i)
    if (rtl::SameText(FFields[i].Name, aname)) return static_cast<int>(i);
  return -1;
}

// The lengths belong to the row fetched last, so they are read again after every step. Past the
// last row both pointers are null, which is what Eof() reports.
void TDBQuery::Fetch() {
  FRow = FResult ? mysql_fetch_row(FResult) : nullptr;
  FLengths = FRow ? mysql_fetch_lengths(FResult) : nullptr;
}

void TDBQuery::Next() {
  if (FRow) Fetch();
}

// The row is checked before the index, so a query that is closed or past its end raises here too.
bool TDBQuery::FieldIsNull(int i) const {
  if (!FRow || i < 0 || i >= FieldCount()) throw EDBError("No current record or field " + std::to_string(i));
  return FRow[i] == nullptr;
}

// FieldIsNull also checks the row and the index, so the accesses below it are in range. The text
// is built from the stored length because a value may hold NUL bytes.
std::string TDBQuery::FieldText(int i) const {
  if (FieldIsNull(i)) return std::string();
  std::string text(FRow[i], FLengths[i]);
  if (FFields[i].DataType == TFieldType::ftBoolean) {
    bool on = false;
    // A BIT(1) arrives as a raw byte, 0 or 1, not as a digit, so any non-zero byte means True. The
    // prefix match also accepts "BIT UNSIGNED".
    if (FFields[i].SQLType.rfind("BIT", 0) == 0) {
      for (char c : text) on = on || c != '\0';
    } else {
      // A TINYINT(1) arrives as decimal text, so "0" is False and any other number, such as "2" or
      // "-1", is True.
      on = std::strtol(text.c_str(), nullptr, 10) != 0;
    }
    return on ? "True" : "False";
  }
  return text;
}

// ---------------------------------------------------------------- txdb

RTL_CLASS(txdb, rtl::TComponent)
  .readonly("q", &txdb::q)
  .readonly("c", &txdb::c)
RTL_END

txdb::txdb(rtl::TComponent* aOwner) : rtl::TComponent(aOwner) {
  // The settings are copied once, here; later changes to them do not reach this object. Nothing
  // connects until the first statement runs.
  c = std::make_unique<TDBConnection>();
  c->LoginPrompt = false;
  c->UserName = xdbUsername.Get();
  c->SetPassword(xdbPassword.Get());
  c->Server = xdbServer.Get();
  c->Database = xdbDatabase.Get();
  c->DriverName = xdbDriver.Get();
  q = std::make_unique<TDBQuery>();
  q->Connection = c.get();
}

txdb::~txdb() {
  // The query holds a plain pointer to the connection, so it goes first. Members are destroyed in
  // reverse order of declaration, which without these lines would free the connection before the
  // query.
  q.reset();
  c.reset();
}

// Returns 0 for an empty result and -1 for a failure, which includes statements without a result
// set, even though those have run. The result stays open for reading through q until the next
// call. The full statement goes into the log on failure, so literal values in it do too.
std::int32_t txdb::nq(const std::string& asql) {
  if (!q) return -1;
  try {
    if (q->Active()) q->Close();
    q->SQL = asql;
    q->Open();
    return q->RecordCount();
  } catch (const std::exception& e) {
    brel().error("ERROR " + asql, rtl::Variant(e.what()), xError);
    return -1;
  }
}

// ---------------------------------------------------------------- start-up

void dbStartup() {
  // A second call does nothing, even after dbShutdown has emptied the driver; a txdb made then
  // fails to open until xdbDriver is assigned again.
  static std::once_flag once;
  std::call_once(once, [] {
    LibraryInit();
    xdbDriver = "MySQL";
    rtl::RegisterClasses<TDBConnection, TDBQuery, txdb>();
  });
}

// Touches the settings only: connections already made keep their own copies, password included,
// and stay open.
void dbShutdown() {
  xdbServer = "";
  xdbDatabase = "";
  xdbUsername = "";
  xdbPassword = "";
  xdbDriver = "";
}
