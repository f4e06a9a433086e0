// Scratch directory and file helpers of the package tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp replaces the six X's with a unique suffix and creates the directory. On failure
        // it returns null and the path is left empty.
        char tmpl[] = "/tmp/upgpkgtest.XXXXXX";
        const char* d = mkdtemp(tmpl);
        m_path = d ? d : "";
    }
    ~ScratchDir()
    {
        // Only a directory that was actually created is removed. The path is single-quoted for the
        // shell, and the status of rm is ignored.
        if (!m_path.empty())
            (void)!system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Opening with "wb" already creates or truncates the file, so an empty vector writes nothing
    // and still succeeds.
    bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose flushes the stdio buffer, so a write error may show up only there; both results must
    // be good.
    return fclose(f) == 0 && ok;
}

inline bool writeText(const std::string& path, const std::string& s)
{
    return writeFile(path, std::vector<uint8_t>(s.begin(), s.end()));
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::vector<uint8_t> b;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    if (!f)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
}

// Output (stdout and stderr) and exit status of a shell command.
struct RunResult {
    int status = -1;
    std::string out;
};

inline RunResult runCmd(const std::string& cmd)
{
    RunResult r;
    // stderr is merged into the pipe, so out holds both streams in the order they were written.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A command ended by a signal reports -1, as a failed popen does.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs fn with stdout captured; returns what it printed.
template <typename Fn>
std::string captureStdout(Fn fn)
{
    // The first flush keeps output printed earlier out of the capture. The second pushes fn's
    // buffered output into it before the capture ends.
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
