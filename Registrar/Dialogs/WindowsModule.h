#pragma once
// What registrar and the module holding its windows (registrar-windows.so, in ../lib/zir/ beside
// the program's directory) agree on: the entry's name and type. The entry runs the windows as
// RunRegistrarWindows does and returns the program's exit status.

inline constexpr const char* RegistrarWindowsEntryName = "ZirRunRegistrarWindows";
inline constexpr const char* RegistrarWindowsModuleFile = "registrar-windows.so";
using RegistrarWindowsEntry = int (*)(int argc, char** argv);
