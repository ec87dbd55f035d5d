/*
 * Chooses the runtime directory from the environment and makes sure it can be used;
 * PrepareRuntimeDir creates what GetRuntimeDir names, then checks what is really there.
 */
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"

#include "BaseLibrary/Log/ServerLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ZirRuntime
{
std::string GetRuntimeDir()
{
    const char* explicitDir = std::getenv("ZIR_RUNTIME_DIR");
    // An empty variable counts as unset, here and for XDG_RUNTIME_DIR below.
    if (explicitDir != nullptr && explicitDir[0] != '\0')
        return explicitDir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0')
        return std::string(xdg) + "/zir";
    return "/tmp/zir-" + std::to_string(static_cast<unsigned long>(getuid()));
}

bool PrepareRuntimeDir(std::string& path)
{
    path = GetRuntimeDir();
    // Creates the last path component only, so a missing parent is an error. EEXIST goes on to the
    // checks below, which a new directory passes as well.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Runtime directory %s cannot be created. ErrorCode:%d", path.c_str(), errno);
        return false;
    }
    struct stat info = {};
    // lstat does not follow a link, so a link to a directory fails S_ISDIR.
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Runtime directory %s is not a directory", path.c_str());
        return false;
    }
    if (info.st_uid != getuid() && info.st_uid != 0)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Runtime directory %s belongs to another user (uid %u)", path.c_str(),
                static_cast<unsigned>(info.st_uid));
        return false;
    }
    return true;
}
} // namespace ZirRuntime
