// x.DBService: the database service contract IDBService, its client tXDDB and the
// loading road of application-object lists.
//
// The contract is registered with the REST framework at start-up with no
// implementation: its operations answer the framework's 501 and it is listed in the
// OpenAPI document. A program that serves the contract registers an implementation
// (rest::RegisterService<IDBService, TMyDBService>()).
//
// The client: an embedding program points a REST client at the server that serves the
// contract and sets up `xddb`; lists then load from tables:
//
//   RestURI = "http://dbhost:2002/demo";
//   xddb = new tXDDB(std::make_unique<rest::TRestClient>(RestURI));
//   taObjectList<TbsFile> files;
//   files.LoadFromServer("");                 // the table "FileServiceTypes.TbsFile"
//
// This system sets up neither: the road is idle here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jsonmodel.h"
#include "liblogtest.h"
#include "reflection.h"
#include "rest.client.h"
#include "rest.h"
#include "variant.h"

class IDBService : public rest::IService {
  REST_INTERFACE(IDBService)
 public:
  virtual double Sum(double A, double B) = 0;
  virtual std::string EchoString(std::string Value) = 0;
  // The table's rows as JSON text.
  virtual std::string GetHotTable(std::string atable) = 0;
  virtual std::string GetHotRow(std::string atable) = 0;
  virtual std::int32_t GetHotTableCount(std::string atable) = 0;
  virtual rtl::Variant UpdateTable(std::string atable, std::string aKF, std::string aJO) = 0;
};

// The contract's client proxy: every operation is a call through a REST client.
class TDBServiceClient : public IDBService {
 public:
  explicit TDBServiceClient(const rest::TRestClient& aClient) : FClient(aClient) {}
  double Sum(double A, double B) override;
  std::string EchoString(std::string Value) override;
  std::string GetHotTable(std::string atable) override;
  std::string GetHotRow(std::string atable) override;
  std::int32_t GetHotTableCount(std::string atable) override;
  rtl::Variant UpdateTable(std::string atable, std::string aKF, std::string aJO) override;

 private:
  const rest::TRestClient& FClient;
};

// The client of the database service.
class tXDDB : public rtl::TObject {
  RTL_OBJECT(tXDDB)
 public:
  TBCH_BREL()
  explicit tXDDB(std::unique_ptr<rest::TRestClient> aClient = nullptr);

  // The REST client connected to the database service's server (none: not set up).
  std::unique_ptr<rest::TRestClient> Client;

  // The table's rows as JSON text from the service; with alist, alist is filled from
  // them and the answer is the JSON it loaded. With useAJO the text first passes through
  // the annotated-JSON reader and goes on with every character below code 32 and above
  // code 127 as a \u escape. Every failure is logged ("GetHotTable" for an empty answer,
  // "tXDDB.GetHotTable" for the rest) and answers "".
  std::string GetHotTable(const std::string& atable, rtl::TObject* alist, bool useAJO);
  // The same through a client that may be none (logged under "tXDDB.GetHotTable").
  static std::string GetHotTableOn(tXDDB* aClient, const std::string& atable, rtl::TObject* alist,
                                   bool useAJO);
};

// The client instance; none in this system. Set by an embedding program.
extern std::atomic<tXDDB*> xddb;

// The URI of the REST server that clients use; empty, set by nothing in this system.
extern std::string RestURI;

// JSON text with every character below code 32 and above code 127 inside its strings
// written as a \u escape (upper-case hexadecimal; characters beyond U+FFFF as a pair).
std::string EscapedJSON(const rtl::TJSONValue& jv);

// Start-up of the unit: registers the contract with the REST framework. Runs once.
void DBServiceStartup();
