// A path for the tests alone, in the shape of the widest path; see the
// source file.
#ifndef TESTS_WIDE_SHAPE_PATH_H
#define TESTS_WIDE_SHAPE_PATH_H

#include "quoted_value_scanner.h"

extern const scan_path wide_shape_path;

#endif
