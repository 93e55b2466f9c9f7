/*
 * Checks declared REST operations and keeps the process-wide list of registered contracts. The
 * contract builder passes each operation through FinishOperation, which pairs parameter names with
 * C++ types and throws before a bad operation can join its contract. RegisterEntry then puts the
 * contract in one shared list, which the lookup functions read under the same mutex.
 */
#include "rest.contract.h"

#include <algorithm>
#include <mutex>
#include <set>
#include "strutils.h"

namespace rest {

IService::~IService() = default;

const char* ParamSourceName(ParamSource s) {
  switch (s) {
    case ParamSource::Default: return "default";
    case ParamSource::Member: return "member";
    case ParamSource::Query: return "query";
    case ParamSource::Stream: return "stream";
  }
  return "";
}

const char* ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::String: return "string";
    case ValueType::Boolean: return "boolean";
    case ValueType::Int32: return "int32";
    case ValueType::Int64: return "int64";
    case ValueType::Double: return "double";
    case ValueType::Variant: return "variant";
    case ValueType::Stream: return "stream";
  }
  return "";
}

bool TOperation::HasStreamParam() const {
  return std::any_of(Params.begin(), Params.end(), [](const TParam& p) { return p.Source == ParamSource::Stream; });
}

TContract::TContract(std::string interfaceName) : FInterface(std::move(interfaceName)) {
  FName = FInterface;
  // Drops one leading I, so IDemo is served as Demo; the size test keeps a bare "I" from becoming
  // an empty name.
  if (FName.size() > 1 && FName[0] == 'I') FName.erase(0, 1);
}


const TOperation* TContract::Find(std::string_view name) const {
  // Two passes, so an exact match wins over an earlier operation that differs in case: with "echo"
  // declared before "Echo", asking for "Echo" gives the second.
  for (const auto& op : FOps)
    if (op->Name == name) return op.get();
  for (const auto& op : FOps)
    if (rtl::SameText(op->Name, name)) return op.get();
  return nullptr;
}

namespace detail {

void FinishOperation(TOperation& op, const std::vector<ParamSpec>& specs, const std::vector<ValueType>& types) {
  const std::string where = op.Contract->Name() + "." + op.Name;
  // The types come from the member function's signature and the specs are written by hand; they
  // are paired by index, so the counts must agree.
  if (specs.size() != types.size())
    throw EContractError(where + ": " + std::to_string(types.size()) + " parameters, " +
                         std::to_string(specs.size()) + " names");
  for (const auto& existing : op.Contract->Operations())
    if (existing->Name == op.Name) throw EContractError(where + ": declared twice");
  std::set<std::string> names;
  int streams = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    TParam p{specs[i].Name, specs[i].Source, types[i]};
    if (p.Name.empty()) throw EContractError(where + ": parameter without a name");
    if (!names.insert(p.Name).second) throw EContractError(where + ": parameter \"" + p.Name + "\" twice");
    // From here on the source is concrete: a TStream& becomes Stream, and otherwise GET gives
    // Query and POST gives Member.
    if (p.Source == ParamSource::Default)
      p.Source = types[i] == ValueType::Stream ? ParamSource::Stream
                 : op.Method == "GET"          ? ParamSource::Query
                                               : ParamSource::Member;
    if ((p.Source == ParamSource::Stream) != (types[i] == ValueType::Stream))
      throw EContractError(where + ": parameter \"" + p.Name + "\" must be rest::TStream& exactly when it is the body");
    if (p.Source == ParamSource::Stream) ++streams;
    if (p.Source == ParamSource::Member && op.Method == "GET")
      throw EContractError(where + ": a GET operation has no JSON body for \"" + p.Name + "\"");
    op.Params.push_back(std::move(p));
  }
  if (streams > 1) throw EContractError(where + ": more than one body stream");
  if (streams == 1 && op.Method == "GET") throw EContractError(where + ": a GET operation has no body stream");
  // The stream takes the whole request body, so the other parameters of such an operation have to
  // come from the query string.
  if (streams == 1)
    for (const TParam& p : op.Params)
      if (p.Source == ParamSource::Member)
        throw EContractError(where + ": \"" + p.Name + "\" cannot be a JSON member beside a body stream");
}

namespace {
std::mutex& RegLock() {
  // Built on first use, so registration does not depend on the order in which static objects are
  // initialized.
  static std::mutex m;
  return m;
}
std::vector<TServiceEntry>& Reg() {
  static std::vector<TServiceEntry> r;
  return r;
}
}  // namespace

void RegisterEntry(const TContract& contract, std::function<std::unique_ptr<IService>()> factory) {
  std::lock_guard<std::mutex> g(RegLock());
  // The same contract, matched by address, keeps its place when registered again. An empty factory
  // does not replace an existing one, so RegisterContract after RegisterService leaves the
  // implementation in place.
  for (TServiceEntry& e : Reg())
    if (e.Contract == &contract) {
      if (factory) e.Factory = std::move(factory);
      return;
    }
  for (const TServiceEntry& e : Reg())
    if (e.Contract->Name() == contract.Name())
      throw EContractError("Service name \"" + contract.Name() + "\" registered twice");
  Reg().push_back(TServiceEntry{&contract, std::move(factory)});
}

}  // namespace detail

std::vector<TServiceEntry> Services() {
  std::lock_guard<std::mutex> g(detail::RegLock());
  return detail::Reg();
}

std::vector<const TContract*> Contracts() {
  std::lock_guard<std::mutex> g(detail::RegLock());
  std::vector<const TContract*> out;
  for (const auto& e : detail::Reg()) out.push_back(e.Contract);
  return out;
}

const TContract* FindContract(std::string_view name) {
  std::lock_guard<std::mutex> g(detail::RegLock());
  for (const auto& e : detail::Reg())
    if (e.Contract->Name() == name) return e.Contract;
  return nullptr;
}

void UnregisterContract(const TContract& contract) {
  std::lock_guard<std::mutex> g(detail::RegLock());
  auto& r = detail::Reg();
  // Drops the list entry and leaves the contract object alone; a contract that is not registered
  // changes nothing.
  r.erase(std::remove_if(r.begin(), r.end(), [&](const TServiceEntry& e) { return e.Contract == &contract; }), r.end());
}

}  // namespace rest
