// Prints the scanner path the programs take on this processor, and the
// processor: `scan_path` alone prints the path, `scan_path -v` both.
#include "processor.h"
#include "quoted_value_scanner.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    printf("%s\n", scan_path_best()->name);
    if (argc > 1 && strcmp(argv[1], "-v") == 0)
        printf("%s\n", processor_description().c_str());
    return 0;
}
