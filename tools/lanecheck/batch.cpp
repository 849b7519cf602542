// The batch runner: header, one echo line per input line, footer.
#include "lanecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lanecheck {
namespace {

// The batch input, or nullptr with `*error` (an errno) when it does not open
// or is a directory.
FILE* open_input(const std::string& path, struct stat* st, int* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* file = nullptr;
    if (::fstat(fd, st) != 0)
        *error = errno;
    else if (S_ISDIR(st->st_mode))
        *error = EISDIR;
    else if ((file = ::fdopen(fd, "r")) == nullptr)
        *error = errno;
    if (file == nullptr)
        ::close(fd);
    return file;
}

// The batch output, created or truncated; nullptr with `*error` (an errno)
// when it does not open, and with `*is_input` set (nothing truncated) when
// it is the input itself under any name.  A terminal or another character
// device may be both.
FILE* open_output(const std::string& path, const struct stat& input, bool* is_input, int* error) {
    *is_input = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat st;
    FILE* file = nullptr;
    if (::fstat(fd, &st) != 0) {
        *error = errno;
    } else {
        *is_input = st.st_dev == input.st_dev && st.st_ino == input.st_ino && !S_ISCHR(st.st_mode);
        if (!*is_input && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
            *error = errno;
        else if (!*is_input && (file = ::fdopen(fd, "w")) == nullptr)
            *error = errno;
    }
    if (file == nullptr)
        ::close(fd);
    return file;
}

// "Error <doing> file '<name>'" with the system's cause: the errno, its
// name and its text.
void file_error(Lanecheck& lc, const char* doing, const std::string& name, int error) {
    const int32_t value = to_runtime_errno(error);
    std::fprintf(lc.io.err, "Error %s file '%s', errno %d (%s): %s \n", doing, name.c_str(), value,
                 errno_to_symbol(value).c_str(), std::strerror(error));
}

// Closes the batch output; 0 when everything written reached it, else the
// errno of the failure.
int close_output(FILE* out) {
    int error = 0;
    if (std::fflush(out) != 0)
        error = errno;
    else if (std::ferror(out))
        error = EIO; // an earlier write failed and its cause is gone
    if (std::fclose(out) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace

int32_t batch_test_menu(Lanecheck& lc) {
    FILE* console_out = lc.io.out;
    ttrace(lc, console_out, "TTRACE: batch_test_menu entered.\n");
    std::string input_path = resolve_path(lc.io, lc.options.input_file.c_str());
    std::string output_path = resolve_path(lc.io, lc.options.output_file.c_str());
    // A batch that cannot start ends the program with kRcNotRun, so that it
    // never reads as passed.
    struct stat input_stat;
    int error = 0;
    FILE* input = open_input(input_path, &input_stat, &error);
    if (input == nullptr) {
        file_error(lc, "opening", lc.options.input_file, error);
        return kRcNotRun;
    }
    bool is_input = false;
    FILE* out = open_output(output_path, input_stat, &is_input, &error);
    if (out == nullptr) {
        if (is_input)
            std::fprintf(lc.io.err, "Error, batch output file '%s' is the batch input file '%s' \n",
                         lc.options.output_file.c_str(), lc.options.input_file.c_str());
        else
            file_error(lc, "opening", lc.options.output_file, error);
        std::fclose(input);
        return kRcNotRun;
    }

    time_t begin = std::time(nullptr);
    std::fprintf(out, "Batch test begin at time %s\n", std::ctime(&begin));
    std::fprintf(out, "Test tool version %.4d \n", 1);
    std::fputs("Win NT  test platform,\n", out);
    if (lc.options.input_given)
        std::fprintf(out, "batch input   file: %s \n", lc.options.input_file.c_str());
    if (lc.options.output_given)
        std::fprintf(out, "batch output  file: %s \n", lc.options.output_file.c_str());
    if (lc.options.special_given)
        std::fprintf(out, "batch special file: %s \n", lc.tv.special_file);

    char line[256];
    for (;;) {
        // At most 254 bytes a read: a longer line goes on as the next line.
        bool got = std::fgets(line, 255, input) != nullptr;
        if (!got)
            line[0] = '\0';
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[length - 1] = ' ';
        ++lc.tv.line_number;
        time_t now = std::time(nullptr);
        std::fprintf(out, "%.8s Line %5d >>> %s \n", std::ctime(&now) + 11, lc.tv.line_number, line);
        if (!got)
            break;
        // A last line without a line feed is run like any other.
        bool last = std::feof(input) != 0;
        if (lc.tv.skip_count > 0) {
            std::fputs("   line skipped. \n", out);
            --lc.tv.skip_count;
        } else {
            process(lc, line, out);
        }
        if (lc.tv.batch_rc != kRcPassed || last)
            break;
    }

    time_t end = std::time(nullptr);
    double elapsed = std::difftime(end, begin);
    std::fprintf(out, "Total elapsed time in seconds = %8.2f \n", elapsed);
    std::fprintf(out, "Bytes transferred = %10f \n", lc.tv.bytes_transferred);
    std::fprintf(out, "Data rate = %8.2f bytes/second \n",
                 lc.tv.bytes_transferred / (elapsed > 0 ? elapsed : 1));
    std::fprintf(out, "Batch test end rc=%d at time %s \n", lc.tv.batch_rc, std::ctime(&end));
    // A record that did not reach its file is no record: the run fails as
    // one that could not run, whatever the script did.
    const int lost = close_output(out);
    std::fclose(input);
    if (lost != 0)
        file_error(lc, "writing", lc.options.output_file, lost);

    if (lc.tv.batch_rc != kRcPassed) {
        if (lc.tv.failed_line >= 1)
            std::fprintf(lc.io.console, "Test \"%s\" has failed at line %d.\n", lc.options.input_file.c_str(),
                         lc.tv.failed_line);
        else
            std::fprintf(lc.io.console, "Test \"%s\" has failed.\n", lc.options.input_file.c_str());
    }
    ttrace(lc, console_out, "TTRACE: batch_test_menu exit.\n");
    return lost != 0 ? kRcNotRun : lc.tv.batch_rc;
}

} // namespace lanecheck
