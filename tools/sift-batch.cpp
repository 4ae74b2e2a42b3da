// sift-batch: the batch program sift-dask's workers run, installed beside
// the programs' libraries rather than on the PATH.
#include "batch_main.h"

int main(int argc, char **argv)
{
    return batch_main(argc, argv);
}
