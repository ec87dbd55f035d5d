#include "BaseLibrary/Log/ServerLog.h"

// Kept in its own object file: only programs that refer to it carry it (and leave its file).
__attribute__((init_priority(101))) CServerLog SiegeLog("SiegeLog", nullptr);
