/*
 * Both ways in, OpenForStart and RotateIfFull, first ask IsFull and then let ShiftOldFiles free
 * the name .1. They differ in how the content gets there: a rename when a new descriptor is about
 * to be opened, a copy followed by emptying when a writer still holds the old one.
 */
#include "Bailiff/Core/OutputLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

COutputLog::COutputLog(std::string path, long long maxBytes, int keep)
    : m_path(std::move(path)), m_maxBytes(maxBytes), m_keep(keep)
{
}

bool COutputLog::IsFull() const
{
    struct stat info = {};
    // A file that is missing or exactly maxBytes long is not full.
    return stat(m_path.c_str(), &info) == 0 && info.st_size > m_maxBytes;
}

bool COutputLog::ShiftOldFiles()
{
    if (m_keep <= 0)
        return false;
    (void)unlink((m_path + "." + std::to_string(m_keep)).c_str());
    // Runs from the highest number down so that each target name is already free: with keep 3, .3
    // is deleted, then .2 becomes .3 and .1 becomes .2.
    for (int n = m_keep - 1; n >= 1; --n)
        (void)rename((m_path + "." + std::to_string(n)).c_str(), (m_path + "." + std::to_string(n + 1)).c_str());
    return true;
}

int COutputLog::OpenForStart()
{
    if (IsFull())
    {
        if (ShiftOldFiles())
            (void)rename(m_path.c_str(), (m_path + ".1").c_str());
        else
            (void)truncate(m_path.c_str(), 0);
    }
    return open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

bool COutputLog::RotateIfFull(std::string* error)
{
    if (!IsFull())
        return true;
    if (ShiftOldFiles())
    {
        const int from = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = open((m_path + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        bool copied = from >= 0 && to >= 0;
        while (copied)
        {
            const ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
            // Zero means the end of the file was reached.
            if (n == 0)
                break;
            if (n < 0)
            {
                copied = false;
                *error = "cannot copy " + m_path + " to " + m_path + ".1: " + std::strerror(errno);
            }
        }
        if (from < 0 || to < 0)
            *error = "cannot open " + m_path + (from < 0 ? "" : ".1") + ": " + std::strerror(errno);
        if (from >= 0)
            close(from);
        if (to >= 0)
            close(to);
        // After a failed copy the log is left as it is, since emptying it would lose what was not
        // copied.
        if (!copied)
            return false;
    }
    if (truncate(m_path.c_str(), 0) != 0)
    {
        *error = "cannot empty " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
