// Writes the connection fuzzer's seeds into the directory given: sessions of
// well-formed messages that the fuzzer then mutates. Its output is committed
// in seeds/connection; run it again when the wire format changes.
#include <fstream>
#include <string>

#include "Wire.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  const std::string opening = wire::Opening();
  write("opening", opening);
  write("list", opening + wire::List(2) + wire::Finish(2));
  write("get", opening + wire::Get(2, "kept") + wire::Get(3, "absent") + wire::Finish(2));
  write("register-none", opening + wire::RegisterNone(2, "fuzz") + wire::List(3));
  write("register-promise", opening + wire::RegisterPromise(2, "fuzz", 1) + wire::List(3));
  write("half", opening.substr(0, opening.size() / 2));
  return 0;
}
