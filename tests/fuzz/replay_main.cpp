// Runs a fuzz target once over each file of the given corpus directories (or
// files), with the normal compiler, so a fixed finding stays fixed.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
    fclose(f);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!runFile(argv[i]))
                return 1;
            runs++;
            continue;
        }
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            perror(argv[i]);
            return 1;
        }
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (!runFile(std::string(argv[i]) + "/" + e->d_name)) {
                closedir(d);
                return 1;
            }
            runs++;
        }
        closedir(d);
    }
    // Stdout of the target may be closed or full of its log; the count goes
    // to stderr.
    fprintf(stderr, "replayed %d inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
