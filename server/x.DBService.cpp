// x.DBService: the database service contract and its client (see x.DBService.h).
#include "x.DBService.h"

#include "jsonmodel.h"
#include "libXJson.h"
#include "x.AJO.h"
#include "x.FileServiceTypes.h"
#include "x.JSerial.h"

// The operation names here are the same strings the proxy methods below pass to FClient.Call, and
// the lists name the arguments in the order of the C++ parameters. A renamed operation has to
// change in both places.
REST_CONTRACT(IDBService)
  .get("Sum", &IDBService::Sum, {"A", "B"})
  .op("EchoString", &IDBService::EchoString, {"Value"})
  .get("GetHotTable", &IDBService::GetHotTable, {"atable"})
  .get("GetHotRow", &IDBService::GetHotRow, {"atable"})
  .get("GetHotTableCount", &IDBService::GetHotTableCount, {"atable"})
  .post("UpdateTable", &IDBService::UpdateTable, {"atable", "aKF", "aJO"})
REST_END

// ---------------------------------------------------------------- the proxy

double TDBServiceClient::Sum(double A, double B) { return FClient.Call<double>(Contract(), "Sum", A, B); }

// The argument arrives by value and is not used again here, so it is moved into the call instead
// of being copied a second time.
std::string TDBServiceClient::EchoString(std::string Value) {
  return FClient.Call<std::string>(Contract(), "EchoString", std::move(Value));
}

std::string TDBServiceClient::GetHotTable(std::string atable) {
  return FClient.Call<std::string>(Contract(), "GetHotTable", std::move(atable));
}

std::string TDBServiceClient::GetHotRow(std::string atable) {
  return FClient.Call<std::string>(Contract(), "GetHotRow", std::move(atable));
}

std::int32_t TDBServiceClient::GetHotTableCount(std::string atable) {
  return FClient.Call<std::int32_t>(Contract(), "GetHotTableCount", std::move(atable));
}

rtl::Variant TDBServiceClient::UpdateTable(std::string atable, std::string aKF, std::string aJO) {
  return FClient.Call<rtl::Variant>(Contract(), "UpdateTable", std::move(atable), std::move(aKF), std::move(aJO));
}

// ---------------------------------------------------------------- tXDDB

std::atomic<tXDDB*> xddb{nullptr};
std::string RestURI;

RTL_CLASS(tXDDB, rtl::TObject)
  .readonly("Client", &tXDDB::Client)
RTL_END

tXDDB::tXDDB(std::unique_ptr<rest::TRestClient> aClient) : Client(std::move(aClient)) {}

std::string EscapedJSON(const rtl::TJSONValue& jv) {
  rtl::TJSONWriteOptions o;
  o.AsciiOnly = true;
  o.EscapeSlash = false;
  const std::string text = jv.ToJSON(o);
  // The writer gives BS, TAB, LF, FF and CR their short escapes: \u forms instead.
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Ordinary characters are copied one by one. The length test keeps the read of the next
    // character inside the text.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'b': out += "\\u0008"; break;
      case 't': out += "\\u0009"; break;
      case 'n': out += "\\u000A"; break;
      case 'f': out += "\\u000C"; break;
      case 'r': out += "\\u000D"; break;
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

std::string tXDDB::GetHotTable(const std::string& atable, rtl::TObject* alist, bool useAJO) {
  return GetHotTableOn(this, atable, alist, useAJO);
}

std::string tXDDB::GetHotTableOn(tXDDB* aClient, const std::string& atable, rtl::TObject* alist, bool useAJO) {
  tLogTest& log = aClient ? aClient->brel() : brelCFG("tXDDB");
  std::string result;
  try {
    if (!aClient || !aClient->Client) throw rest::ERestClientError(0, "No database service client is set up");
    TDBServiceClient proxy(*aClient->Client);
    std::string j = proxy.GetHotTable(atable);
    if (!j.empty()) {
      log.Send(rest::EscapeControls(j), xNormal);  // the server's text: no line break of its own
      if (useAJO) {
        // The holder and its document are released when this block ends.
        std::unique_ptr<TAJInfo> info(aJ().joInfo(j));
        if (!info || !info->jv) throw EAJOError("The answer is not JSON");
        j = EscapedJSON(*info->jv);
        log.Send(std::string("Used AJO"), rtl::Variant(j), xNormal);
      }
      result = alist ? GSZ().LoadobjectJS(alist, j, nullptr) : j;
    } else {
      log.error(std::string("GetHotTable"), rtl::Variant(rest::EscapeControls(atable)), xError);
    }
  } catch (const std::exception& e) {
    log.error(std::string("tXDDB.GetHotTable"), rtl::Variant(rest::EscapeControls(e.what())), xError);
    result.clear();
  }
  return result;
}

// ---------------------------------------------------------------- lists

std::string aoLoadFromServer(rtl::TObject* alist, std::string aName, bool useAJO) {
  // An empty name is derived from the list's class, so the caller need not know the table; without
  // a list it stays empty and is sent as it is.
  if (aName.empty() && alist) aName = GetGenericListType(alist->ClassName());
  return tXDDB::GetHotTableOn(xddb.load(), aName, alist, useAJO);
}

// The one list of this system that can load from the service.
template class taObjectList<TbsFile>;

// ---------------------------------------------------------------- start-up

void DBServiceStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    rest::RegisterContract<IDBService>();
    rtl::RegisterClasses<tXDDB>();
  });
}
