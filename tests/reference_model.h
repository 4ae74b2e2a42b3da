// The scanner's state table, transcribed one byte at a time: the plainest
// statement of what the programs print, against which the fast scanner is
// checked. `prefix` is written where each value starts, as the batch
// program's -H writes a file's label.
#ifndef TESTS_REFERENCE_MODEL_H
#define TESTS_REFERENCE_MODEL_H

#include <string>

inline std::string reference_scan(const std::string &pattern,
                                  const std::string &input,
                                  const std::string &prefix = "")
{
    const size_t n = pattern.size();
    std::string out;
    bool copying = false;
    size_t k = 0;
    for (char b : input) {
        if (copying) {
            if (b == '"') {
                out += '\n';
                copying = false;
                k = 0;
            } else {
                out += b;
            }
        } else if (b == pattern[k]) {
            if (k == n - 1) {
                out += prefix;
                copying = true;
            } else {
                ++k;
            }
        } else {
            k = 0;  // the breaking byte is discarded
        }
    }
    return out;
}

#endif
