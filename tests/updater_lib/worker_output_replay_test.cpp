// Replays the fuzz corpus of the worker-output readers as an ordinary test.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(worker_output_fuzz, corpus_replays_cleanly) {
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ULVO_WORKER_OUTPUT_CORPUS)) {
        const std::string bytes = test_support::read_bytes(entry.path().string());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
