// A probe for the sandbox tests: runs utility library operations that work
// on the device's fixed paths, so that tests can watch them inside a device.
#pragma once

namespace vorn::sim {

// vornprobe log MESSAGE...         one LogToUpgradeLog call per message
// vornprobe log-many COUNT PREFIX  COUNT calls with "PREFIX <n>", n from 0
// Exit status 0 when every call succeeded, 1 when one failed, 2 for usage.
int ProbeMain(int argc, char** argv);

}  // namespace vorn::sim
