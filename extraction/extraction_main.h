// The program body shared by every extraction tool: choose the input, scan
// it for the tool's attribute pattern, and turn the outcome into an exit
// status.
#ifndef EXTRACTION_EXTRACTION_MAIN_H
#define EXTRACTION_EXTRACTION_MAIN_H

// Exit statuses.
enum {
    extraction_ok = 0,          // the whole input read and all output written
    extraction_no_input = 1,    // no file named and standard input a terminal
    extraction_io_error = 2,    // an input or output error, or operands
                                // beyond the first, reported
};

// Runs one tool: `pattern` is its attribute pattern, `program_name` the name
// its messages use when argument 0 is missing or empty. Returns the exit
// status.
int extraction_main(int argc, char **argv, const char *pattern,
                    const char *program_name);

#endif
