#include "SchemaCall.h"

#include <fcntl.h>
#include <unistd.h>

#include <capnp/compat/json.h>
#include <capnp/serialize-text.h>
#include <kj/debug.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "runtime/Escape.h"

namespace monreg::cli {
namespace {

// The folders every schema may import from, after those the user names.
constexpr const char* kStandardImports[] = {"/usr/local/include", "/usr/include"};

// An exception's text without the failed check that kj puts before it
// ("expected COND [VALUES]; ").
std::string Description(const kj::Exception& e) {
  std::string text = e.getDescription().cStr();
  const auto end = text.find("; ");
  if (text.rfind("expected ", 0) == 0 && end != std::string::npos) text.erase(0, end + 2);
  return text;
}

// A schema file that reports its errors as "FILE:LINE:COLUMN: message", the
// file named as the user or the importing file named it (kj's own reports
// carry a shortened file name and no column). Its imports report alike.
class ReportingFile final : public capnp::SchemaFile {
 public:
  explicit ReportingFile(kj::Own<capnp::SchemaFile> inner) : inner_(kj::mv(inner)) {}

  kj::StringPtr getDisplayName() const override { return inner_->getDisplayName(); }
  kj::Array<const char> readContent() const override { return inner_->readContent(); }
  kj::Maybe<kj::Own<capnp::SchemaFile>> import(kj::StringPtr path) const override {
    KJ_IF_MAYBE(found, inner_->import(path)) { return kj::Own<capnp::SchemaFile>(kj::heap<ReportingFile>(kj::mv(*found))); }
    return nullptr;
  }
  bool operator==(const capnp::SchemaFile& other) const override {
    const auto* reporting = dynamic_cast<const ReportingFile*>(&other);
    return reporting != nullptr && *inner_ == *reporting->inner_;
  }
  bool operator!=(const capnp::SchemaFile& other) const override { return !(*this == other); }
  size_t hashCode() const override { return inner_->hashCode(); }

  // Throws, as the stock files do: the parser stops at the first error.
  void reportError(SourcePos start, SourcePos, kj::StringPtr message) const override {
    kj::throwRecoverableException(kj::Exception(
        kj::Exception::Type::FAILED, __FILE__, __LINE__,
        kj::str(getDisplayName(), ":", start.line + 1, ":", start.column + 1, ": ", message)));
  }

 private:
  kj::Own<capnp::SchemaFile> inner_;
};

// Runs `body`, turning the parser's errors (which may surface whenever a
// node is first looked at) into CallUsageError.
template <typename Body>
auto Parsing(Body&& body) {
  try {
    return body();
  } catch (const kj::Exception& e) {
    throw CallUsageError(Description(e));
  }
}

// The name a type has in the schema language.
std::string TypeName(capnp::Type type) {
  switch (type.which()) {
    case capnp::schema::Type::VOID: return "Void";
    case capnp::schema::Type::BOOL: return "Bool";
    case capnp::schema::Type::INT8: return "Int8";
    case capnp::schema::Type::INT16: return "Int16";
    case capnp::schema::Type::INT32: return "Int32";
    case capnp::schema::Type::INT64: return "Int64";
    case capnp::schema::Type::UINT8: return "UInt8";
    case capnp::schema::Type::UINT16: return "UInt16";
    case capnp::schema::Type::UINT32: return "UInt32";
    case capnp::schema::Type::UINT64: return "UInt64";
    case capnp::schema::Type::FLOAT32: return "Float32";
    case capnp::schema::Type::FLOAT64: return "Float64";
    case capnp::schema::Type::TEXT: return "Text";
    case capnp::schema::Type::DATA: return "Data";
    case capnp::schema::Type::LIST: return "List(" + TypeName(type.asList().getElementType()) + ")";
    case capnp::schema::Type::ENUM: return type.asEnum().getShortDisplayName().cStr();
    case capnp::schema::Type::STRUCT: return type.asStruct().getShortDisplayName().cStr();
    case capnp::schema::Type::INTERFACE: return type.asInterface().getShortDisplayName().cStr();
    case capnp::schema::Type::ANY_POINTER: return "AnyPointer";
  }
  return "?";
}

// A parameter or result struct as the method declares it: its fields when it
// is the struct the method's own list makes, else the struct's name.
std::string StructText(capnp::StructSchema schema) {
  if (schema.getProto().getScopeId() != 0) return schema.getShortDisplayName().cStr();
  std::string text = "(";
  for (auto field : schema.getFields()) {
    if (text.size() > 1) text += ", ";
    text += field.getProto().getName().cStr();
    text += " :";
    text += field.getProto().isGroup() ? std::string("group") : TypeName(field.getType());
  }
  return text + ")";
}

// The first field under `schema` that can hold a capability, as a dotted
// path, or "" when none can. Each struct is looked into once, so that
// recursive types end.
std::string CapabilityField(capnp::StructSchema schema, const std::string& prefix, std::set<std::uint64_t>& seen) {
  if (!seen.insert(schema.getProto().getId()).second) return {};
  for (auto field : schema.getFields()) {
    const std::string path = prefix + field.getProto().getName().cStr();
    capnp::Type type = field.getType();
    while (type.isList()) type = type.asList().getElementType();
    if (type.isInterface()) return path;
    if (type.isAnyPointer() &&
        type.whichAnyPointerKind() != capnp::schema::Type::AnyPointer::Unconstrained::STRUCT &&
        type.whichAnyPointerKind() != capnp::schema::Type::AnyPointer::Unconstrained::LIST) {
      return path;
    }
    if (type.isStruct()) {
      std::string inner = CapabilityField(type.asStruct(), path + ".", seen);
      if (!inner.empty()) return inner;
    }
  }
  return {};
}

// The interfaces declared in `node` and below it, with their dotted names.
void CollectInterfaces(const capnp::ParsedSchema& node, const std::string& prefix,
                       std::vector<std::pair<std::string, capnp::InterfaceSchema>>& out) {
  for (auto nested : node.getAllNested()) {
    const std::string name = prefix + nested.getUnqualifiedName().cStr();
    const auto kind = nested.getProto().which();
    if (kind == capnp::schema::Node::INTERFACE) out.emplace_back(name, nested.asInterface());
    if (kind == capnp::schema::Node::INTERFACE || kind == capnp::schema::Node::STRUCT) {
      CollectInterfaces(nested, name + ".", out);
    }
  }
}

// The methods `schema` serves, its superclasses' included, each once.
void AppendMethods(std::string& out, const std::string& name, capnp::InterfaceSchema schema,
                   std::set<std::uint64_t>& seen) {
  if (!seen.insert(schema.getProto().getId()).second) return;
  for (auto method : schema.getMethods()) {
    out += name + "." + method.getProto().getName().cStr() + " " + StructText(method.getParamType()) + " -> " +
           StructText(method.getResultType()) + "\n";
  }
  for (auto superclass : schema.getSuperclasses()) AppendMethods(out, name, superclass, seen);
}

std::string Join(const std::string& path, kj::StringPtr name) {
  return path.empty() ? std::string(name.cStr()) : path + "." + name.cStr();
}

// The text codec reports an error as "START-END: message", byte offsets into
// the input. The message names the field only when the field is unknown; a
// value that does not fit is named here by the "NAME =" before it.
std::string TextProblem(const std::string& input, const std::string& message) {
  // What the codec says of a name that is none of an enum's enumerants.
  if (message == "External constants not allowed.") {
    return "parameters do not fit: a name that is no enumerant of its field's enum";
  }
  size_t start = 0, used = 0;
  if (std::sscanf(message.c_str(), "%zu-%*u: %zn", &start, &used) < 1 || used == 0 || start > input.size()) {
    return "parameters do not fit: " + message;
  }
  const std::string what = message.substr(used);
  size_t at = start;
  auto skipBlanks = [&] {
    while (at > 0 && std::isspace(static_cast<unsigned char>(input[at - 1]))) --at;
  };
  skipBlanks();
  if (at > 0 && input[at - 1] == '-') --at;  // a number's sign
  skipBlanks();
  if (at > 0 && input[at - 1] == '=') {
    --at;
    skipBlanks();
    const size_t end = at;
    while (at > 0 && (std::isalnum(static_cast<unsigned char>(input[at - 1])) || input[at - 1] == '_')) --at;
    if (at < end) return "parameters do not fit: field " + input.substr(at, end - at) + ": " + what;
  }
  if (start == input.size()) return "parameters do not fit at their end: " + what;
  return "parameters do not fit at byte " + std::to_string(start + 1) + ": " + what;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The text codec reads an integer literal beyond 64 bits wrapped around, as
// a value that may fit the field: the offset of the first such literal,
// outside quoted text, or npos.
size_t OverlongInteger(const std::string& input) {
  for (size_t i = 0; i < input.size();) {
    if (input[i] == '"') {
      for (++i; i < input.size() && input[i] != '"'; ++i) {
        if (input[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(input[i])) || (i > 0 && IsWordChar(input[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < input.size() && std::isalnum(static_cast<unsigned char>(input[end]))) ++end;
    const std::string token = input.substr(i, end - i);
    const bool integer = end == input.size() || (input[end] != '.' && token.find_first_of("eE") == std::string::npos) ||
                         token.rfind("0x", 0) == 0;
    if (integer) {
      errno = 0;
      char* stop = nullptr;
      std::strtoull(token.c_str(), &stop, 0);
      if (errno == ERANGE && *stop == '\0') return i;
    }
    i = end;
  }
  return std::string::npos;
}

// The JSON codec ignores members that name no field and reports a value that
// does not fit without saying where. So each member is checked against the
// schema first, and each value decoded on its own, with its path.
bool Hex4(const std::string& text, size_t at, unsigned& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                      : std::isxdigit(static_cast<unsigned char>(text[i])) ? (std::tolower(text[i]) - 'a' + 10)
                                                                            : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// Cap'n Proto's JSON reader (0.9.2) decodes an escape \uXXXX beyond U+007F
// into one wrong byte. Such escapes, surrogate pairs joined, are written
// out as UTF-8 before it reads the text (a lone surrogate as U+FFFD); the
// escapes of ASCII, which it reads right, are left to it.
std::string DecodeUnicodeEscapes(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') inString = !inString;
    unsigned code = 0;
    if (!inString || c != '\\' || i + 1 == in.size() || in[i + 1] != 'u' || !Hex4(in, i + 2, code) || code < 0x80) {
      out += c;
      if (inString && c == '\\' && i + 1 < in.size()) out += in[++i];  // an escaped quote ends nothing
      continue;
    }
    size_t length = 6;
    unsigned low = 0;
    if (code >= 0xD800 && code < 0xDC00 && in.compare(i + 6, 2, "\\u") == 0 && Hex4(in, i + 8, low) &&
        low >= 0xDC00 && low < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      length = 12;
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;
    }
    runtime::AppendUtf8(out, code);
    i += length - 1;
  }
  return out;
}

using Store = kj::Function<void(capnp::DynamicValue::Reader)>;

void CheckJson(capnp::JsonValue::Reader value, capnp::Type type, const std::string& path,
               const capnp::JsonCodec& codec, capnp::Orphanage orphanage, Store store) {
  const std::string where = path.empty() ? "the parameters" : "field " + path;
  if (type.isStruct()) {
    if (value.which() != capnp::JsonValue::OBJECT) throw CallUsageError("parameters do not fit: " + where + ": not an object");
    const capnp::StructSchema schema = type.asStruct();
    auto slots = orphanage.newOrphan(schema);
    for (auto member : value.getObject()) {
      KJ_IF_MAYBE(field, schema.findFieldByName(member.getName())) {
        CheckJson(member.getValue(), field->getType(), Join(path, member.getName()), codec, orphanage,
                  [&slots, field = *field](capnp::DynamicValue::Reader v) { slots.get().set(field, v); });
      } else {
        const bool named = schema.getProto().getScopeId() != 0;
        throw CallUsageError("parameters do not fit: no field " + Join(path, member.getName()) +
                             (named ? std::string(" in ") + schema.getShortDisplayName().cStr() : std::string()));
      }
    }
    return;
  }
  if (type.isList() && value.which() == capnp::JsonValue::ARRAY) {
    const capnp::ListSchema schema = type.asList();
    auto slots = orphanage.newOrphan(schema, value.getArray().size());
    std::uint32_t i = 0;
    for (auto item : value.getArray()) {
      CheckJson(item, schema.getElementType(), path + "[" + std::to_string(i) + "]", codec, orphanage,
                [&slots, i](capnp::DynamicValue::Reader v) { slots.get().set(i, v); });
      ++i;
    }
    return;
  }
  // Decoded and stored where it goes, so that the range of its type is checked too.
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { store(codec.decode(value, type, orphanage).getReader()); })) {
    throw CallUsageError("parameters do not fit: " + where + ": " + Description(*e));
  }
}

// The root folder, opened directly: kj's disk filesystem would warn on
// standard error whenever $PWD names another folder than the current one.
kj::Own<const kj::ReadableDirectory> OpenRoot() {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw CallUsageError(std::string("cannot open /: ") + std::strerror(errno));
  return kj::newDiskReadableDirectory(kj::AutoCloseFd(fd));
}

kj::Path CurrentPath() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw CallUsageError(std::string("cannot find the current folder: ") + std::strerror(errno));
    buffer.resize(buffer.size() * 2);
  }
  return kj::Path(nullptr).evalNative(buffer.data());
}

}  // namespace

RuntimeSchema::RuntimeSchema(const std::string& file, const std::vector<std::string>& imports)
    : root_(OpenRoot()) {
  const kj::Path cwd = CurrentPath();
  std::vector<const kj::ReadableDirectory*> importPath;
  auto openDir = [&](const std::string& dir, bool required) {
    KJ_IF_MAYBE(opened, root_->tryOpenSubdir(cwd.evalNative(dir))) {
      importDirs_.push_back(kj::mv(*opened));
      importPath.push_back(importDirs_.back().get());
    } else if (required) {
      throw CallUsageError("--import: cannot open folder " + dir);
    }
  };
  for (const auto& dir : imports) openDir(dir, true);
  for (const char* dir : kStandardImports) openDir(dir, false);

  const kj::Path path = cwd.evalNative(file);
  if (root_->tryOpenFile(path) == nullptr) throw CallUsageError("cannot read schema " + file);
  Parsing([&] {
    auto source = capnp::SchemaFile::newFromDirectory(
        *root_, path.clone(),
        kj::ArrayPtr<const kj::ReadableDirectory* const>(importPath.data(), importPath.size()), kj::heapString(file));
    file_ = parser_.parseFile(kj::heap<ReportingFile>(kj::mv(source)));
  });
}

capnp::InterfaceSchema RuntimeSchema::findInterface(const std::string& name) const {
  capnp::ParsedSchema node = file_;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    KJ_IF_MAYBE(nested, node.findNested(part)) {
      node = *nested;
    } else {
      throw CallUsageError("no interface " + name + " in the schema");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (node.getProto().which() != capnp::schema::Node::INTERFACE) throw CallUsageError(name + " is not an interface");
  return node.asInterface();
}

std::string RuntimeSchema::describeMethods(const std::string& interface) const {
  return Parsing([&] { return describe(interface); });
}

RuntimeSchema::Method RuntimeSchema::findMethod(const std::string& qualified) const {
  return Parsing([&] { return find(qualified); });
}

std::string RuntimeSchema::describe(const std::string& interface) const {
  std::vector<std::pair<std::string, capnp::InterfaceSchema>> interfaces;
  if (interface.empty()) {
    CollectInterfaces(file_, "", interfaces);
  } else {
    interfaces.emplace_back(interface, findInterface(interface));
  }
  std::string out;
  for (const auto& [name, schema] : interfaces) {
    std::set<std::uint64_t> seen;
    AppendMethods(out, name, schema, seen);
  }
  return out;
}

RuntimeSchema::Method RuntimeSchema::find(const std::string& qualified) const {
  const size_t dot = qualified.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == qualified.size()) {
    throw CallUsageError("\"" + qualified + "\" is not Interface.method");
  }
  const std::string interfaceName = qualified.substr(0, dot);
  const std::string methodName = qualified.substr(dot + 1);
  const capnp::InterfaceSchema interface = findInterface(interfaceName);
  KJ_IF_MAYBE(method, interface.findMethodByName(methodName)) {
    for (auto [side, schema] : {std::pair{"takes", method->getParamType()}, {"returns", method->getResultType()}}) {
      std::set<std::uint64_t> seen;
      const std::string field = CapabilityField(schema, "", seen);
      if (!field.empty()) {
        throw CallUsageError(qualified + " " + side + " a capability (" + field +
                             "): calls that pass capabilities are not supported from the shell");
      }
    }
    return Method{interface, *method};
  }
  throw CallUsageError("no method " + methodName + " in interface " + interfaceName);
}

void ReadParams(capnp::DynamicStruct::Builder params, std::string_view text, ValueFormat format) {
  const std::string input(text);
  if (input.find_first_not_of(" \t\n") == std::string::npos) return;
  if (format == ValueFormat::Json) {
    const std::string json = DecodeUnicodeEscapes(input);
    const capnp::JsonCodec codec;
    capnp::MallocMessageBuilder scratch;
    auto raw = scratch.initRoot<capnp::JsonValue>();
    KJ_IF_MAYBE(e, kj::runCatchingExceptions(
                       [&] { codec.decodeRaw(kj::ArrayPtr<const char>(json.data(), json.size()), raw); })) {
      throw CallUsageError("parameters are not JSON: " + Description(*e));
    }
    CheckJson(raw.asReader(), params.getSchema(), "", codec, scratch.getOrphanage(), [](capnp::DynamicValue::Reader) {});
    KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { codec.decode(raw.asReader(), params); })) {
      throw CallUsageError("parameters do not fit: " + Description(*e));
    }
    return;
  }
  if (const size_t at = OverlongInteger(input); at != std::string::npos) {
    throw CallUsageError(TextProblem(input, std::to_string(at) + "-" + std::to_string(at) +
                                                ": Integer value out of range."));
  }
  KJ_IF_MAYBE(e, kj::runCatchingExceptions(
                     [&] { capnp::TextCodec().decode(kj::StringPtr(input.c_str(), input.size()), params); })) {
    throw CallUsageError(TextProblem(input, Description(*e)));
  }
}

std::string WriteResults(capnp::DynamicStruct::Reader results, ValueFormat format) {
  if (format == ValueFormat::Json) return capnp::JsonCodec().encode(results).cStr();
  return capnp::TextCodec().encode(capnp::DynamicValue::Reader(results)).cStr();
}

kj::Promise<std::string> CallMethod(capnp::Capability::Client object, const RuntimeSchema::Method& method,
                                    std::string_view params, ValueFormat format) {
  auto request = object.castAs<capnp::DynamicCapability>(method.interface).newRequest(method.method);
  ReadParams(request, params, format);
  return request.send().then(
      [format](capnp::Response<capnp::DynamicStruct> response) { return WriteResults(response, format); });
}

std::string ExceptionText(const kj::Exception& e) {
  std::string_view text(e.getDescription().cStr());
  constexpr std::string_view kRemote = "remote exception: ";
  while (text.substr(0, kRemote.size()) == kRemote) text.remove_prefix(kRemote.size());
  return std::string(text);
}

}  // namespace monreg::cli
