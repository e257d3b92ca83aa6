/*
 * Looks up the subcommand named by the first argument and returns its exit status, or prints the
 * usage text and returns 2. The table is filled before main runs, by the constructors of the
 * namespace-scope Registration objects. The stream helpers give subcommands their raw input and
 * output.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/sys.h"
#include "probe.h"

namespace vorn::probe {
namespace {

struct Entry {
  std::string usage;
  Command command;
};

// A function-local static is built on first use, so registrations may run in any order across
// source files.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

// Registering a name again replaces the earlier entry.
Registration::Registration(std::string_view name, std::string_view usage, Command command) {
  registry()[std::string(name)] = Entry{std::string(usage), command};
}

std::string ReadStdin() {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::vector<float> ReadFloatsStdin() {
  const std::string data = ReadStdin();
  // The division rounds down, so 10 bytes give two floats and the last two bytes are dropped.
  std::vector<float> values(data.size() / sizeof(float));
  // memcpy may not be handed the null data() of an empty vector.
  if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * sizeof(float));
  return values;
}

void WriteStdout(std::string_view bytes) { vorn::WriteAll(STDOUT_FILENO, bytes); }

void WriteFloatsStdout(std::span<const float> values) {
  vorn::WriteAll(STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(values.data()),
                                                 values.size() * sizeof(float)));
}

void WriteStderr(std::string_view text) { vorn::WriteAll(STDERR_FILENO, text); }

}  // namespace vorn::probe

int main(int argc, char** argv) {
  using namespace vorn::probe;
  if (argc >= 2) {
    auto it = registry().find(argv[1]);
    if (it != registry().end()) {
      std::vector<std::string> args(argv + 2, argv + argc);
      return it->second.command(args);
    }
  }
  std::string usage = "usage: vorn-probe <command> [args]\ncommands:\n";
  // The map keeps its keys sorted, so commands are listed by name.
  for (const auto& [name, entry] : registry()) usage += "  " + name + " " + entry.usage + "\n";
  WriteStderr(usage);
  return 2;
}
