// The device's cross build has no libarchive: tarballs are refused there.
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

bool CaptureTarball(const std::string& path, const CaptureOptions&, Tree&, std::string& error) {
    error = "this build of fwpack reads no tarballs (" + path + "); give the folder instead";
    return false;
}

}  // namespace vorn::fwpack
