#pragma once
// The setup editor without a screen: `registrar <group> <command> ...` on the same store
// operations as the windows, for a management machine that has no desktop (and for scripts).
// Loads nothing of the widget toolkit. Exit status 0 only on success, 1 when the operation
// failed, 2 for a command line that cannot be used; one line per error on standard error.
// Passwords are never taken from the command line: they are read from the terminal without
// echo, or from standard input when that is not a terminal (or with --password-stdin).

#include <cstdio>

namespace RegistrarCli
{
// Whether the arguments ask for the command-line mode (a command word, --help or --version)
// rather than the windows.
bool IsCommandLine(int argc, char** argv);

// Whether the arguments are answered from the command line alone (--help, --version, an unknown
// option or one without its value): the program then ends without writing any log.
bool AnswersWithoutWork(int argc, char** argv);

// Runs one command; returns the exit status. Output goes to `out`, errors to `err`, passwords
// come from `in` (the terminal when `in` is one).
int Run(int argc, char** argv, std::FILE* in = stdin, std::FILE* out = stdout, std::FILE* err = stderr);
} // namespace RegistrarCli
