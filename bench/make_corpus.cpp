// Writes deterministic benchmark input to standard output.
//
//   make_corpus pages BYTES   pages that look like real HTML, about BYTES long
//   make_corpus dense BYTES   index pages, about one href every 100 bytes
//   make_corpus value BYTES   one href and one src value of BYTES bytes each
//   make_corpus small DIR N   N small pages, DIR/page-0000.html and on
//   make_corpus short DIR N   N short pages (about 2 KB), named the same way
//
// The pages mix what real ones hold: a head with styles and scripts, nav
// lists, prose with inline links, images with srcset and src, inline
// scripts, comments, and attributes that almost match (srcset, data-href,
// single quotes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds HTML-like text from a single pseudo-random sequence. The page builders append to a string
// the caller owns, drawing each choice from this state, and main picks a builder by mode and
// writes the result to standard output or to numbered files. The seed is fixed, so the same
// arguments give the same bytes. One added or reordered draw changes all the output after it. The
// state must not be zero, since the shifts and XORs would then yield zero forever.
static unsigned long long state = 0x9e3779b97f4a7c15ULL;

// Advances the shared state by one xorshift step and reduces it to 0 through bound - 1. A bound of
// zero would divide by zero.
static unsigned next(unsigned bound)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (unsigned)(state % bound);
}

// Plain letters only, with no quote, so a word never ends an attribute value early. "href" and
// "src" are here as bare words, which start a match of the pattern without completing it.
static const char *const words[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "with",
    "value", "returns", "function", "struct", "type", "trait", "method",
    "iterator", "reference", "buffer", "string", "element", "safety", "panics",
    "example", "slice", "length", "index", "memory", "thread", "error",
    "result", "option", "default", "implementation", "search", "source",
    "href", "src", "there", "here", "where", "each", "from", "first", "after",
};

static const char *word() { return words[next(sizeof words / sizeof *words)]; }

// Appends a root, one to three directories and a page name, such as "../" + "the/" + "of/" +
// "index.html".
static void path(std::string &out)
{
    // The draw below must match the count of roots. The empty one gives a path that starts with a
    // word.
    static const char *const roots[] = {"../", "../../", "/", "https://example.org/", "./", ""};
    out += roots[next(6)];
    for (unsigned depth = 1 + next(3); depth > 0; --depth) {
        out += word();
        out += '/';
    }
    out += word();
    // One path in four gets a fragment: the '#' left at the end here is what the next test looks
    // for.
    out += next(4) == 0 ? ".html#" : ".html";
    if (out.back() == '#')
        out += word();
}

// Appends 3 to 14 words, each followed by a space, so calls can follow one another without a
// separator.
static void sentence(std::string &out)
{
    for (unsigned i = 3 + next(12); i > 0; --i) {
        out += word();
        out += ' ';
    }
}

// A page's head, a stylesheet and a script in it, and its body's start tag.
static void head(std::string &out, const char *body_class)
{
    // Each head holds exactly one href=" and one src=", so even the shortest page has a value for
    // either pattern.
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
           "<title>";
    sentence(out);
    out += "</title>\n<link rel=\"stylesheet\" href=\"";
    path(out);
    out += "\"><script src=\"";
    path(out);
    out += "\" defer></script>\n</head>\n<body class=\"";
    out += body_class;
    out += "\">";
}

static void page(std::string &out)
{
    head(out, "page");
    out += "<nav class=\"sidebar\"><ul>\n";
    for (unsigned i = 3 + next(15); i > 0; --i) {
        out += "<li><a class=\"item\" href=\"";
        path(out);
        out += "\" title=\"";
        out += word();
        out += "\">";
        out += word();
        out += "</a></li>\n";
    }
    out += "</ul></nav>\n<main id=\"content\">\n";
    for (unsigned i = 4 + next(20); i > 0; --i) {
        // Cases 0 to 2 take a tenth of the blocks each; the other seven tenths are paragraphs with
        // links.
        switch (next(10)) {
        case 0:
            // srcset=" must not match src=", because an 's' follows the "src"; the real src comes
            // after it in the same tag.
            out += "<img srcset=\"";
            path(out);
            out += " 2x\" src=\"";
            path(out);
            out += "\" alt=\"";
            sentence(out);
            out += "\">\n";
            break;
        case 1:
            // Here a quote and a colon follow src, not an equals sign, so the script holds no
            // match.
            out += "<script>var data = {\"src\": \"x\", \"key\": \"";
            out += word();
            out += "\"}; if (a == b) { run(\"";
            out += word();
            out += "\"); }</script>\n";
            break;
        case 2:
            // The commented-out link still counts as a match for a scanner that looks at bytes
            // alone, while the single-quoted data-href does not.
            out += "<!-- <a href=\"";
            path(out);
            out += "\">old</a> --><span data-href='";
            out += word();
            out += "'>";
            sentence(out);
            out += "</span>\n";
            break;
        default:
            out += "<p>";
            for (unsigned j = 1 + next(3); j > 0; --j) {
                sentence(out);
                sentence(out);
                out += ". ";
                sentence(out);
                out += "<a href=\"";
                path(out);
                out += "\"><code>";
                out += word();
                out += "</code></a> ";
            }
            sentence(out);
            out += "</p>\n";
        }
    }
    out += "</main></body></html>\n";
}

// A short page, about 2 KB: a head, a few links and a paragraph or two.
static void short_page(std::string &out)
{
    head(out, "short");
    out += "<nav><ul>\n";
    for (unsigned i = 3 + next(8); i > 0; --i) {
        out += "<li><a href=\"";
        path(out);
        out += "\">";
        out += word();
        out += "</a></li>\n";
    }
    out += "</ul></nav>\n<main>\n";
    for (unsigned i = 2 + next(6); i > 0; --i) {
        out += "<p>";
        sentence(out);
        sentence(out);
        out += "<a href=\"";
        path(out);
        out += "\">";
        out += word();
        out += "</a> ";
        sentence(out);
        if (next(3) == 0) {
            out += "<img src=\"";
            path(out);
            out += "\" alt=\"";
            sentence(out);
            out += "\">";
        }
        out += "</p>\n";
    }
    out += "</main></body></html>\n";
}

// An index page of the kind documentation has, a link an item: one href
// every 100 bytes or so.
static void index_page(std::string &out)
{
    static const char *const kinds[] = {"struct", "fn", "trait", "enum", "macro", "type"};
    head(out, "index");
    out += "<main>\n";
    // Two to five sections of 20 to 79 items each, so 40 to 395 links besides the one in the head.
    for (unsigned section = 2 + next(4); section > 0; --section) {
        out += "<h3 id=\"";
        out += word();
        out += "\">";
        out += word();
        out += "</h3><ul class=\"all-items\">\n";
        for (unsigned i = 20 + next(60); i > 0; --i) {
            // Drawn once an item so that class, file name and title agree: "fn" gives class="fn",
            // a name like fn.slice.html and a title starting with "fn".
            const char *kind = kinds[next(6)];
            out += "<li><a class=\"";
            out += kind;
            out += "\" href=\"";
            if (next(3) == 0) {
                out += word();
                out += '/';
            }
            out += kind;
            out += '.';
            out += word();
            out += ".html\" title=\"";
            out += kind;
            out += ' ';
            out += word();
            out += "\">";
            out += word();
            out += "::";
            out += word();
            out += "</a></li>\n";
        }
        out += "</ul>\n";
    }
    out += "</main></body></html>\n";
}

// False on a short write. Output is buffered, so a failure may show only at a later call or at the
// final flush.
static bool put(const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: make_corpus pages|dense|value BYTES | small|short DIR N\n");
        return 2;
    }
    std::string out;
    if (strcmp(argv[1], "pages") == 0 || strcmp(argv[1], "dense") == 0) {
        // Only "pages" and "dense" get here, so the first letter decides.
        void (*make_page)(std::string &) = argv[1][0] == 'p' ? page : index_page;
        unsigned long long want = strtoull(argv[2], nullptr, 10), written = 0;
        while (written < want) {
            out.clear();
            // Batches whole pages up to at least 1 MiB before writing. No page is cut, so the
            // output overshoots: even BYTES of 1 gives a little over 1 MiB, and 0 gives nothing.
            while (out.size() < (1u << 20))
                make_page(out);
            if (!put(out))
                return 1;
            written += out.size();
        }
    } else if (strcmp(argv[1], "value") == 0) {
        unsigned long long want = strtoull(argv[2], nullptr, 10);
        std::string chunk(1u << 20, 'v');
        for (const char *open : {"<a href=\"", "<img src=\""}) {
            if (!put(open))
                return 1;
            // Writes the value in pieces of at most 1 MiB, so memory use does not grow with BYTES:
            // 2.5 MiB goes out as 1, 1 and 0.5 MiB.
            for (unsigned long long left = want; left > 0;) {
                size_t piece = left < chunk.size() ? (size_t)left : chunk.size();
                if (fwrite(chunk.data(), 1, piece, stdout) != piece)
                    return 1;
                left -= piece;
            }
            if (!put("\">\n"))
                return 1;
        }
    } else if ((strcmp(argv[1], "small") == 0 || strcmp(argv[1], "short") == 0) && argc > 3) {
        // "small" and "short" share their first letter, so the second one decides.
        void (*make_page)(std::string &) = argv[1][1] == 'm' ? page : short_page;
        for (int i = 0; i < atoi(argv[3]); ++i) {
            out.clear();
            make_page(out);
            char name[4096];
            // Four digits is a minimum width: 7 gives page-0007.html, 12345 gives page-12345.html.
            // DIR must already exist, as fopen creates no directories.
            snprintf(name, sizeof name, "%s/page-%04d.html", argv[2], i);
            FILE *f = fopen(name, "w");
            // fclose is checked too, because buffered bytes may reach the file only then.
            if (f == nullptr || fwrite(out.data(), 1, out.size(), f) != out.size() ||
                fclose(f) != 0) {
                perror(name);
                return 1;
            }
        }
    } else {
        fprintf(stderr, "make_corpus: unknown mode %s\n", argv[1]);
        return 2;
    }
    // Flushes here so that a failed write of the last buffered bytes, as on a full disk, shows in
    // the exit status.
    return fflush(stdout) == 0 ? 0 : 1;
}
