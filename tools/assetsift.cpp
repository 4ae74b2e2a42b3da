// assetsift: prints the value of every src="..." in its input, one a line.
#include "extraction_main.h"

int main(int argc, char **argv)
{
    return extraction_main(argc, argv, "src=\"", "assetsift");
}
