#include <cstdio>

#include "ZirVersion.h"

int main()
{
    std::printf("%s\n", ZIR_VERSION_STRING);
    return 0;
}
