// The OpenAPI 3.0 document of a server module, from the contract registry (paths,
// parameters and their sources) and the reflection registry (answer schemas).
#include <map>
#include <set>

#include "jsonmodel.h"
#include "rest.json.h"
#include "rest.server.h"

namespace rest {

namespace {

using rtl::TJSONArray;
using rtl::TJSONObject;
using JObj = std::unique_ptr<TJSONObject>;

JObj Obj() { return std::make_unique<TJSONObject>(); }

JObj TypeSchema(const char* type, const char* format = nullptr) {
  JObj o = Obj();
  o->AddString("type", type);
  if (format) o->AddString("format", format);
  return o;
}

// Date-time values are written as the server's local time without an offset
// ("2024-02-29T13:45:30.250", DateTimeISO), which "format: date-time" would refuse; what
// is written is declared instead, so callers keep reading the text they always read.
JObj LocalDateTimeSchema() {
  JObj o = TypeSchema("string");
  // The doubled backslash reaches the JSON text as a pattern that matches a literal dot, and
  // exactly three digits must follow it: "2024-02-29T13:45:30.250" matches,
  // "2024-02-29T13:45:30.25" does not.
  o->AddString("pattern", "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}$");
  o->AddString("description", "local date and time of the server, without offset: yyyy-mm-ddThh:nn:ss.zzz");
  return o;
}

// Covers the contract's value types, used for parameters and for scalar results; fields of
// reflected classes go through TSchemas::TypeOf instead. Variant carries no "type" because an
// OpenAPI 3.0 schema can name only one. The return after the switch gives an empty schema, which
// accepts anything, for a value outside the listed ones.
JObj ValueSchema(ValueType t) {
  switch (t) {
    case ValueType::String: return TypeSchema("string");
    case ValueType::Boolean: return TypeSchema("boolean");
    case ValueType::Int32: return TypeSchema("integer", "int32");
    case ValueType::Int64: return TypeSchema("integer", "int64");
    case ValueType::Double: return TypeSchema("number", "double");
    case ValueType::Stream: return TypeSchema("string", "binary");
    case ValueType::Variant: {
      JObj o = Obj();
      o->AddString("description", "a string, number, Boolean or null");
      o->AddBool("nullable", true);
      return o;
    }
  }
  return Obj();
}

// Component keys in OpenAPI may hold only letters, digits, ".", "-" and "_", so each other
// character becomes "_": "TObjectList<X>" gives "TObjectList_X_". References and emitted keys must
// both come from here, or a $ref would point at nothing. The cast is needed because isalnum is
// undefined for a negative char.
std::string SchemaName(const std::string& className) {
  std::string s;
  for (char c : className) s.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_');
  return s;
}

// Collects class schemas in two phases. While operations are documented, ClassRef hands out
// references and queues each class the first time its name is seen; Emit then works through the
// queue and writes the definitions. One instance has to serve the whole document, so that a class
// used by several operations is described once.
class TSchemas {
 public:
  // Schema of a class reference: $ref, or an array for list classes.
  JObj ClassRef(const rtl::ClassInfo& cls) {
    if (IsListClass(cls)) {
      JObj a = TypeSchema("array");
      const rtl::ClassInfo* item = ListItemClass(cls);
      // The item may itself be a list class, in which case the recursion nests the arrays. When
      // the element class cannot be told, the items get an empty schema that allows any value.
      a->Add("items", item ? ClassRef(*item) : Obj());
      return a;
    }
    const std::string name = SchemaName(cls.Name());
    // The name is marked when the class is queued, not when its schema is written. A class with a
    // field of its own type therefore gets a plain $ref on the second meeting and is not queued
    // again, which is what lets Emit come to an end.
    if (!FDone.count(name)) {
      FDone.insert(name);
      FPending.push_back(&cls);
    }
    JObj r = Obj();
    r->AddString("$ref", "#/components/schemas/" + name);
    return r;
  }

  // Schema of one reflected type. Classes end in a $ref, while lists, dictionaries and records are
  // written in place and recurse with depth + 1. The limit stops a type that contains itself
  // through such containers: depths 0 to 16 are described, and whatever sits at depth 17 becomes
  // an empty schema.
  JObj TypeOf(const rtl::TypeInfo& t, int depth) {
    using K = rtl::TypeKind;
    if (depth > 16) return Obj();
    switch (t.Kind) {
      case K::Int8: case K::Int16: case K::Int32: case K::UInt8: case K::UInt16: case K::Colour:
        return TypeSchema("integer", "int32");
      // UInt32 is declared as int64 because its upper half does not fit int32: 4294967295 is above
      // 2147483647.
      case K::UInt32: case K::Int64: case K::UInt64:
        return TypeSchema("integer", "int64");
      case K::Single: return TypeSchema("number", "float");
      case K::Double: case K::Extended: case K::Currency: return TypeSchema("number", "double");
      // Date and Time share the full pattern with DateTime, so both the date part and the time
      // part are declared for them too.
      case K::DateTime: case K::Date: case K::Time: return LocalDateTimeSchema();
      case K::String: case K::AnsiString: case K::WideString: case K::Char: case K::WideChar:
        return TypeSchema("string");
      case K::Boolean: return TypeSchema("boolean");
      // Enumerations are declared as strings limited to the names from the type information.
      // Without that information the schema stays a plain string.
      case K::Enumeration: {
        JObj o = TypeSchema("string");
        if (t.Enum) {
          auto a = std::make_unique<TJSONArray>();
          for (const auto& n : t.Enum->Names()) a->AddString(n);
          o->Add("enum", std::move(a));
        }
        return o;
      }
      case K::Set: {
        JObj o = TypeSchema("array");
        JObj item = TypeSchema("string");
        if (t.Enum) {
          auto a = std::make_unique<TJSONArray>();
          for (const auto& n : t.Enum->Names()) a->AddString(n);
          item->Add("enum", std::move(a));
        }
        o->Add("items", std::move(item));
        return o;
      }
      case K::Object:
        // A class known to reflection becomes a reference, or an array if it is a list class;
        // otherwise only "object" can be said.
        if (const rtl::ClassInfo* c = t.Class()) return ClassRef(*c);
        return TypeSchema("object");
      case K::List: {
        JObj o = TypeSchema("array");
        o->Add("items", t.Element() ? TypeOf(*t.Element(), depth + 1) : Obj());
        return o;
      }
      case K::Dictionary: {
        JObj o = TypeSchema("object");
        // The keys are not known in advance, so "additionalProperties" describes the type shared
        // by all the values.
        o->Add("additionalProperties", t.Element() ? TypeOf(*t.Element(), depth + 1) : Obj());
        return o;
      }
      case K::Record: {
        JObj o = TypeSchema("object");
        JObj props = Obj();
        // Records have no component of their own, so their fields are repeated wherever the record
        // is used. Without record information the properties stay empty.
        if (const rtl::RecordInfo* r = t.Record())
          for (const rtl::MemberInfo* f : r->Fields()) props->Add(FieldMemberName(f->Name), TypeOf(f->Type, depth + 1));
        o->Add("properties", std::move(props));
        return o;
      }
      case K::Variant: {
        JObj o = Obj();
        o->AddBool("nullable", true);
        return o;
      }
      case K::Method: case K::Unknown:
        return Obj();
    }
    return Obj();
  }

  // Writes the schemas of every class referenced so far (and those they reference).
  void Emit(TJSONObject& schemas) {
    // The queue can grow during the loop, since TypeOf may reach classes not met before; they are
    // handled in later rounds. The pointer is copied and removed from the queue first, so that
    // growth cannot disturb the entry in work.
    while (!FPending.empty()) {
      const rtl::ClassInfo* cls = FPending.front();
      FPending.erase(FPending.begin());
      JObj o = TypeSchema("object");
      JObj props = Obj();
      for (const rtl::MemberInfo* f : cls->Fields()) {
        // Method fields and fields that cannot be read are left out of the schema.
        if (f->Type.Kind == rtl::TypeKind::Method || !f->IsReadable()) continue;
        // The name goes through FieldMemberName, the same rule the JSON answers follow: a field
        // "FCustomer" is listed as "Customer". Depth starts again at 0 for each field.
        props->Add(FieldMemberName(f->Name), TypeOf(f->Type, 0));
      }
      o->Add("properties", std::move(props));
      FOut[SchemaName(cls->Name())] = std::move(o);
    }
    // Definitions come out sorted by name, as FOut is a map, whatever order the operations
    // referred to them in. The schemas are moved away, so the emptied entries are cleared.
    for (auto& [name, s] : FOut) schemas.Add(name, std::move(s));
    FOut.clear();
  }

 private:
  std::set<std::string> FDone;
  std::vector<const rtl::ClassInfo*> FPending;
  std::map<std::string, JObj> FOut;
};

// The reference is a fixed text and relies on BuildOpenAPI adding a component named "Error".
JObj ErrorRef(const std::string& description) {
  JObj r = Obj();
  r->AddString("description", description);
  JObj content = Obj();
  JObj media = Obj();
  JObj ref = Obj();
  ref->AddString("$ref", "#/components/schemas/Error");
  media->Add("schema", std::move(ref));
  content->Add("application/json", std::move(media));
  r->Add("content", std::move(content));
  return r;
}

JObj JsonResponse(const char* description, JObj schema) {
  JObj r = Obj();
  r->AddString("description", description);
  JObj content = Obj();
  JObj media = Obj();
  media->Add("schema", std::move(schema));
  content->Add("application/json", std::move(media));
  r->Add("content", std::move(content));
  return r;
}

// Object results use the class schema directly; scalars and variants are wrapped as {"value":
// ...}, with "value" required. None and Stream have no JSON schema, and OperationDoc describes
// them itself without calling this.
JObj ResultSchema(const TOperation& op, TSchemas& schemas) {
  ValueType vt = ValueType::String;
  switch (op.Result) {
    case ResultKind::Object: return op.ResultClass() ? schemas.ClassRef(*op.ResultClass()) : TypeSchema("object");
    case ResultKind::String: vt = ValueType::String; break;
    case ResultKind::Boolean: vt = ValueType::Boolean; break;
    case ResultKind::Int32: vt = ValueType::Int32; break;
    case ResultKind::Int64: vt = ValueType::Int64; break;
    case ResultKind::Double: vt = ValueType::Double; break;
    case ResultKind::Variant: vt = ValueType::Variant; break;
    case ResultKind::None: case ResultKind::Stream: return Obj();
  }
  JObj o = TypeSchema("object");
  JObj props = Obj();
  props->Add("value", ValueSchema(vt));
  o->Add("properties", std::move(props));
  auto req = std::make_unique<TJSONArray>();
  req->AddString("value");
  o->Add("required", std::move(req));
  return o;
}

// Describes one operation. It sorts the parameters by source into query parameters, JSON body
// members and the stream body, then lists the responses. Classes met in the result are queued in
// `schemas`, so this must run before Emit.
JObj OperationDoc(const TServiceEntry& e, const TOperation& op, TSchemas& schemas) {
  JObj o = Obj();
  auto tags = std::make_unique<TJSONArray>();
  tags->AddString(e.Contract->Name());
  o->Add("tags", std::move(tags));
  o->AddString("operationId", e.Contract->Name() + "_" + op.Name);
  o->AddString("summary", e.Contract->Name() + "." + op.Name + (e.Factory ? "" : " (not implemented on this server)"));

  auto params = std::make_unique<TJSONArray>();
  JObj bodyProps = Obj();
  auto bodyRequired = std::make_unique<TJSONArray>();
  bool hasMembers = false, hasStream = false;
  for (const TParam& p : op.Params) {
    if (p.Source == ParamSource::Query) {
      JObj q = Obj();
      q->AddString("name", p.Name);
      q->AddString("in", "query");
      q->AddBool("required", true);
      q->Add("schema", ValueSchema(p.Type));
      params->Add(std::move(q));
    } else if (p.Source == ParamSource::Stream) {
      hasStream = true;
    } else {
      hasMembers = true;
      bodyProps->Add(p.Name, ValueSchema(p.Type));
      bodyRequired->AddString(p.Name);
    }
  }
  if (params->Count()) o->Add("parameters", std::move(params));
  if (hasMembers || hasStream) {
    JObj rb = Obj();
    rb->AddBool("required", true);
    JObj content = Obj();
    JObj media = Obj();
    // A stream parameter takes up the whole request body, so the body is declared as binary; the
    // collected members are used only when there is no stream.
    if (hasStream) {
      media->Add("schema", TypeSchema("string", "binary"));
      content->Add("application/octet-stream", std::move(media));
    } else {
      JObj s = TypeSchema("object");
      s->Add("properties", std::move(bodyProps));
      s->Add("required", std::move(bodyRequired));
      media->Add("schema", std::move(s));
      content->Add("application/json", std::move(media));
    }
    rb->Add("content", std::move(content));
    o->Add("requestBody", std::move(rb));
  }

  JObj responses = Obj();
  switch (op.Result) {
    case ResultKind::None: {
      JObj r = Obj();
      r->AddString("description", "Done (no content)");
      responses->Add("204", std::move(r));
      break;
    }
    case ResultKind::Stream: {
      JObj r = Obj();
      r->AddString("description", "The content");
      JObj content = Obj();
      JObj media = Obj();
      media->Add("schema", TypeSchema("string", "binary"));
      content->Add("application/octet-stream", std::move(media));
      r->Add("content", std::move(content));
      responses->Add("200", std::move(r));
      // A stream result has two success answers: 200 with content and 204 for an empty one.
      JObj empty = Obj();
      empty->AddString("description", "Empty content");
      responses->Add("204", std::move(empty));
      break;
    }
    default:
      responses->Add("200", JsonResponse("The result", ResultSchema(op, schemas)));
      break;
  }
  responses->Add("400", ErrorRef("Bad request: malformed body, missing or mistyped parameter"));
  if (op.Result == ResultKind::Object) responses->Add("404", ErrorRef("Requested entity does not exist"));
  responses->Add("500", ErrorRef("The operation failed"));
  if (!e.Factory) responses->Add("501", ErrorRef("The service has no implementation on this server"));
  // Runs last, because a status already listed keeps its text. A contract's own 404 is thus
  // ignored for an object result, which has one from above, but is added for a string result. If
  // the contract names a status twice, the first description stays.
  for (const auto& [status, description] : op.Errors)
    if (!responses->Get(std::to_string(status))) responses->Add(std::to_string(status), ErrorRef(description));
  o->Add("responses", std::move(responses));
  return o;
}

}  // namespace

// Builds the document in an order that matters: the paths come first, as they discover the
// classes, and the component schemas are emitted afterwards. Services without a factory are listed
// too, marked as not implemented.
std::string BuildOpenAPI(const TServerModule& m) {
  TJSONObject doc;
  doc.AddString("openapi", "3.0.3");
  JObj info = Obj();
  info->AddString("title", "TestServer REST API");
#ifdef TS_BUILD_VERSION
  info->AddString("version", TS_BUILD_VERSION);
#else
  info->AddString("version", "1.0.0");
#endif
  doc.Add("info", std::move(info));
  auto servers = std::make_unique<TJSONArray>();
  JObj server = Obj();
  server->AddString("url", m.BasePath.empty() ? std::string("/") : m.BasePath);
  servers->Add(std::move(server));
  doc.Add("servers", std::move(servers));

  auto tags = std::make_unique<TJSONArray>();
  for (const auto& e : m.Services) {
    JObj t = Obj();
    t->AddString("name", e.Contract->Name());
    if (!e.Factory) t->AddString("description", "Contract without an implementation on this server: every operation answers 501");
    tags->Add(std::move(t));
  }
  doc.Add("tags", std::move(tags));

  TSchemas schemas;
  JObj paths = Obj();
  for (const auto& e : m.Services)
    for (const auto& op : e.Contract->Operations()) {
      JObj item = Obj();
      // Path item keys are lower-case method names in OpenAPI. Everything other than GET is listed
      // as "post". Each operation has a path of its own, so contract "Orders" with operation
      // "Find" gives "/Orders/Find" with a single method under it.
      std::string method = op->Method == "GET" ? "get" : "post";
      item->Add(method, OperationDoc(e, *op, schemas));
      paths->Add("/" + e.Contract->Name() + "/" + op->Name, std::move(item));
    }
  doc.Add("paths", std::move(paths));

  JObj components = Obj();
  JObj schemaObj = Obj();
  {
    // The error body is described by hand, as it comes from ErrorJSON and not from a reflected
    // class. "error" is declared but not required.
    JObj err = TypeSchema("object");
    JObj props = Obj();
    props->Add("status", TypeSchema("integer", "int32"));
    props->Add("error", TypeSchema("string"));
    props->Add("message", TypeSchema("string"));
    err->Add("properties", std::move(props));
    auto req = std::make_unique<TJSONArray>();
    req->AddString("status");
    req->AddString("message");
    err->Add("required", std::move(req));
    schemaObj->Add("Error", std::move(err));
  }
  // Has to follow the loop over the operations: a class referenced after this call would leave a
  // $ref without a definition.
  schemas.Emit(*schemaObj);
  components->Add("schemas", std::move(schemaObj));
  doc.Add("components", std::move(components));

  rtl::TJSONWriteOptions o;
  o.EscapeSlash = false;
  return doc.ToJSON(o);
}

}  // namespace rest
