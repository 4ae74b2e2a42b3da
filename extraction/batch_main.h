// The batch program: one process scans many files with the programs' own
// scan, each file's output exactly what the program prints for it, and
// writes an index saying how many bytes of output and which failure belong
// to each file. sift-dask's workers run it instead of a process a file.
//
//     sift-batch PROGRAM --index-fd N [-H [-Z]] [--stdin LABEL]
//     sift-batch PROGRAM --index-fd N [--stdin LABEL] --out-dir DIR --temporary PREFIX
//
// PROGRAM (linksift or assetsift) chooses the pattern. The names come on
// standard input, each ended by a NUL byte; with --stdin, standard input
// is the one file, labelled LABEL. With -H each value is written as
// LABEL:VALUE (LABEL NUL VALUE with -Z) and a line feed, an open last value
// included. With --out-dir each name is followed by its output's name
// under DIR, and a file's values go to that output instead, written to a
// temporary file named PREFIX... beside it and renamed only once the file
// was scanned whole; no directory below DIR is reached through a symbolic
// link, and missing ones are made. With both, LABEL is the output's name.
#ifndef EXTRACTION_BATCH_MAIN_H
#define EXTRACTION_BATCH_MAIN_H

#include <cstdint>

// One index record a file, in input order, in the machine's byte order.
struct batch_index_record {
    uint64_t length;  // bytes of standard output that belong to the file
    int32_t error;    // 0, or the errno of the failure
    int32_t stage;    // a batch_stage
};

enum batch_stage {
    batch_file_ok = 0,
    batch_open_failed = 1,  // nothing read
    batch_read_failed = 2,  // the values before the failure are kept
    // With --out-dir, no output written. `length` counts the directories
    // of the output's name below DIR reached, the one in the way last
    // (0: DIR itself).
    batch_output_directory_failed = 3,
    batch_output_directory_link = 4,  // that directory is a symbolic link
    batch_output_failed = 5,          // the output could not be written
    // --warc or --gunzip: the file broke (cut short, corrupt, a bad record
    // header, a read error), told in the last of its lines on standard
    // error; with --out-dir, no output written.
    batch_archive_failed = 6,
};

// Exit statuses: 0 once all output and the index are written, whatever
// files failed; 2 after a write error, an index error or a usage error,
// each told in one line on standard error.
enum {
    batch_ok = 0,
    batch_failed = 2,
};

int batch_main(int argc, char **argv);

#endif
