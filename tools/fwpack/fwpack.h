// The host tool that makes upgrade packages: manifest, package, inspect,
// diff, keygen.
#pragma once

namespace vorn::fwpack {

int Main(int argc, char** argv);

}  // namespace vorn::fwpack
