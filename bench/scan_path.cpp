// Prints the scanner path the programs use on this processor.
#include "quoted_value_scanner.h"

#include <cstdio>

int main()
{
    printf("%s\n", scan_path_best()->name);
    return 0;
}
