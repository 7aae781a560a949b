// fwpack inspect on packages resealed after mutation, so that the report of
// every inner file and the signature lines are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/fwpack/commands.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorn::fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vorn::fuzz::MemoryFile file("package");
    std::vector<std::uint8_t> package(data, data + size);
    vorn::fuzz::ResealPackage(package);
    file.Set(package.data(), package.size());
    const int status = vorn::fwpack::InspectCommand({file.Path()});
    if (status != vorn::fwpack::kExitOk && status != vorn::fwpack::kExitFailure) std::abort();
    return 0;
}
