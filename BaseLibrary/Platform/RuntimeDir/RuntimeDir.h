#pragma once
// The directory where a server process meets its local agent (the agent's socket) and keeps its
// single-instance lock: $ZIR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/zir, else /tmp/zir-<uid>.
// Any thread.

#include <string>

namespace ZirRuntime
{
// The directory's path as the environment gives it (not created).
std::string GetRuntimeDir();

// The directory's path, created with mode 0700 when it does not exist. An existing directory must
// be a real directory (not a link) owned by this user or root, so that nobody else can plant a
// socket or lock there. False (and one log line) otherwise.
[[nodiscard]] bool PrepareRuntimeDir(std::string& path);
} // namespace ZirRuntime
