// Opening and verifying update packages: one of 256 MiB, one of 100 files of 1 MiB and one of
// 10,000 files of 1 KiB, written once by the fixture writer (and so in the page cache). Anchors in
// the same run: `openssl dgst -sha256` over the 256 MiB file, and in-process what the reader cannot
// avoid, EVP SHA-256 twice over the file's bytes (every data byte is digested for its entry and
// for the whole package) plus the 2N + 2 signature verifications with keys loaded once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "package_writer/package_writer.h"
#include "support/ratio.h"
#include "updater_lib/package.h"

namespace {

using package_tools::byte_vector;

// Two signers are built once from fixed 32-byte values. The package is written with both of them,
// and keys() lists their public halves, so the reader verifies against the same pair. An argument
// of 0 selects the first signer, and any other value the second.
const package_tools::ec_signer& signer(int which) {
    static const package_tools::ec_signer first(byte_vector(32, 0x11));
    static const package_tools::ec_signer second(byte_vector(32, 0x22));
    return which == 0 ? first : second;
}

// A package written once per process and removed at exit.
class sample_package {
public:
    // This builds `files` entries named base0.dat, base1.dat and so on. Each entry is filled with
    // pseudo-random bytes seeded by its index, so entries differ from one another.
    sample_package(std::size_t files, std::size_t file_size) : files_(files) {
        package_tools::package_layout layout;
        for (std::size_t i = 0; i < files; ++i) {
            package_tools::file_entry entry;
            const std::string name = "base" + std::to_string(i) + ".dat";
            // The names are ASCII, so each char is widened to one char16_t.
            entry.name = package_tools::utf16_name(std::u16string(name.begin(), name.end()));
            entry.data.resize(file_size);
            unsigned state = 12345 + static_cast<unsigned>(i);
            for (auto& b : entry.data) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
            layout.files.push_back(std::move(entry));
        }
        // The whole package is produced in memory before it is written. For the large sample that
        // is about 256 MiB of bytes, along with its final signatures.
        package_tools::written_package written = package_tools::write_package(layout, signer(0), signer(1));
        // Clearing the source data here frees it before the file is written, so only the written
        // bytes remain at the peak.
        layout.files.clear();
        // The first final signature is kept so that the anchor verifies a real signature from the
        // writer.
        signature_ = written.final_signatures[0];
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ulvo-bench-package-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        // If mkstemp fails, the short-circuit skips the write. The package goes out in one write,
        // and a short write counts as a failure.
        if (fd < 0 || ::write(fd, written.bytes.data(), written.bytes.size()) != static_cast<ssize_t>(written.bytes.size())) {
            throw std::runtime_error("cannot write the sample package");
        }
        ::close(fd);
        // size_ is the whole package, with all of its non-data bytes, and it sets the reported
        // throughput.
        size_ = written.bytes.size();
    }
    ~sample_package() { ::unlink(path_.c_str()); }

    const std::string& path() const { return path_; }
    // open_package takes a wide path, and each byte of path_ becomes one wchar_t.
    std::wstring wide_path() const { return {path_.begin(), path_.end()}; }
    std::size_t files() const { return files_; }
    std::size_t size() const { return size_; }
    const byte_vector& signature() const { return signature_; }

private:
    std::string path_;
    std::size_t files_;
    std::size_t size_ = 0;
    byte_vector signature_;
};

// The package is written on the first call only, so only packages whose benchmarks run are
// created. A smoke run uses 4 MiB.
const sample_package& large() {
    static const sample_package p(1, bench_support::full_or_smoke(std::size_t{256} << 20, std::size_t{4} << 20));
    return p;
}
const sample_package& medium() {
    // A smoke run uses 10 files of 1 MiB.
    static const sample_package p(bench_support::full_or_smoke(100, 10), std::size_t{1} << 20);
    return p;
}
const sample_package& many() {
    // A smoke run uses 100 files of 1 KiB.
    static const sample_package p(bench_support::full_or_smoke(10000, 100), 1024);
    return p;
}

// The key list is built once and shared by every open_package call, so loading the keys is not
// timed.
const updater::public_key_list& keys() {
    static const updater::public_key_list list{signer(0).public_octets(), signer(1).public_octets()};
    return list;
}

// Each iteration opens and verifies the whole package. DoNotOptimize on the package info keeps the
// call from being dropped.
void ours(benchmark::State& state, const sample_package& package) {
    for (auto _ : state) {
        const updater::package opened = updater::open_package(package.wide_path(), keys());
        benchmark::DoNotOptimize(opened.get_package_info());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
}

// The floor: the file's bytes through EVP SHA-256 twice, read in 1 MiB pieces, and 2N + 2
// verifications of a signature with a key made once.
void in_process_anchor(benchmark::State& state, const sample_package& package) {
    // The public key is built once, before the timed loop, in the same way that keys() is loaded
    // once for the reader.
    EVP_PKEY* key = nullptr;
    {
        const byte_vector& octets = signer(0).public_octets();
        // These parameters describe an EC public key by its group name and the signer's public
        // octets.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(octets.data()),
                                              octets.size()),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (EVP_PKEY_fromdata_init(context) != 1 || EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
            state.SkipWithError("EVP_PKEY_fromdata failed");
        }
        EVP_PKEY_CTX_free(context);
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    // The digest is a constant 32-byte value. The result of each verify is kept only from being
    // optimized away and is not checked.
    const byte_vector digest(32, 0x5a);
    const byte_vector& signature = package.signature();
    for (auto _ : state) {
        const int fd = ::open(package.path().c_str(), O_RDONLY | O_CLOEXEC);
        // The two passes stand for the reader digesting each data byte twice, once for its entry
        // and once for the whole package. Each pass reads the whole file.
        for (int pass = 0; pass < 2; ++pass) {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            off_t offset = 0;
            // pread with an explicit offset starts each pass at the beginning without seeking. The
            // loop ends when pread returns 0 at end of file, or -1.
            for (ssize_t got; (got = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0; offset += got) {
                EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(got));
            }
            unsigned char out[32];
            EVP_DigestFinal_ex(md, out, nullptr);
            EVP_MD_CTX_free(md);
            benchmark::DoNotOptimize(out);
        }
        ::close(fd);
        // The count is 2N + 2 for N files. One file gives 4 verifications, 100 give 202, and
        // 10,000 give 20,002, which matches the ratio labels.
        for (std::size_t i = 0; i < 2 * package.files() + 2; ++i) {
            // Each verification gets a fresh context from the same key, so setting up the context
            // is counted every time.
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
            EVP_PKEY_verify_init(context);
            benchmark::DoNotOptimize(
                EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()));
            EVP_PKEY_CTX_free(context);
        }
    }
    EVP_PKEY_free(key);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
}

// openssl_dgst is the only out-of-process anchor. It digests the large package's file through the
// shell.
void openssl_dgst(benchmark::State& state) {
    const std::string line = "openssl dgst -sha256 '" + large().path() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(line.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}

void ours_large(benchmark::State& s) { ours(s, large()); }
void anchor_large(benchmark::State& s) { in_process_anchor(s, large()); }
void ours_medium(benchmark::State& s) { ours(s, medium()); }
void anchor_medium(benchmark::State& s) { in_process_anchor(s, medium()); }
void ours_many(benchmark::State& s) { ours(s, many()); }
void anchor_many(benchmark::State& s) { in_process_anchor(s, many()); }

// The iteration counts are 5 for the large package, 3 for the medium one and 1 for the 10,000-file
// one. The run names in the ratios below embed these counts and must match them.
BENCHMARK(ours_large)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_dgst)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(anchor_large)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_medium)->Iterations(bench_support::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(anchor_medium)->Iterations(bench_support::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_many)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(anchor_many)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

ULVO_BENCH_RATIO("open 1 x 256 MiB vs openssl dgst", "ours_large/iterations:5/real_time",
                 "openssl_dgst/iterations:5/real_time", 2.2);
// The large package has one file, so its anchor performs 2 × 1 + 2 = 4 verifications.
ULVO_BENCH_RATIO("open 1 x 256 MiB vs 2 digests + 4 verifications", "ours_large/iterations:5/real_time",
                 "anchor_large/iterations:5/real_time", 1.1);
ULVO_BENCH_RATIO("open 100 x 1 MiB vs 2 digests + 202 verifications", "ours_medium/iterations:3/real_time",
                 "anchor_medium/iterations:3/real_time", 1.1);
ULVO_BENCH_RATIO("open 10,000 x 1 KiB vs 2 digests + 20,002 verifications", "ours_many/iterations:1/real_time",
                 "anchor_many/iterations:1/real_time", 1.1);

}  // namespace
