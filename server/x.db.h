// x.db: the database layer. A connection and a query over MariaDB Connector/C, set up
// from five unit settings, and `txdb`, the component that holds one of each.
//
//   xdbServer = "127.0.0.1:3306";  xdbDatabase = "shop";  xdbUsername = "u";  xdbPassword = "...";
//   txdb db(nullptr);
//   if (db.nq("SELECT * FROM `t`") > 0)           // record count, -1 after a logged failure
//     for (; !db.q->Eof(); db.q->Next()) ... db.q->Fields()[i].Name, db.q->FieldText(i) ...
//
// `xdbServer` is a host name, "host:port", or the path of a server socket (beginning
// with "/"). The password is handed to the client library only: it is never logged,
// published, rendered or written, and error messages are the server's or the library's,
// which do not hold it.
//
// Field types: every column of a result is given the field type of the run-time's
// database components it maps onto (TFieldType below; the mapping is in x.db.cpp).
// Field text is the server's text of the value ("" for SQL NULL), except Booleans,
// which read "True" or "False".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes.h"
#include "liblogtest.h"
#include "reflection.h"

// A text setting that may be read and written from any thread.
class tXDBSetting {
 public:
  explicit tXDBSetting(std::string value = {}) : FValue(std::move(value)) {}
  tXDBSetting& operator=(const std::string& value);
  tXDBSetting& operator=(const char* value) { return *this = std::string(value); }
  std::string Get() const;
  operator std::string() const { return Get(); }

 private:
  mutable std::mutex FLock;
  std::string FValue;
};

// The database settings. All empty until start-up, which sets xdbDriver to "MySQL";
// dbShutdown empties them all.
extern tXDBSetting xdbServer;
extern tXDBSetting xdbDatabase;
extern tXDBSetting xdbUsername;
extern tXDBSetting xdbPassword;  // never logged, shown or written
extern tXDBSetting xdbDriver;

// Field types of the run-time's database components, in their ordinal order.
enum class TFieldType : std::uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd, ftFixedWideChar, ftWideMemo,
  ftOraTimeStamp, ftOraInterval, ftLongWord, ftShortint, ftByte, ftExtended, ftConnection,
  ftParams, ftStream, ftTimeStampOffset, ftObject, ftSingle
};
RTL_ENUM(TFieldType, "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean",
         "ftFloat", "ftCurrency", "ftBCD", "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes",
         "ftAutoInc", "ftBlob", "ftMemo", "ftGraphic", "ftFmtMemo", "ftParadoxOle", "ftDBaseOle",
         "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString", "ftLargeint", "ftADT",
         "ftArray", "ftReference", "ftDataSet", "ftOraBlob", "ftOraClob", "ftVariant",
         "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp", "ftFMTBcd", "ftFixedWideChar",
         "ftWideMemo", "ftOraTimeStamp", "ftOraInterval", "ftLongWord", "ftShortint", "ftByte",
         "ftExtended", "ftConnection", "ftParams", "ftStream", "ftTimeStampOffset", "ftObject",
         "ftSingle")

// Raised by the connection and the query.
class EDBError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One column of a result.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  std::string SQLType;  // the server's column type, e.g. "INT UNSIGNED", "VARCHAR"
};

// The field type a column of the given client-library description maps onto. Exposed for
// tests; the arguments are those of the library's field description.
TFieldType MapFieldType(int mysqlType, unsigned flags, unsigned long length, unsigned charsetnr);

struct st_mysql;
struct st_mysql_res;

// A connection to the database server. Parameters are copied in by the owner; the
// connection opens on `Open` or on the first statement of a query that uses it.
// One connection serves one thread at a time (each reader has its own).
class TDBConnection : public rtl::TComponent {
  RTL_OBJECT(TDBConnection)
 public:
  TBCH_BREL()
  explicit TDBConnection(rtl::TComponent* aOwner = nullptr);
  ~TDBConnection() override;

  bool LoginPrompt = false;  // carried; there is never a prompt
  std::string DriverName;
  std::string Server;        // host, host:port or /socket/path
  std::string Database;
  std::string UserName;
  // Write-only: there is no way to read the password back.
  void SetPassword(const std::string& Value) { FPassword = Value; }

  bool Connected() const { return FHandle != nullptr; }
  // Connects when not connected; raises EDBError with the library's message.
  void Open();
  void Close();

  // The library's handle (connected), for the query.
  st_mysql* Handle();
  // After a failed statement: drops a connection the server has closed, so the next
  // statement connects again.
  void CheckLost();

 private:
  std::string FPassword;
  st_mysql* FHandle = nullptr;
};

// A query: its text, open/close, the record count, the field definitions and the
// current record.
class TDBQuery : public rtl::TComponent {
  RTL_OBJECT(TDBQuery)
 public:
  TBCH_BREL()
  explicit TDBQuery(rtl::TComponent* aOwner = nullptr);
  ~TDBQuery() override;

  TDBConnection* Connection = nullptr;  // not owned
  std::string SQL;

  bool Active() const { return FResult != nullptr; }
  // Runs SQL on the connection (connecting first when needed) and keeps its result; the
  // current record is the first. EDBError for a failed statement or one without rows
  // to give (an UPDATE).
  void Open();
  void Close();
  std::int32_t RecordCount() const;

  const std::vector<TFieldDef>& Fields() const { return FFields; }
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  // -1 when there is no field of that name (A-Z case ignored).
  int FieldIndex(const std::string& aname) const;

  // The current record.
  bool Eof() const { return !FRow; }
  void Next();
  // The value of field i in the current record as text ("" for NULL); Booleans as
  // "True" / "False".
  std::string FieldText(int i) const;
  bool FieldIsNull(int i) const;

 private:
  void Fetch();
  st_mysql_res* FResult = nullptr;
  char** FRow = nullptr;
  unsigned long* FLengths = nullptr;
  std::vector<TFieldDef> FFields;
};

// The database component: one connection and one query on it, from the settings.
class txdb : public rtl::TComponent {
  RTL_OBJECT(txdb)
 public:
  TBCH_BREL()
  // A connection with the settings (not opened) and a query that uses it.
  explicit txdb(rtl::TComponent* aOwner = nullptr);
  ~txdb() override;

  std::unique_ptr<TDBQuery> q;
  std::unique_ptr<TDBConnection> c;

  // Runs a statement: its record count, or -1 (no query, or a failure, logged under
  // "ERROR " + the statement).
  std::int32_t nq(const std::string& asql);
};

// Start-up of the database layer: the client library and xdbDriver "MySQL". Runs once.
void dbStartup();
// Empties the five settings.
void dbShutdown();
