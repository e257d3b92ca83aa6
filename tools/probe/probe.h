// vorn-probe: internals of vorn exposed to scripts, one subcommand each.
// Samples travel as raw little-endian float32 on stdin and stdout.
//
// A subcommand lives in its own file and registers itself:
//   static const Registration reg("decode", "FILE", cmdDecode);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::probe {

// Runs with the arguments after the subcommand's name; returns the exit status.
using Command = int (*)(std::span<const std::string> args);

struct Registration {
  Registration(std::string_view name, std::string_view usage, Command command);
};

std::string ReadStdin();
std::vector<float> ReadFloatsStdin();
void WriteStdout(std::string_view bytes);
void WriteFloatsStdout(std::span<const float> values);
void WriteStderr(std::string_view text);

}  // namespace vorn::probe
