/*
 * Hands the process arguments to ProbeMain and returns its status.
 */
#include "sim/probe/probe.h"

int main(int argc, char** argv) { return vorn::sim::ProbeMain(argc, argv); }
