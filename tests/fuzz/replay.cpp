// Replays fuzz inputs without libFuzzer: every file named on the command line, and every file of
// every folder named there (in name order), is handed to the target's LLVMFuzzerTestOneInput
// once. Linked into a target's replay program, it turns the committed seed corpus into an
// ordinary test of the gcc builds; a fault shows as the sanitizer's report or a crash, and a
// corpus that went missing or empty fails the run rather than passing without a test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::filesystem::path& p, std::vector<uint8_t>& out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> found;
            for (const auto& e : std::filesystem::directory_iterator(arg, ec))
                if (e.is_regular_file())
                    found.push_back(e.path());
            if (ec) {
                std::fprintf(stderr, "%s: cannot list the folder: %s\n", argv[i], ec.message().c_str());
                return 1;
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE... (no inputs found)\n", argc ? argv[0] : "replay");
        return 1;
    }
    std::vector<uint8_t> data;
    for (const auto& f : files) {
        if (!ReadFile(f, data)) {
            std::fprintf(stderr, "%s: cannot read\n", f.c_str());
            return 1;
        }
        // A copy of exactly the file's size, so that a read past the end is caught by the
        // sanitizer builds as it is under libFuzzer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.empty() ? 1 : data.size()]);
        std::copy(data.begin(), data.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), data.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
