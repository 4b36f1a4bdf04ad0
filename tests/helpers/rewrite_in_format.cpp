// rewrite_in_format: rewrites one file in place as a real format of compressed text (the way an
// office program saves a document, or a tool compresses one), contents that the content
// test's statistics alone take for ciphertext.
//
//   rewrite_in_format FORMAT FILE
//
// FORMAT: xz, gzip, tar.zst, zip (a document made of XML parts), 7z, or png (a picture of
// noise, as a camera's or a scanner's is). The text is new, of the file's length, with words of
// varied letters. Exit status 0 when the file was rewritten, 1
// when it could not be, 2 for a usage error.
#include "Shared/FileContents.h"
#include "tests/support/FormatFixtures.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: rewrite_in_format FORMAT FILE\n");
        return 2;
    }
    const std::string format = argv[1];
    const std::string path = argv[2];
    const std::optional<std::string> old = readWholeFile(path);
    if (!old) {
        std::fprintf(stderr, "rewrite_in_format: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::string text = variedText(std::max<std::size_t>(old->size(), 64 * 1024),
                                        static_cast<unsigned>(std::hash<std::string>{}(path)));
    std::string written;
    if (format == "xz") {
        written = archiveOf("raw", "xz", {{"data", text}});
    } else if (format == "gzip") {
        written = gzipOf(text);
    } else if (format == "tar.zst") {
        written = archiveOf("ustar", "zstd", {{"notes.txt", text}});
    } else if (format == "zip") {
        written = archiveOf("zip", nullptr, {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                                             {"word/document.xml", "<w:document><w:body><w:t>" + text + "</w:t></w:body></w:document>"}});
    } else if (format == "7z") {
        written = archiveOf("7zip", nullptr, {{"notes.txt", text}});
    } else if (format == "png") {
        written = noisePng(256, static_cast<unsigned>(std::hash<std::string>{}(path)));
    } else {
        std::fprintf(stderr, "rewrite_in_format: unknown format '%s'\n", format.c_str());
        return 2;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool wrote = fd >= 0 && writeAll(fd, written);
    if (fd >= 0) {
        close(fd);
    }
    if (!wrote) {
        std::fprintf(stderr, "rewrite_in_format: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
