// Collects what is written to file descriptor 2 between construction and take().
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StderrCapture {
public:
    StderrCapture()
    {
        char tmpl[] = "/tmp/halfw_err.XXXXXX";
        fd_ = mkstemp(tmpl);
        // Unlinked at once, so the file lives only as long as fd_ stays open.
        unlink(tmpl);
        // Flushing first sends output buffered earlier to the real stderr instead of into the
        // capture.
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { take(); }

    std::string take()
    {
        // A later call, including the destructor's, returns the text already collected.
        if (saved_ < 0)
            return text_;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        // The writes left the offset at the end, so the file is rewound before reading.
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0)
            text_.append(buf, static_cast<size_t>(n));
        close(fd_);
        return text_;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string text_;
};
