// linksift: prints the value of every href="..." in its input, one a line.
#include "extraction_main.h"

int main(int argc, char **argv)
{
    return extraction_main(argc, argv, "href=\"", "linksift");
}
