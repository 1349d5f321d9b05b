// Calls on registered objects whose interface monreg learns at run time: a
// schema file read when the command runs, the method found in it by name,
// its parameters read from Cap'n Proto text or JSON, its results written
// back the same way.
#pragma once

#include <capnp/dynamic.h>
#include <capnp/schema-parser.h>
#include <kj/filesystem.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace monreg::cli {

// What the user gave does not fit: a schema that cannot be read, a name it
// does not declare, parameters that are not of the method's types, a method
// the shell cannot call. what() is one line that says which.
struct CallUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A schema file and the files it imports, parsed now. The imports are looked
// for in `imports`, then in /usr/local/include and /usr/include, where
// /capnp/c++.capnp and an installed /monregd/TeleoMon.capnp are.
class RuntimeSchema final {
 public:
  // Throws CallUsageError: "FILE:LINE:COLUMN: what is wrong" for the first
  // error in the file or an import, or the file that cannot be read.
  RuntimeSchema(const std::string& file, const std::vector<std::string>& imports);
  RuntimeSchema(const RuntimeSchema&) = delete;
  RuntimeSchema& operator=(const RuntimeSchema&) = delete;

  // One line per method, "Interface.method (PARAMS) -> (RESULTS)", of the
  // interface named `interface` (its inherited methods too) or, when it is
  // empty, of every interface the file declares. Throws CallUsageError for
  // an interface that the file does not declare.
  std::string describeMethods(const std::string& interface) const;

  // The method `qualified` names, "Interface.method" (the interface may be
  // nested: "Outer.Inner.method"). Throws CallUsageError when there is no such
  // interface or method, or when its parameters or results can hold a
  // capability, which the shell can neither write nor print.
  struct Method {
    capnp::InterfaceSchema interface;
    capnp::InterfaceSchema::Method method;
  };
  Method findMethod(const std::string& qualified) const;

 private:
  capnp::InterfaceSchema findInterface(const std::string& name) const;
  std::string describe(const std::string& interface) const;
  Method find(const std::string& qualified) const;

  kj::Own<const kj::ReadableDirectory> root_;
  std::vector<kj::Own<const kj::ReadableDirectory>> importDirs_;
  capnp::SchemaParser parser_;
  capnp::ParsedSchema file_;
};

enum class ValueFormat { Text, Json };

// Sets `params` from `text`: "(by = 2, name = \"x\")" or, as JSON,
// {"by": 2, "name": "x"}; empty text sets nothing. Throws CallUsageError that
// names the field that does not fit, where the codec says which.
void ReadParams(capnp::DynamicStruct::Builder params, std::string_view text, ValueFormat format);

// `results` on one line, in `format`.
std::string WriteResults(capnp::DynamicStruct::Reader results, ValueFormat format);

// Calls `method` on `object` with the parameters `params` gives, and
// resolves to the results as WriteResults() writes them. Throws
// CallUsageError at once for parameters that do not fit; the promise fails
// with the object's exception.
kj::Promise<std::string> CallMethod(capnp::Capability::Client object, const RuntimeSchema::Method& method,
                                    std::string_view params, ValueFormat format);

// An exception's text without the "remote exception: " that each hop of the
// RPC system puts before it.
std::string ExceptionText(const kj::Exception& e);

}  // namespace monreg::cli
