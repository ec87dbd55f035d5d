#pragma once
// Splits a run option (the command-line text an operator stored for a server) into the
// arguments a process is started with, without a shell: words are separated by blanks, tabs,
// carriage returns and line feeds; double or single quotes group a word with its blanks (the
// quotes themselves are dropped); inside double quotes and outside quotes a backslash keeps the
// next quote or backslash literally. Nothing else has a meaning: no variables, no globbing, no
// command substitution, no redirection, no command separators. Pure function; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace BailiffArgs
{
// The words of text in out. False (out unspecified) with a reason in *error when a quote is not
// closed.
[[nodiscard]] bool Split(std::string_view text, std::vector<std::string>& out, std::string* error = nullptr);
} // namespace BailiffArgs
